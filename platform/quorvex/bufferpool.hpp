// BufferPool: recycled storage for many small buffers made on one thread and dropped on others.
// Internal: machinery behind the public API, not included by quorvex/package.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quorvex/bytebuffer.hpp"

namespace quorvex {

namespace detail {
class PoolCore;
}

// Makes small ByteBuffers whose storage is reused once they are dropped, so that a
// thread that makes a buffer per message and the threads that drop them do not meet in
// the heap's locks for every message. Each buffer still owns a block of its own, sized
// to it, which it shares with no other buffer: keeping one for long keeps only that
// block. Buffers larger than `largestPooled` come from the heap as ByteBuffer::copyOf
// makes them.
//
// Threads: `copyOf` is called by one thread at a time (the pool's owner). The buffers
// may be copied and dropped on any threads, before or after the pool itself is gone.
//
// Memory: blocks are power-of-two sized (a 64-byte payload takes 128 bytes with its
// reference count) and carved 63 at a time from slabs. A new slab is made only when the
// slabs held have (almost) no dropped block left to reuse, however long callers keep
// buffers: the slabs held are at most those with a block in use, plus a sixteenth of
// them, plus about 1 MiB per block size kept for reuse. Wholly free slabs beyond that go
// back to the heap as the owner comes across them, which it does in turn as it makes
// buffers. When the pool is destroyed it frees every slab whose buffers are all gone;
// any other slab is freed with its last buffer.
class BufferPool {
 public:
  // Payloads up to this size (in bytes) are pooled.
  static constexpr std::size_t largestPooled = 2048;

  BufferPool();
  ~BufferPool();

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  BufferPool(BufferPool&&) = delete;
  BufferPool& operator=(BufferPool&&) = delete;

  // A copy of `bytes` in a block of its own, as ByteBuffer::copyOf gives, of exactly
  // bytes.size() bytes. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] ByteBuffer copyOf(std::span<const std::int8_t> bytes);

  // The bytes of the slabs the pool holds now, blocks in use and free alike. Any thread.
  [[nodiscard]] std::size_t getBytesHeld() const noexcept;

 private:
  std::unique_ptr<detail::PoolCore> core;
};

}  // namespace quorvex
