// ByteBuffer storage: heap blocks for ordinary sizes, lazily committed mappings for large ones.
#include "quorvex/bytebuffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quorvex {
namespace {

// Above this size a block is an anonymous mapping: the kernel hands out zeroed pages
// as they are first written, so an announced frame size commits nothing until its
// bytes arrive. Below it the heap is cheaper than a mapping and its page faults.
constexpr std::size_t mappedBlockThreshold = std::size_t{4} << 20;

std::shared_ptr<std::int8_t[]> mapBlock(std::size_t size) {
  // MAP_NORESERVE: no swap is reserved up front, so a huge announced size that never
  // arrives does not count against the commit limit either.
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return {static_cast<std::int8_t*>(block), [size](std::int8_t* bytes) noexcept { ::munmap(bytes, size); }};
}

}  // namespace

ByteBuffer ByteBuffer::allocate(std::size_t size, bool zeroed) {
  if (size == 0) {
    return {};
  }
  std::shared_ptr<std::int8_t[]> storage;
  if (size > mappedBlockThreshold) {
    storage = mapBlock(size);  // fresh mappings are always zero
  } else if (zeroed) {
    storage = std::make_shared<std::int8_t[]>(size);
  } else {
    storage = std::make_shared_for_overwrite<std::int8_t[]>(size);
  }
  std::int8_t* begin = storage.get();
  return {std::move(storage), begin, size};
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
  return {storage_, begin_ + offset, length};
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
