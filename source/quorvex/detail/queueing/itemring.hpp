// ItemRing: a growable circular buffer, the storage behind a Queue.
// Internal: installed only because the queue's header holds it; not for direct use (see README.md here).
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvex::detail {

// First in, first out, in one block that doubles when full. Unlike std::deque it
// allocates only as it grows, on the thread that appends, so a consumer on another thread
// frees no memory for the items it takes; a ring that has grown large gives its block
// back once it is empty. Not thread-safe: the owner locks around it.
template <class T>
class ItemRing {
  static_assert(std::is_nothrow_move_constructible_v<T>, "values are moved when the ring grows");

 public:
  ItemRing() noexcept = default;
  ~ItemRing() { reset(); }

  ItemRing(const ItemRing&) = delete;
  ItemRing& operator=(const ItemRing&) = delete;
  ItemRing(ItemRing&&) = delete;
  ItemRing& operator=(ItemRing&&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return count; }
  [[nodiscard]] bool empty() const noexcept { return count == 0; }

  // Appends a value made from `value` in place. Throws std::bad_alloc when growing fails;
  // the ring is then unchanged.
  template <class U>
  void pushBack(U&& value) {
    static_assert(std::is_nothrow_constructible_v<T, U&&>);
    if (count == capacity) {
      grow();
    }
    std::construct_at(slots + ((first + count) & (capacity - 1)), std::forward<U>(value));
    ++count;
  }

  // Makes room for `extra` more values, so that as many pushBackReserved calls need no
  // growing. Throws std::bad_alloc when growing fails; the values held are then unchanged.
  void reserveMore(std::size_t extra) {
    while (capacity - count < extra) {
      grow();
    }
  }

  // Appends a value made from `value` in place, into room made by reserveMore.
  template <class U>
  void pushBackReserved(U&& value) noexcept {
    static_assert(std::is_nothrow_constructible_v<T, U&&>);
    assert(count < capacity);
    std::construct_at(slots + ((first + count) & (capacity - 1)), std::forward<U>(value));
    ++count;
  }

  // The oldest value. The ring must not be empty.
  [[nodiscard]] T& front() noexcept {
    assert(count != 0);
    return slots[first];
  }

  // Removes the oldest value. The ring must not be empty.
  void popFront() noexcept {
    assert(count != 0);
    std::destroy_at(slots + first);
    first = (first + 1) & (capacity - 1);
    if (--count == 0 && capacity > keptCapacity) {
      reset();
    }
  }

  // Removes and returns the oldest value. The ring must not be empty.
  [[nodiscard]] T takeFront() noexcept {
    assert(count != 0);
    T* const slot = slots + first;
    T value = std::move(*slot);
    std::destroy_at(slot);
    first = (first + 1) & (capacity - 1);
    if (--count == 0 && capacity > keptCapacity) {
      reset();
    }
    return value;
  }

 private:
  // A ring at most this large keeps its block when it empties.
  static constexpr std::size_t keptCapacity = 1024;

  void grow() {
    const std::size_t larger = capacity == 0 ? 16 : capacity * 2;
    T* const moved = std::allocator<T>().allocate(larger);
    for (std::size_t i = 0; i < count; ++i) {
      T* const from = slots + ((first + i) & (capacity - 1));
      std::construct_at(moved + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots != nullptr) {
      std::allocator<T>().deallocate(slots, capacity);
    }
    slots = moved;
    capacity = larger;
    first = 0;
  }

  void reset() noexcept {
    while (count != 0) {
      std::destroy_at(slots + first);
      first = (first + 1) & (capacity - 1);
      --count;
    }
    if (slots != nullptr) {
      std::allocator<T>().deallocate(slots, capacity);
    }
    slots = nullptr;
    capacity = 0;
    first = 0;
  }

  T* slots = nullptr;
  std::size_t capacity = 0;  // 0 or a power of two
  std::size_t first = 0;     // index of the oldest value
  std::size_t count = 0;
};

}  // namespace quorvex::detail
