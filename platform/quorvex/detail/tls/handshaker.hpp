// Handshaker: a TLS listener's thread, which takes accepted connections through their
// handshakes so that no peer can hold `accept`.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/thread.hpp"
#include "quorvex/detail/tls/tlscontext.hpp"
#include "quorvex/detail/tls/tlssession.hpp"

namespace quorvex::detail {

// Accepts from a non-blocking listening descriptor on a thread of its own, and steps the
// handshake of every accepted connection whenever poll says it can go on, each within
// `timeout` of its accept. A connection whose handshake finished waits (at most
// `readyLimit` of them) for `next`; one that failed or ran out of time is closed and
// counted. While `pendingLimit` handshakes are under way, or `readyLimit` connections wait
// to be taken, nothing more is accepted: the kernel's backlog holds the rest.
//
// Threads: `next`, `stop` and the counts from any threads at once.
class Handshaker {
 public:
  // A connection whose handshake finished: its descriptor (non-blocking; the taker owns
  // it) and its session.
  struct Ready {
    int descriptor = -1;
    std::unique_ptr<TlsSession> session;
  };
  // Set up on each accepted descriptor before its handshake (TCP_NODELAY, keepalive).
  using SetUp = std::function<void(int descriptor)>;

  // Starts the thread. Throws std::system_error when it cannot be started.
  Handshaker(int listening, std::shared_ptr<const TlsContext> context, std::chrono::milliseconds timeout, SetUp setUp);
  // Stops, as `stop` does.
  ~Handshaker();

  Handshaker(const Handshaker&) = delete;
  Handshaker& operator=(const Handshaker&) = delete;

  // Waits for the next connection whose handshake has finished; nothing once stopped, also
  // when `stop` is called meanwhile. Throws std::system_error when accepting failed since
  // the last call (out of descriptors, say), once per failure.
  [[nodiscard]] std::optional<Ready> next();
  // Ends the thread, closes every connection not yet taken, and ends the waits in `next`.
  // Later calls do nothing. Never throws.
  void stop() noexcept;

  [[nodiscard]] std::uint64_t getFailedCount() const noexcept { return failed.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t getTimedOutCount() const noexcept { return timedOut.load(std::memory_order_relaxed); }

  static constexpr std::size_t pendingLimit = 1024;
  static constexpr std::size_t readyLimit = 256;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    int descriptor = -1;
    std::unique_ptr<TlsSession> session;
    Clock::time_point deadline;
    short events = 0;  // what the handshake waits for
  };

  void run();
  // Accepts what the backlog holds, while there is room; false when accept failed.
  void acceptAll(std::vector<Pending>& pending);
  // One step of `one`'s handshake: false when it is over (taken to the ready, or dropped).
  bool step(Pending& one);
  // Whether more may be accepted now. Under lock.
  [[nodiscard]] bool hasRoom(std::size_t pendingCount) const noexcept;

  const int listening;
  const std::shared_ptr<const TlsContext> context;
  const std::chrono::milliseconds timeout;
  const SetUp setUp;
  Doorbell wakeBell;  // rung by stop, and by next when it takes from a full ready list

  std::mutex lock;
  std::condition_variable readyCame;
  std::deque<Ready> ready;           // under lock
  std::optional<int> acceptFailure;  // under lock: an errno for next to throw
  bool stopped = false;              // under lock
  Clock::time_point pausedUntil;     // the thread's: accepting rests after a failure

  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> timedOut{0};
  // Last member: joined before anything it uses goes.
  Thread thread;
};

}  // namespace quorvex::detail
