// Doorbell: a descriptor that one thread makes readable to end another's poll.
// Internal: not installed (see README.md here).
#pragma once

#include <chrono>

namespace quorvex {

// An eventfd: `ring` makes it readable until `clear`, so that a thread waiting in poll on
// it and on something else (see Socket::waitReadable) wakes. Any thread may ring; clear
// is for the waiters' side, once none of them still needs to see the ring.
class Doorbell {
 public:
  // Throws std::system_error when the descriptor cannot be made.
  Doorbell();
  ~Doorbell();

  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  Doorbell(Doorbell&&) = delete;
  Doorbell& operator=(Doorbell&&) = delete;

  // Makes the descriptor readable. Never blocks or throws.
  void ring() const noexcept;
  // Makes it unreadable again. Never blocks or throws.
  void clear() const noexcept;
  // Waits until it is rung or `timeout` passes; true when rung. Never throws.
  bool waitFor(std::chrono::nanoseconds timeout) const noexcept;

  [[nodiscard]] int getDescriptor() const noexcept { return descriptor; }

 private:
  int descriptor;
};

// Waits in ppoll until `descriptor` reports `events` (or a hang-up or an error, which are
// always reported), `bell` rings (when not null), or `deadline` passes (max: no bound).
// Returns the descriptor's reported events; 0 when only the bell, the deadline or a signal
// ended the wait. Never throws.
short pollBesideBell(int descriptor, short events, const Doorbell* bell,
                     std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace quorvex
