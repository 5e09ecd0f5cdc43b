// BufferRecycler: blocks whose head names their recycler, and the two spares it keeps.
//
// A recycled block's head is a Storage followed by a reference to the recycler's core, so
// that the thread that drops a buffer's last handle can offer the block back. The core
// keeps it as a spare unless it already has two, its recycler is gone, or the process
// holds its most spare bytes; otherwise the block goes back to the heap. The core's lock is
// taken once per large buffer made and once per large buffer dropped, never per byte.
#include "quorvex/detail/memory/bufferrecycler.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace quorvex {
namespace detail {
namespace {

void releaseRecycled(Storage* head) noexcept;

struct RecycledBlock {
  explicit RecycledBlock(std::size_t extent) noexcept : head(1, &releaseRecycled, extent) {}

  Storage head;                        // the first member: its address is the block's
  std::shared_ptr<RecyclerCore> core;  // the recycler the block goes back to; null while it is a spare
};

// Where a recycled block's bytes begin: past its head, at a multiple of malloc's alignment.
constexpr std::size_t recycledHeadSize = 64;
static_assert(sizeof(RecycledBlock) <= recycledHeadSize);

// Spare bytes held over every recycler of the process.
std::atomic<std::size_t> spareBytes{0};

std::size_t capacityOf(const RecycledBlock& block) noexcept { return block.head.extent - recycledHeadSize; }

void freeBlock(RecycledBlock* block) noexcept {
  std::destroy_at(block);
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): the block came from malloc
}

// Counts `bytes` more as spare, unless that would pass the process's bound.
bool reserveSpare(std::size_t bytes) noexcept {
  std::size_t held = spareBytes.load(std::memory_order_relaxed);
  do {
    if (held + bytes > BufferRecycler::sparesHeld) {
      return false;
    }
  } while (!spareBytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

class RecyclerCore {
 public:
  RecyclerCore() = default;
  RecyclerCore(const RecyclerCore&) = delete;
  RecyclerCore& operator=(const RecyclerCore&) = delete;
  RecyclerCore(RecyclerCore&&) = delete;
  RecyclerCore& operator=(RecyclerCore&&) = delete;
  ~RecyclerCore() = default;  // closed first: no spare is left

  // The owner: a spare that holds `size` bytes and at most a quarter more, the one kept
  // last first; null otherwise, freeing the spares looked at that do not fit (a size that
  // changed is not worth waiting for).
  RecycledBlock* take(std::size_t size) noexcept {
    while (RecycledBlock* block = takeSpare()) {
      if (capacityOf(*block) >= size && capacityOf(*block) - size <= size / 4) {
        return block;
      }
      freeBlock(block);
    }
    return nullptr;
  }

  // Any thread: keeps `block`, whose last handle is gone, as a spare; false when it
  // cannot be kept, and the caller frees it.
  bool keep(RecycledBlock* block) noexcept {
    const std::scoped_lock guard(lock);
    if (!open || held == spares.size() || !reserveSpare(block->head.extent)) {
      return false;
    }
    spares[held++] = block;
    return true;
  }

  // Frees the spares; with `closing`, keeps none from now on (the recycler is gone).
  void drop(bool closing) noexcept {
    std::array<RecycledBlock*, spareCount> blocks{};
    {
      const std::scoped_lock guard(lock);
      open = open && !closing;
      for (RecycledBlock*& block : blocks) {
        block = takeSpareLocked();
      }
    }
    for (RecycledBlock* block : blocks) {
      if (block != nullptr) {
        freeBlock(block);
      }
    }
  }

 private:
  // Two: the buffer a consumer still holds while the next frame begins, and the one before.
  static constexpr std::size_t spareCount = 2;

  RecycledBlock* takeSpare() noexcept {
    const std::scoped_lock guard(lock);
    return takeSpareLocked();
  }

  RecycledBlock* takeSpareLocked() noexcept {
    if (held == 0) {
      return nullptr;
    }
    RecycledBlock* const block = std::exchange(spares[--held], nullptr);
    spareBytes.fetch_sub(block->head.extent, std::memory_order_relaxed);
    return block;
  }

  std::mutex lock;
  std::array<RecycledBlock*, spareCount> spares{};  // the first `held` are kept
  std::size_t held = 0;
  bool open = true;
};

namespace {

void releaseRecycled(Storage* head) noexcept {
  // The head is the block's first member, so the head's address is the block's.
  auto* const block = reinterpret_cast<RecycledBlock*>(head);
  // Held here, so that the core outlives the offer even when this was its last reference.
  const std::shared_ptr<RecyclerCore> core = std::move(block->core);
  if (!core->keep(block)) {
    freeBlock(block);
  }
}

}  // namespace
}  // namespace detail

BufferRecycler::~BufferRecycler() {
  if (core) {
    core->drop(true);
  }
}

void BufferRecycler::drop() noexcept {
  if (core) {
    core->drop(false);
  }
}

std::size_t BufferRecycler::getSpareBytes() noexcept { return detail::spareBytes.load(std::memory_order_relaxed); }

ByteBuffer BufferRecycler::forOverwrite(std::size_t size) {
  if (size < smallestRecycled || size > largestRecycled) {
    return ByteBuffer::forOverwrite(size);
  }
  if (!core) {
    core = std::make_shared<detail::RecyclerCore>();
  }
  detail::RecycledBlock* block = core->take(size);
  if (block == nullptr) {
    const std::size_t extent = detail::recycledHeadSize + size;
    void* const memory = std::malloc(extent);  // NOLINT(cppcoreguidelines-no-malloc): freed by freeBlock
    if (memory == nullptr) {
      throw std::bad_alloc();
    }
    block = std::construct_at(static_cast<detail::RecycledBlock*>(memory), extent);
  } else {
    block->head.references.store(1, std::memory_order_relaxed);
  }
  block->core = core;
  return {&block->head, reinterpret_cast<std::int8_t*>(block) + detail::recycledHeadSize, size};
}

}  // namespace quorvex
