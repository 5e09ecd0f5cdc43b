// ReceiveChunks: chunks with a reference count set once, and what leaving one takes off.
#include "quorvex/receivechunks.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace quorvex::detail {
namespace {

// Far above any number of slices a chunk can have, far below overflow.
constexpr std::size_t presetReferences = std::size_t{1} << 62;

void freeChunk(Storage* block) noexcept {
  std::destroy_at(block);
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): the chunk came from malloc
}

}  // namespace

ReceiveChunks::~ReceiveChunks() {
  leave();
  if (spare != nullptr) {
    freeChunk(spare);
  }
}

std::span<std::int8_t> ReceiveChunks::room() {
  if (chunk == nullptr || chunkSize - fill < smallestRoom) {
    leave();
    if (spare != nullptr) {
      chunk = std::exchange(spare, nullptr);
      chunk->references.store(presetReferences, std::memory_order_relaxed);
    } else {
      void* block = std::malloc(storageHeadSize + chunkSize);  // NOLINT(cppcoreguidelines-no-malloc)
      if (block == nullptr) {
        throw std::bad_alloc();
      }
      chunk = std::construct_at(static_cast<Storage*>(block), presetReferences, &freeChunk, chunkSize);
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
      freeChunk(chunk);
    }
  }
  chunk = nullptr;
  first = nullptr;
  fill = 0;
  handedOut = 0;
}

}  // namespace quorvex::detail
