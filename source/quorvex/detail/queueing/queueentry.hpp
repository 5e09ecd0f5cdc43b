// QueueEntry: what a Queue holds, one item or a run of received frames taken one by one.
// Internal: installed only because the queue's header holds it; not for direct use (see README.md here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "quorvex/queueitem.hpp"

namespace quorvex::detail {

// One entry of a Queue: an item, or a run of whole frames (length, tag, payload) that lie
// one after another in a receive chunk, as the receiving thread read them. A run is handed
// over as one entry and each of its payloads is made, as a slice of the chunk, only when a
// consumer takes it: the receiving thread writes nothing per payload, and the queue's
// storage moves one entry between threads per run instead of one per item. The slices'
// references were counted when the frames were read (ReceiveChunks::reserveSlice); those
// of frames never taken are given back with the entry.
//
// An entry is exactly an item's size, so that the queue's storage holds as many per cache
// line: a run keeps its state in its item's buffer handle, whose storage is the chunk (the
// run's own reference), whose first byte is the next frame's header and whose size holds
// the frames not yet taken, marked by its top bit (no buffer is that large).
//
// Not thread-safe: the Queue locks around it.
class QueueEntry {
 public:
  explicit QueueEntry(QueueItem held) noexcept : item(std::move(held)) {}
  // The item of `payload` from `origin`.
  QueueEntry(ByteBuffer payload, std::uint64_t origin) noexcept : item(std::move(payload), origin) {}

  // A run of `frames` frames (at least one) from the first byte of `bytes`, a handle on
  // their receive chunk; each payload's reference is reserved in the chunk's count.
  [[nodiscard]] static QueueEntry run(ByteBuffer bytes, std::uint32_t frames, std::uint64_t origin) noexcept {
    QueueEntry entry(std::move(bytes), origin);
    entry.item.data.size_ = runMark | frames;
    return entry;
  }

  QueueEntry(QueueEntry&& other) noexcept = default;  // the moved-from entry holds nothing
  QueueEntry& operator=(QueueEntry&& other) noexcept {
    if (this != &other) {
      giveBack();
      item = std::move(other.item);
    }
    return *this;
  }
  QueueEntry(const QueueEntry&) = delete;
  QueueEntry& operator=(const QueueEntry&) = delete;
  ~QueueEntry() { giveBack(); }

  // True for a run of frames, false for an item.
  [[nodiscard]] bool isRun() const noexcept { return (item.data.size_ & runMark) != 0; }

  // The item of an entry that is not a run, moved out.
  [[nodiscard]] QueueItem release() && noexcept { return std::move(item); }

  // The items it holds: 1, or the frames of the run not yet taken.
  [[nodiscard]] std::size_t items() const noexcept { return isRun() ? frames() : 1; }

  // The payload bytes of the items it holds (a run's frames are walked).
  [[nodiscard]] std::size_t payloadBytes() const noexcept;

  // Removes the oldest item and returns it; `emptied` is set when none is left, and the
  // entry must then be removed. Never throws.
  [[nodiscard]] QueueItem take(bool& emptied) noexcept {
    if (!isRun()) {
      emptied = true;
      return std::move(item);
    }
    return takeFromRun(emptied);
  }

  // Keeps the first `count` items only, 1 <= count < items(); the others are dropped.
  void keepFirst(std::size_t count) noexcept;

 private:
  static constexpr std::size_t runMark = std::size_t{1} << 63;

  [[nodiscard]] std::size_t frames() const noexcept { return item.data.size_ & ~runMark; }

  // take for a run.
  [[nodiscard]] QueueItem takeFromRun(bool& emptied) noexcept;

  // Gives back the references of a run's frames not taken (none for an item).
  void giveBack() noexcept {
    if (isRun()) {
      giveBackRun();
    }
  }
  void giveBackRun() noexcept;

  QueueItem item;  // the item, or for a run its state (see above) and its origin
};

static_assert(sizeof(QueueEntry) == sizeof(QueueItem));

}  // namespace quorvex::detail
