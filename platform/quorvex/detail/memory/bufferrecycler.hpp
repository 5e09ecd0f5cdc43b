// BufferRecycler: one large buffer's storage kept for the next buffer of about its size.
// Internal: not installed (see README.md here).
#pragma once

#include <cstddef>
#include <memory>

#include "quorvex/bytebuffer.hpp"

namespace quorvex {

namespace detail {
class RecyclerCore;
}

// Makes large ByteBuffers, such as the buffer a large frame is received into, and keeps
// the storage of the last two dropped (on any thread) for the next. A reader that receives
// large frames one after another then writes into memory it wrote before, whose pages are
// already there, instead of into fresh heap memory that the heap had given back to the
// kernel and whose every page faults in again. Two, because the next frame begins while
// a consumer still holds the last one or two: with one, a consumer that fell two behind
// and caught up gave one block back to the heap, and the next such lag faulted in a new one.
//
// A buffer only ever gets storage of at most a quarter more than its size, so a payload
// kept for long holds little more than itself. Buffers smaller than `smallestRecycled`
// or larger than `largestRecycled` are made as ByteBuffer::forOverwrite makes them (the
// largest are mapped lazily, so that an announced size that never arrives costs nothing).
//
// Memory: two spare blocks per recycler at most, and at most `sparesHeld` bytes of spare
// blocks in the whole process: past that, a dropped buffer's storage goes back to the heap.
// The spares are freed with the recycler, and a spare when a buffer it does not fit is asked for.
//
// Threads: `forOverwrite` and `drop` are called by one thread at a time (the owner). The
// buffers may be copied and dropped on any threads, before or after the recycler is gone.
class BufferRecycler {
 public:
  // Buffers of at least this many bytes are recycled: below it the heap reuses memory well.
  static constexpr std::size_t smallestRecycled = std::size_t{64} * 1024;
  // Buffers of at most this many bytes are recycled; larger ones are mapped lazily.
  static constexpr std::size_t largestRecycled = std::size_t{4} << 20;
  // The most bytes of spare blocks the process keeps, over every recycler.
  static constexpr std::size_t sparesHeld = std::size_t{64} << 20;

  BufferRecycler() noexcept = default;  // holds nothing until the first recycled buffer
  ~BufferRecycler();

  BufferRecycler(const BufferRecycler&) = delete;
  BufferRecycler& operator=(const BufferRecycler&) = delete;
  BufferRecycler(BufferRecycler&&) = delete;
  BufferRecycler& operator=(BufferRecycler&&) = delete;

  // `size` bytes whose contents are unspecified, as ByteBuffer::forOverwrite gives: in a
  // spare block when one fits. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] ByteBuffer forOverwrite(std::size_t size);

  // Frees the spare blocks, if there are any.
  void drop() noexcept;

  // The bytes of spare blocks held now in the whole process. Any thread.
  [[nodiscard]] static std::size_t getSpareBytes() noexcept;

 private:
  std::shared_ptr<detail::RecyclerCore> core;  // made with the first recycled buffer
};

}  // namespace quorvex
