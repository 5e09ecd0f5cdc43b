// PayloadBudget: the payload bytes a Manager's queues may hold at once.
// Internal: machinery behind the public API, not included by quorvex/package.hpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorvex::detail {

// Counts the payload bytes waiting in the queues of one manager. Queues charge what
// they take in and release what they hand out; the manager's receiving thread asks
// whether a payload fits and, when it pauses, waits for room.
//
// Threads: charge and release from any thread; `waitForRoom` from the receiving thread
// only; `stop` from any thread.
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
    }
  }

  [[nodiscard]] std::size_t used() const noexcept { return usedBytes.load(std::memory_order_relaxed); }

  // Sleeps until `bytes` fit with the bytes held at or below the low-water mark, or
  // until `stop`. Returns false when stopped.
  bool waitForRoom(std::size_t bytes) {
    std::unique_lock guard(lock);
    waiting.store(true, std::memory_order_seq_cst);
    room.wait(guard, [&] {
      const std::size_t held = usedBytes.load(std::memory_order_seq_cst);
      return stopped || (fits(held, bytes) && held <= limit / 2) || held == 0;
    });
    waiting.store(false, std::memory_order_relaxed);
    return !stopped;
  }

  // Ends a wait in waitForRoom, and every later one, at once.
  void stop() noexcept {
    std::scoped_lock guard(lock);
    stopped = true;
    room.notify_all();
  }

 private:
  const std::size_t limit;
  std::atomic<std::size_t> usedBytes{0};
  std::atomic<bool> waiting{false};
  std::mutex lock;
  std::condition_variable room;
  bool stopped = false;  // under lock
};

}  // namespace quorvex::detail
