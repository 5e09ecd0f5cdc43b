// ReceiveChunks: chunks with a reference count set once, and what leaving one takes off.
#include "quorvex/detail/reading/receivechunks.hpp"

#include <utility>

namespace quorvex::detail {
namespace {

// Far above any number of slices a chunk can have, far below overflow.
constexpr std::size_t presetReferences = std::size_t{1} << 62;

}  // namespace

ReceiveChunks::~ReceiveChunks() {
  leave();
  if (spare != nullptr) {
    spare->free(spare);
  }
}

std::span<std::int8_t> ReceiveChunks::room() {
  if (chunk == nullptr || chunkSize - fill < smallestRoom) {
    leave();
    if (spare != nullptr) {
      chunk = std::exchange(spare, nullptr);
      chunk->references.store(presetReferences, std::memory_order_relaxed);
    } else {
      chunk = heapStorage(chunkSize, presetReferences);
    }
    first = reinterpret_cast<std::int8_t*>(chunk) + storageHeadSize;
  }
  return {first + fill, chunkSize - fill};
}

void ReceiveChunks::leave() noexcept {
  if (chunk == nullptr) {
    return;
  }
  // Takes off the references preset for slices that were never handed out. Release, so
  // what the reader wrote into the chunk happens before whoever frees it; acquire for
  // when that is this thread.
  if (chunk->references.fetch_sub(presetReferences - handedOut, std::memory_order_acq_rel) ==
      presetReferences - handedOut) {
    if (spare == nullptr) {
      spare = chunk;
    } else {
      chunk->free(chunk);
    }
  }
  chunk = nullptr;
  first = nullptr;
  fill = 0;
  handedOut = 0;
}

}  // namespace quorvex::detail
