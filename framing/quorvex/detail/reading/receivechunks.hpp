// ReceiveChunks: staging whose whole frames are handed out as slices, not copied.
// Internal: not installed (see README.md here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/detail/reading/frameassembler.hpp"

namespace quorvex::detail {

// Staging for a frame assembler whose payloads stay where they were received: each receive
// goes into the unused rest of a 64 KiB chunk, and `slice` gives a payload as a ByteBuffer
// over its bytes there, so nothing is copied and nothing allocated per payload. A chunk
// goes to the heap when its last slice is dropped; a slice keeps its whole chunk alive.
//
// The reference count of a chunk is set once, high, when the chunk is made, and slices are
// handed out without touching it; when the chunk is left for the next one, what was not
// handed out is taken off in one step. So the reader never writes the line on which the
// consumers count their slices down, once per payload, on their own cores.
//
// Not thread-safe: used by one reader at a time; the slices go to any threads.
class ReceiveChunks final : public FrameAssembler::Staging {
 public:
  // The bytes of each chunk.
  static constexpr std::size_t chunkSize = std::size_t{64} * 1024;
  // A chunk whose unused rest is smaller than this is left for a new one.
  static constexpr std::size_t smallestRoom = std::size_t{8} * 1024;

  ReceiveChunks() noexcept = default;
  virtual ~ReceiveChunks();  // virtual, as room() is

  ReceiveChunks(const ReceiveChunks&) = delete;
  ReceiveChunks& operator=(const ReceiveChunks&) = delete;
  ReceiveChunks(ReceiveChunks&&) = delete;
  ReceiveChunks& operator=(ReceiveChunks&&) = delete;

  std::span<std::int8_t> room() override;
  void used(std::size_t bytes) noexcept override { fill += bytes; }

  // True when `bytes` lie in the part of the current chunk received into.
  [[nodiscard]] bool holds(std::span<const std::int8_t> bytes) const noexcept {
    const std::less_equal<const std::int8_t*> atMost;
    return chunk != nullptr && atMost(first, bytes.data()) && atMost(bytes.data() + bytes.size(), first + fill);
  }

  // A payload over `bytes`, which `holds` says lie in the current chunk; an empty buffer
  // with no storage for no bytes. Never throws.
  [[nodiscard]] ByteBuffer slice(std::span<const std::int8_t> bytes) noexcept {
    if (bytes.empty()) {
      return {};
    }
    ++handedOut;
    // The chunk's count was set high enough for every slice: this one's reference is
    // already in it. The chunk's bytes are writable; the span is const only to its reader.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    return {chunk, const_cast<std::int8_t*>(bytes.data()), bytes.size()};
  }

  // A handle on the current chunk's bytes received so far from `from` on (which `holds`
  // says lie there), for a run of frames whose payloads are sliced from it later with
  // adoptSlice. Counted as one slice. Never throws.
  [[nodiscard]] ByteBuffer sliceReceived(const std::int8_t* from) noexcept {
    ++handedOut;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): as in slice
    return {chunk, const_cast<std::int8_t*>(from), static_cast<std::size_t>(first + fill - from)};
  }

  // Counts one more slice of the current chunk, to be made later from a handle on it with
  // adoptSlice (or given back with giveBackSlices): its reference is already in the count.
  void reserveSlice() noexcept { ++handedOut; }

  // A payload over `bytes`, which lie within `handle`, taking over a reference that
  // reserveSlice counted for it. Any thread; never throws.
  [[nodiscard]] static ByteBuffer adoptSlice(const ByteBuffer& handle, std::span<const std::int8_t> bytes) noexcept {
    if (bytes.empty()) {
      giveBackSlices(handle, 1);  // no bytes, no storage: as slice gives
      return {};
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): as in slice
    return {handle.storage_, const_cast<std::int8_t*>(bytes.data()), bytes.size()};
  }

  // Gives back `count` references that reserveSlice counted for slices of `handle`'s chunk
  // that will never be made. `handle` keeps a reference of its own, so the chunk stays.
  static void giveBackSlices(const ByteBuffer& handle, std::size_t count) noexcept {
    handle.storage_->references.fetch_sub(count, std::memory_order_release);
  }

 private:
  // Gives up the current chunk: keeps it as the spare (or frees it) when no slice of it
  // is left, and otherwise leaves it to its last slice.
  void leave() noexcept;

  Storage* chunk = nullptr;
  // A chunk whose slices were all gone when it was left: the next one, still in the
  // caches, instead of a block from the heap.
  Storage* spare = nullptr;
  std::int8_t* first = nullptr;  // the chunk's bytes
  std::size_t fill = 0;          // the bytes received into
  std::size_t handedOut = 0;     // slices handed out
};

}  // namespace quorvex::detail
