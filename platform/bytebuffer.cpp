// ByteBuffer storage: heap blocks for ordinary sizes, lazily committed mappings for large ones.
#include "quorvex/bytebuffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quorvex {
namespace {

// Above this size a block is an anonymous mapping: the kernel hands out zeroed pages
// as they are first written, so an announced frame size commits nothing until its
// bytes arrive. Below it the heap is cheaper than a mapping and its page faults.
constexpr std::size_t mappedBlockThreshold = std::size_t{4} << 20;

void freeHeapBlock(detail::Storage* block) noexcept {
  std::destroy_at(block);
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): the block came from malloc
}

void unmapBlock(detail::Storage* block) noexcept {
  const std::size_t extent = block->extent;
  std::destroy_at(block);
  ::munmap(block, extent);
}

detail::Storage* mappedBlock(std::size_t size) {
  const std::size_t extent = detail::storageHeadSize + size;
  // MAP_NORESERVE: no swap is reserved up front, so a huge announced size that never
  // arrives does not count against the commit limit either.
  void* block = ::mmap(nullptr, extent, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return std::construct_at(static_cast<detail::Storage*>(block), 1, &unmapBlock, extent);
}

void freeAdoptedBlock(detail::Storage* block) noexcept;

// A block whose bytes some std::shared_ptr owns: the head keeps that owner.
struct AdoptedBlock {
  explicit AdoptedBlock(std::shared_ptr<std::int8_t[]> owner) noexcept : owner(std::move(owner)) {}

  detail::Storage head{1, &freeAdoptedBlock, 0};
  std::shared_ptr<std::int8_t[]> owner;
};

void freeAdoptedBlock(detail::Storage* block) noexcept {
  // The head is the block's first member, so the head's address is the block's.
  std::unique_ptr<AdoptedBlock>(reinterpret_cast<AdoptedBlock*>(block)).reset();
}

}  // namespace

detail::Storage* detail::heapStorage(std::size_t size, std::size_t references, bool zeroed) {
  const std::size_t extent = storageHeadSize + size;
  // malloc's blocks are aligned for any type, and so are the bytes past the head.
  void* block = zeroed ? std::calloc(1, extent) : std::malloc(extent);  // NOLINT(cppcoreguidelines-no-malloc)
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return std::construct_at(static_cast<Storage*>(block), references, &freeHeapBlock, extent);
}

ByteBuffer ByteBuffer::allocate(std::size_t size, bool zeroed) {
  if (size == 0) {
    return {};
  }
  // Fresh mappings are always zero.
  detail::Storage* const block = size > mappedBlockThreshold ? mappedBlock(size) : detail::heapStorage(size, 1, zeroed);
  return {block, reinterpret_cast<std::int8_t*>(block) + detail::storageHeadSize, size};
}

ByteBuffer ByteBuffer::adopt(std::shared_ptr<std::int8_t[]> storage, std::size_t size) {
  std::int8_t* const first = storage.get();
  auto block = std::make_unique<AdoptedBlock>(std::move(storage));
  return {&block.release()->head, first, size};
}

ByteBuffer::ByteBuffer(std::size_t size) : ByteBuffer(allocate(size, true)) {}

ByteBuffer::ByteBuffer(std::initializer_list<int> bytes) : ByteBuffer(allocate(bytes.size(), false)) {
  std::size_t index = 0;
  for (int value : bytes) {
    if (value < -128 || value > 255) {
      throw std::out_of_range("byte value out of range: " + std::to_string(value));
    }
    begin_[index++] = static_cast<std::int8_t>(static_cast<std::uint8_t>(value));
  }
}

ByteBuffer::ByteBuffer(std::string_view text) : ByteBuffer(allocate(text.size(), false)) {
  if (!text.empty()) {
    std::memcpy(begin_, text.data(), text.size());
  }
}

ByteBuffer ByteBuffer::copyOf(std::span<const std::int8_t> bytes) {
  ByteBuffer copy = allocate(bytes.size(), false);
  if (!bytes.empty()) {
    std::memcpy(copy.begin_, bytes.data(), bytes.size());
  }
  return copy;
}

ByteBuffer ByteBuffer::forOverwrite(std::size_t size) { return allocate(size, false); }

ByteBuffer ByteBuffer::slice(std::size_t offset) const {
  if (offset > size_) {
    throw std::out_of_range("slice offset " + std::to_string(offset) + " past the end of a buffer of " +
                            std::to_string(size_) + " bytes");
  }
  return slice(offset, size_ - offset);
}

ByteBuffer ByteBuffer::slice(std::size_t offset, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) {
    throw std::out_of_range("slice of " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                            " outside a buffer of " + std::to_string(size_) + " bytes");
  }
  ByteBuffer view(*this);
  view.begin_ += offset;
  view.size_ = length;
  return view;
}

std::string ByteBuffer::toString() const {
  std::string text(size_, '\0');
  if (size_ != 0) {
    std::memcpy(text.data(), begin_, size_);
  }
  return text;
}

bool operator==(const ByteBuffer& left, const ByteBuffer& right) noexcept {
  return left.size_ == right.size_ && (left.size_ == 0 || std::memcmp(left.begin_, right.begin_, left.size_) == 0);
}

}  // namespace quorvex
