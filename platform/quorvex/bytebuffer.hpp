// ByteBuffer: the byte buffer of payloads, encoded messages and frames.
///
/// Ownership and sharing. A ByteBuffer is a handle: it views `size()` bytes at some
/// offset inside a reference-counted block of storage. Copying a handle is cheap and
/// shares the block; `slice` makes another view of the same block without copying a
/// byte. The block is freed once, when the last handle that refers to it goes away, so
/// a slice keeps its whole parent block alive: a small payload sliced out of a large
/// frame pins the frame's storage for as long as the payload is kept.
///
/// Mutation. Handles that share a block see each other's writes: `data()` gives
/// writable bytes even through a const handle, as std::span does. Buffers made by the
/// encoders are fresh blocks and share nothing with their input.
///
/// Large blocks. Blocks above a few MiB are mapped from the kernel on demand, so their
/// pages are committed only as they are written: a buffer sized for a large announced
/// frame costs memory only for the bytes that actually arrive.
///
/// Threads. Handles to one block may be copied and destroyed on any threads at once (the
/// count is atomic, kept in the block's own head). The bytes themselves are not
/// synchronised: hand a buffer to another thread through something that is (a Queue
/// does), and do not write to bytes that another thread reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex {

class BufferPool;
class BufferRecycler;

namespace detail {

class QueueEntry;
class ReceiveChunks;

// The head of every block of ByteBuffer storage: how many handles refer to the block and
// how it is freed once none does. The block's bytes follow it, `storageHeadSize` on.
struct Storage {
  Storage(std::size_t handles, void (*release)(Storage*) noexcept, std::size_t bytes) noexcept
      : references(handles), free(release), extent(bytes) {}

  std::atomic<std::size_t> references;
  void (*free)(Storage* block) noexcept;
  std::size_t extent;  // what `free` needs to know of the block's size
};

// Where a block's bytes begin, past its head: a multiple of the alignment malloc gives.
inline constexpr std::size_t storageHeadSize = 32;
static_assert(sizeof(Storage) <= storageHeadSize);

// A block from the heap with room for `size` bytes past its head (zero with `zeroed`,
// unspecified otherwise) and a count of `references`; its `free` gives it back to the heap.
// Throws std::bad_alloc.
[[nodiscard]] Storage* heapStorage(std::size_t size, std::size_t references, bool zeroed = false);

}  // namespace detail

/// A view of bytes in shared, reference-counted storage: payloads, encoded messages and
/// frames. Copies share the storage; see the overview at the top of this header.
class ByteBuffer {
 public:
  /// An empty buffer that refers to no storage.
  ByteBuffer() noexcept = default;

  /// Another handle to the same storage (an atomic increment, no bytes copied).
  ByteBuffer(const ByteBuffer& other) noexcept : storage_(other.storage_), begin_(other.begin_), size_(other.size_) {
    if (storage_ != nullptr) {
      storage_->references.fetch_add(1, std::memory_order_relaxed);
    }
  }
  /// Takes over `other`'s handle, which is left empty.
  ByteBuffer(ByteBuffer&& other) noexcept
      : storage_(std::exchange(other.storage_, nullptr)),
        begin_(std::exchange(other.begin_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  /// Refers to `other`'s storage instead.
  ByteBuffer& operator=(const ByteBuffer& other) noexcept {
    ByteBuffer(other).swap(*this);
    return *this;
  }
  /// Takes over `other`'s handle, which is left empty.
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer(std::move(other)).swap(*this);
    return *this;
  }
  /// Drops this handle; the storage is freed with its last one.
  ~ByteBuffer() { release(); }

  /// Exchanges the two handles.
  void swap(ByteBuffer& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(begin_, other.begin_);
    std::swap(size_, other.size_);
  }

  /// `size` zero bytes in a new block. Throws std::bad_alloc when memory runs out.
  explicit ByteBuffer(std::size_t size);

  /// The given byte values, each from -128 to 255 (so both 0xFF and -1 mean the byte FF).
  /// Throws std::out_of_range for a value outside that range.
  ByteBuffer(std::initializer_list<int> bytes);

  /// A copy of the bytes of `text`.
  explicit ByteBuffer(std::string_view text);

  /// A copy of `bytes` in a new block.
  [[nodiscard]] static ByteBuffer copyOf(std::span<const std::int8_t> bytes);

  /// `size` bytes in a new block whose contents are unspecified until written: for
  /// buffers that are filled at once, such as a frame about to be received.
  [[nodiscard]] static ByteBuffer forOverwrite(std::size_t size);

  /// A buffer over the first `size` bytes of `storage`, which it shares: for storage made
  /// some other way, such as by a BufferPool. `storage` must hold at least `size` bytes.
  /// Throws std::bad_alloc when memory runs out.
  [[nodiscard]] static ByteBuffer adopt(std::shared_ptr<std::int8_t[]> storage, std::size_t size);

  /// The first byte (writable even through a const handle, as with std::span); null when empty.
  [[nodiscard]] std::int8_t* data() const noexcept { return begin_; }
  /// The number of bytes.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  /// True for no bytes.
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  /// The bytes as a span.
  [[nodiscard]] std::span<std::int8_t> span() const noexcept { return {begin_, size_}; }

  /// Iteration over the bytes.
  [[nodiscard]] std::int8_t* begin() const noexcept { return begin_; }
  /// The end of the bytes.
  [[nodiscard]] std::int8_t* end() const noexcept { return begin_ + size_; }

  /// Unchecked access, as for std::span.
  [[nodiscard]] std::int8_t& operator[](std::size_t index) const noexcept { return begin_[index]; }

  /// A view of the bytes from `offset` to the end, sharing this buffer's storage.
  /// Throws std::out_of_range when `offset` is past the end.
  [[nodiscard]] ByteBuffer slice(std::size_t offset) const;

  /// A view of `length` bytes from `offset`, sharing this buffer's storage.
  /// Throws std::out_of_range when the range does not lie within this buffer.
  [[nodiscard]] ByteBuffer slice(std::size_t offset, std::size_t length) const;

  /// True when both buffers view the same block of storage (whatever their ranges).
  /// Empty buffers that refer to no storage share nothing.
  [[nodiscard]] bool sharesStorageWith(const ByteBuffer& other) const noexcept {
    return storage_ != nullptr && storage_ == other.storage_;
  }

  /// The bytes as text, copied.
  [[nodiscard]] std::string toString() const;

  /// Content equality: the same bytes in the same order, wherever they are stored.
  friend bool operator==(const ByteBuffer& left, const ByteBuffer& right) noexcept;

 private:
  friend class BufferPool;
  friend class BufferRecycler;
  friend class detail::QueueEntry;
  friend class detail::ReceiveChunks;

  // A handle that takes over one reference to `storage`, which the caller holds.
  ByteBuffer(detail::Storage* storage, std::int8_t* begin, std::size_t size) noexcept
      : storage_(storage), begin_(begin), size_(size) {}

  void release() noexcept {
    if (storage_ == nullptr) {
      return;
    }
    // The last handle needs no atomic write: with no other handle left, no thread can
    // take another reference meanwhile. Acquire, so every other handle's use of the
    // bytes happens before the block is freed; their decrements are releases.
    if (storage_->references.load(std::memory_order_acquire) == 1 ||
        storage_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      storage_->free(storage_);
    }
  }

  static ByteBuffer allocate(std::size_t size, bool zeroed);

  detail::Storage* storage_ = nullptr;
  std::int8_t* begin_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorvex
