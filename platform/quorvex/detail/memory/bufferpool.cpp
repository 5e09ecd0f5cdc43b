// BufferPool: blocks carved from aligned slabs, handed back through one bit per block.
//
// A slab is 64 blocks of one power-of-two size, aligned to its own size, so that a block's
// address alone tells its slab and its index. Block 0 holds the slab's header: one atomic
// word with a bit per block that has been dropped and not yet taken back by the owner.
//
// The owner thread allocates from a word of free bits it holds in a plain variable, so
// an allocation is a bit scan and no memory is read; consecutive buffers lie next to each
// other, which the caches of both threads read ahead well. A thread that drops a buffer
// sets its bit with one atomic OR, normally on a line that stays in its own cache; the
// owner takes a slab's dropped blocks back all at once with one exchange, when it has
// used up the ones it holds.
//
// Lifetime: nothing but its slab is needed to drop a block, so the pool may go before its
// buffers. When it goes, it sets bit 0 (the header's own bit, otherwise never set) in
// every slab, together with the bits of the blocks it still holds. Whoever completes a
// slab's word, every block dropped and bit 0 set, frees the slab: the pool for a slab
// whose buffers are all gone, or else the thread that drops the last of them.
#include "quorvex/detail/memory/bufferpool.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quorvex/detail/memory/appendroom.hpp"

namespace quorvex {
namespace detail {
namespace {

constexpr std::size_t smallestBlock = BufferPool::smallestBlock;
constexpr std::size_t blocksPerSlab = 64;  // one bit each in a 64-bit word
constexpr std::uint64_t closedBit = 1;     // bit 0: block 0 is the header, never handed out
constexpr std::uint64_t everyBlock = ~closedBit;
// Sizes 64, 128, ..., 4096: room for every pooled payload with its block's head.
constexpr std::size_t classCount = 7;
static_assert((smallestBlock << (classCount - 1)) >= BufferPool::largestPooled + storageHeadSize);

// Each block size keeps about this many bytes of slabs; beyond that, slabs that the owner
// finds wholly free go back to the heap.
constexpr std::size_t keptBytesPerClass = std::size_t{1} << 20;

// How many blocks ahead the owner prefetches the block it will hand out.
constexpr std::size_t prefetchAhead = 4;

// How many slabs the owner looks at for dropped blocks before it makes a new one.
constexpr std::size_t slabsLookedAt = 4;

// Asks for the cache line at `address` in a state that allows writing, so that the
// store that follows finds it there and needs no second trip between cores. x86's
// PREFETCHW; processors without it run the opcode as a no-op.
inline void prefetchForWrite(const std::byte* address) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*address));
#else
  __builtin_prefetch(address, 1);
#endif
}

struct SlabHeader {
  std::atomic<std::uint64_t> dropped{0};
};

constexpr std::size_t blockSize(std::size_t sizeClass) noexcept { return smallestBlock << sizeClass; }
constexpr std::size_t slabSize(std::size_t sizeClass) noexcept { return blockSize(sizeClass) * blocksPerSlab; }

// The class whose blocks hold `bytes`, or classCount when none does.
std::size_t classFor(std::size_t bytes) noexcept {
  const std::size_t block = std::bit_ceil(std::max(bytes, smallestBlock));
  const auto sizeClass = static_cast<std::size_t>(std::countr_zero(block / smallestBlock));
  return std::min(sizeClass, classCount);
}

SlabHeader* newSlab(std::size_t sizeClass) {
  void* slab = std::aligned_alloc(slabSize(sizeClass), slabSize(sizeClass));
  if (slab == nullptr) {
    throw std::bad_alloc();
  }
  return std::construct_at(static_cast<SlabHeader*>(slab));
}

void freeSlab(SlabHeader* slab) noexcept {
  std::destroy_at(slab);
  std::free(slab);
}

// Sets `bits` in the slab's word and frees the slab if that completed it.
void markDropped(SlabHeader* slab, std::uint64_t bits) noexcept {
  // Release: what the dropping thread did with the block happens before the owner, which
  // takes the bit with acquire, reuses it. Acquire too, for whoever ends up freeing.
  const std::uint64_t before = slab->dropped.fetch_or(bits, std::memory_order_acq_rel);
  if ((before | bits) == (everyBlock | closedBit)) {
    freeSlab(slab);
  }
}

// Oversized requests, which the pool does not expect, go to the heap.
struct alignas(std::max_align_t) HeapUnit {
  std::byte bytes[alignof(std::max_align_t)];
};

std::size_t heapUnits(std::size_t bytes) noexcept { return (bytes + sizeof(HeapUnit) - 1) / sizeof(HeapUnit); }

}  // namespace

class PoolCore {
 public:
  PoolCore() = default;
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;
  PoolCore(PoolCore&&) = delete;
  PoolCore& operator=(PoolCore&&) = delete;

  ~PoolCore() {
    for (SizeClass& sizes : classes) {
      for (std::size_t i = 0; i < sizes.slabs.size(); ++i) {
        markDropped(sizes.slabs[i], closedBit | (i == sizes.current ? sizes.held : 0));
      }
    }
  }

  // The owner thread: a block of at least `bytes` bytes.
  void* allocate(std::size_t bytes) {
    const std::size_t sizeClass = classFor(bytes);
    if (sizeClass == classCount) {
      return std::allocator<HeapUnit>().allocate(heapUnits(bytes));
    }
    SizeClass& sizes = classes[sizeClass];
    if (sizes.held == 0) {
      refill(sizes, sizeClass);
    }
    const auto index = static_cast<std::size_t>(std::countr_zero(sizes.held));
    sizes.held &= sizes.held - 1;
    std::byte* const block = reinterpret_cast<std::byte*>(sizes.slabs[sizes.current]) + index * blockSize(sizeClass);
    // The blocks that come next were last written by the threads that dropped them.
    // Asking for a few of them ahead, for writing, overlaps those cache misses with the
    // work on the blocks before instead of stalling on each one in turn.
    if (index + prefetchAhead < blocksPerSlab && ((sizes.held >> (index + prefetchAhead)) & 1) != 0) {
      std::byte* const ahead = block + prefetchAhead * blockSize(sizeClass);
      for (std::size_t line = 0; line < std::min<std::size_t>(blockSize(sizeClass), 256); line += smallestBlock) {
        prefetchForWrite(ahead + line);
      }
    }
    return block;
  }

  // Any thread, the pool alive or not: gives back a block that `allocate(bytes)` made.
  static void deallocate(void* block, std::size_t bytes) noexcept {
    const std::size_t sizeClass = classFor(bytes);
    if (sizeClass == classCount) {
      std::allocator<HeapUnit>().deallocate(static_cast<HeapUnit*>(block), heapUnits(bytes));
      return;
    }
    // Slabs are aligned to their size: the offset within the slab is the low bits.
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(block) & (slabSize(sizeClass) - 1);
    auto* const slab = reinterpret_cast<SlabHeader*>(static_cast<std::byte*>(block) - offset);
    markDropped(slab, std::uint64_t{1} << (offset / blockSize(sizeClass)));
  }

  // Any thread: the bytes of the slabs held.
  [[nodiscard]] std::size_t getBytesHeld() const noexcept { return bytesHeld.load(std::memory_order_relaxed); }

 private:
  struct SizeClass {
    std::vector<SlabHeader*> slabs;     // every slab of this size not yet freed
    std::size_t current = 0;            // the slab `held` belongs to
    std::uint64_t held = 0;             // free blocks of that slab, taken by the owner
    std::size_t cursor = 0;             // the slab refill looks at next
    std::size_t madeSinceFullLook = 0;  // slabs made since a look at all of them found none free
    std::size_t mayMakeWithoutFullLook = 0;
  };

  // Takes dropped blocks from the slabs in turn, or makes a new slab. A slab is made only
  // when a look at every slab has found none with a dropped block, or while the few made
  // since such a look stay within a sixteenth of the slabs: so the slabs held are those
  // whose blocks are in use, plus that sixteenth, plus what is kept for reuse.
  void refill(SizeClass& sizes, std::size_t sizeClass) {
    if (takeDropped(sizes, sizeClass, slabsLookedAt)) {
      return;
    }
    if (sizes.madeSinceFullLook >= sizes.mayMakeWithoutFullLook) {
      if (takeDropped(sizes, sizeClass, sizes.slabs.size())) {
        return;
      }
      sizes.madeSinceFullLook = 0;
      sizes.mayMakeWithoutFullLook = std::max<std::size_t>(1, sizes.slabs.size() / 16);
    }
    reserveForAppend(sizes.slabs, sizes.slabs.size() + 1);  // may throw; nothing is changed then
    sizes.slabs.push_back(newSlab(sizeClass));
    bytesHeld.fetch_add(slabSize(sizeClass), std::memory_order_relaxed);
    ++sizes.madeSinceFullLook;
    sizes.current = sizes.slabs.size() - 1;
    sizes.held = everyBlock;
  }

  // Looks at up to `looks` slabs from the cursor on, which goes round so that every slab
  // is come across in turn, and takes the dropped blocks of the first that has any.
  // Wholly free slabs beyond what is kept go back to the heap on the way, uncounted.
  bool takeDropped(SizeClass& sizes, std::size_t sizeClass, std::size_t looks) {
    const std::size_t kept = std::max<std::size_t>(2, keptBytesPerClass / slabSize(sizeClass));
    for (std::size_t looked = 0; looked < looks && !sizes.slabs.empty();) {
      const std::size_t index = sizes.cursor % sizes.slabs.size();
      sizes.cursor = index + 1;
      SlabHeader* const slab = sizes.slabs[index];
      // A plain read first: a slab whose blocks are all in use is read, not written, so its
      // header line stays shared in this core's cache and a look costs little.
      if (slab->dropped.load(std::memory_order_relaxed) == 0) {
        ++looked;
        continue;
      }
      const std::uint64_t taken = slab->dropped.exchange(0, std::memory_order_acquire);
      if (taken == everyBlock && sizes.slabs.size() > kept) {
        freeSlab(slab);
        bytesHeld.fetch_sub(slabSize(sizeClass), std::memory_order_relaxed);
        sizes.slabs[index] = sizes.slabs.back();
        sizes.slabs.pop_back();
        sizes.cursor = index;  // the slab moved here is looked at next
        continue;
      }
      ++looked;
      if (taken != 0) {
        sizes.current = index;
        sizes.held = taken;
        return true;
      }
    }
    return false;
  }

  std::atomic<std::size_t> bytesHeld{0};  // written by the owner only
  SizeClass classes[classCount];
};

namespace {

// Frees a block that BufferPool::copyOf made: its head records the bytes asked for.
void freePooledBlock(Storage* block) noexcept {
  const std::size_t extent = block->extent;
  std::destroy_at(block);
  PoolCore::deallocate(block, extent);
}

}  // namespace
}  // namespace detail

BufferPool::BufferPool() : core(std::make_unique<detail::PoolCore>()) {}

BufferPool::~BufferPool() = default;

std::size_t BufferPool::getBytesHeld() const noexcept { return core->getBytesHeld(); }

ByteBuffer BufferPool::copyOf(std::span<const std::int8_t> bytes, std::size_t references) {
  if (references == 1 && (bytes.empty() || bytes.size() > largestPooled)) {
    return ByteBuffer::copyOf(bytes);
  }
  if (bytes.size() > largestPooled) {
    detail::Storage* const block = detail::heapStorage(bytes.size(), references);
    std::int8_t* const first = reinterpret_cast<std::int8_t*>(block) + detail::storageHeadSize;
    std::memcpy(first, bytes.data(), bytes.size());
    return {block, first, bytes.size()};
  }
  const std::size_t extent = detail::storageHeadSize + bytes.size();
  auto* const block = std::construct_at(static_cast<detail::Storage*>(core->allocate(extent)), references,
                                        &detail::freePooledBlock, extent);
  std::int8_t* const first = reinterpret_cast<std::int8_t*>(block) + detail::storageHeadSize;
  if (!bytes.empty()) {
    std::memcpy(first, bytes.data(), bytes.size());
  }
  return {block, first, bytes.size()};
}

}  // namespace quorvex
