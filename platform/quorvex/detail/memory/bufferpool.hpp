// BufferPool: recycled storage for many small buffers made on one thread and dropped on others.
// Internal: not installed (see README.md here).
#pragma once

#include <algorithm>
#include <bit>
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
// the heap's locks for every message. Each buffer of copyOf(bytes) owns a block of its
// own, sized to it, which it shares with no other buffer: keeping one for long keeps only
// that block. (copyOf(bytes, references) makes a block meant to be shared by slices.)
// Buffers larger than `largestPooled` come from the heap as ByteBuffer::copyOf makes them.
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

  // The bytes of the block that copyOf takes for `bytes` bytes up to largestPooled: the
  // power of two, at least a cache line, that holds them with the block's head.
  [[nodiscard]] static constexpr std::size_t blockFor(std::size_t bytes) noexcept {
    return std::bit_ceil(std::max(bytes + detail::storageHeadSize, smallestBlock));
  }
  static constexpr std::size_t smallestBlock = 64;  // a cache line, so blocks never share one

  BufferPool();
  ~BufferPool();

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  BufferPool(BufferPool&&) = delete;
  BufferPool& operator=(BufferPool&&) = delete;

  // A copy of `bytes` in a block of its own, as ByteBuffer::copyOf gives, of exactly
  // bytes.size() bytes. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] ByteBuffer copyOf(std::span<const std::int8_t> bytes) { return copyOf(bytes, 1); }

  // The same, the block's count set to `references` (at least 1): the buffer returned holds
  // one of them, and the others belong to handles on the block made from it later without
  // counting (as a run of frames' payloads are). An empty `bytes` still gets a block.
  [[nodiscard]] ByteBuffer copyOf(std::span<const std::int8_t> bytes, std::size_t references);

  // The bytes of the slabs the pool holds now, blocks in use and free alike. Any thread.
  [[nodiscard]] std::size_t getBytesHeld() const noexcept;

 private:
  std::unique_ptr<detail::PoolCore> core;
};

}  // namespace quorvex
