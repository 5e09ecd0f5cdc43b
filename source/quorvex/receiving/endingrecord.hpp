// EndingRecord: how one manager's receiving ended, and the stop that announces it.
// Internal: not installed; for Manager and whatever receives for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "quorvex/ending.hpp"

namespace quorvex::detail {

// Written once, by the receiving as its last act on the manager; read by anyone.
// Threads: every call from any thread.
class EndingRecord {
 public:
  // Records `how` and wakes those waiting for it, then requests the stop: a consumer woken
  // by the stop finds the ending recorded. Once only. Never throws.
  void end(const Ending& how) noexcept { record(how).request_stop(); }

  // Records `how` and wakes those waiting for it, and returns the stop to request: a
  // handle of its own on the stop's state, so that the stop callbacks can be run after
  // the caller has let go of its locks, even once the manager is gone. Never throws.
  [[nodiscard]] std::stop_source record(const Ending& how) noexcept {
    {
      std::scoped_lock guard(lock);
      ending = how;
    }
    reached.notify_all();
    return stopSource;
  }

  [[nodiscard]] std::optional<Ending> get() const {
    std::scoped_lock guard(lock);
    return ending;
  }

  // Waits until the ending is recorded or `deadline` passes (max: no deadline).
  [[nodiscard]] std::optional<Ending> waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock guard(lock);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      reached.wait(guard, [&] { return ending.has_value(); });
    } else {
      reached.wait_until(guard, deadline, [&] { return ending.has_value(); });
    }
    return ending;
  }

  [[nodiscard]] std::stop_token token() const noexcept { return stopSource.get_token(); }
  [[nodiscard]] bool hasEnded() const noexcept { return stopSource.stop_requested(); }

 private:
  mutable std::mutex lock;
  mutable std::condition_variable reached;
  std::optional<Ending> ending;  // under lock
  std::stop_source stopSource;
};

}  // namespace quorvex::detail
