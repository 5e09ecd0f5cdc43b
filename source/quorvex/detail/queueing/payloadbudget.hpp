// PayloadBudget: the payload bytes a Manager's queues may hold at once.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace quorvex::detail {

// Counts the payload bytes waiting in the queues of one manager. Queues charge what
// they take in and release what they hand out; the manager's receiving thread asks
// whether a payload fits and, when it pauses, waits for room.
//
// Threads: charge and release from any thread; `waitForRoom` and `callWhenRoom` from the
// receiving thread only; `stop` from any thread.
class PayloadBudget {
 public:
  explicit PayloadBudget(std::size_t limit) noexcept : limit(limit) {}

  // True when `bytes` more fit: within the limit, or nothing is held at all (so a
  // payload larger than the whole budget still passes once the queues are empty).
  [[nodiscard]] bool fits(std::size_t held, std::size_t bytes) const noexcept {
    return held == 0 || (held <= limit && bytes <= limit - held);
  }
  [[nodiscard]] bool fits(std::size_t bytes) const noexcept { return fits(used(), bytes); }

  void charge(std::size_t bytes) noexcept { usedBytes.fetch_add(bytes, std::memory_order_relaxed); }

  // Wakes a paused receiver once the bytes held fall to half the limit: resuming at a
  // low-water mark rather than at the limit keeps pause and resume from alternating
  // for every payload.
  void release(std::size_t bytes) noexcept {
    const std::size_t after = usedBytes.fetch_sub(bytes, std::memory_order_seq_cst) - bytes;
    if (after <= limit / 2 && waiting.load(std::memory_order_seq_cst)) {
      std::scoped_lock guard(lock);
      room.notify_all();
      if (onRoom && hasRoomFor(onRoomBytes)) {
        std::exchange(onRoom, nullptr)();
        waiting.store(false, std::memory_order_relaxed);
      }
    }
  }

  [[nodiscard]] std::size_t used() const noexcept { return usedBytes.load(std::memory_order_relaxed); }

  // Sleeps until `bytes` fit with the bytes held at or below the low-water mark, or
  // until `stop`. Returns false when stopped.
  bool waitForRoom(std::size_t bytes) {
    std::unique_lock guard(lock);
    waiting.store(true, std::memory_order_seq_cst);
    room.wait(guard, [&] { return stopped || hasRoomFor(bytes); });
    waiting.store(false, std::memory_order_relaxed);
    return !stopped;
  }

  // The same wait without a thread waiting: `wake` is called once, by the thread whose
  // release makes the room, when `bytes` fit as waitForRoom requires. False, and `wake`
  // not kept, when there is room already or the budget is stopped. `wake` runs under the
  // budget's lock and must only hand the news on (post it to a loop, say).
  bool callWhenRoom(std::size_t bytes, std::function<void()> wake) {
    std::scoped_lock guard(lock);
    waiting.store(true, std::memory_order_seq_cst);
    // Looked at after `waiting` is set, so a release that makes room after this sees it.
    if (stopped || hasRoomFor(bytes)) {
      waiting.store(false, std::memory_order_relaxed);
      return false;
    }
    onRoom = std::move(wake);
    onRoomBytes = bytes;
    return true;
  }

  // Ends a wait in waitForRoom, and every later one, at once, and forgets a callWhenRoom
  // callback without calling it.
  void stop() noexcept {
    std::scoped_lock guard(lock);
    stopped = true;
    onRoom = nullptr;
    room.notify_all();
  }

 private:
  // Room for `bytes` with the bytes held at or below the low-water mark, or nothing held.
  [[nodiscard]] bool hasRoomFor(std::size_t bytes) const noexcept {
    const std::size_t held = usedBytes.load(std::memory_order_seq_cst);
    return (fits(held, bytes) && held <= limit / 2) || held == 0;
  }

  const std::size_t limit;
  std::atomic<std::size_t> usedBytes{0};
  std::atomic<bool> waiting{false};
  std::mutex lock;
  std::condition_variable room;
  bool stopped = false;          // under lock
  std::function<void()> onRoom;  // under lock
  std::size_t onRoomBytes = 0;   // under lock
};

}  // namespace quorvex::detail
