// Thread: runs one operation on a thread of its own and keeps the error that ended it.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvex {

// A thread object: constructed with an operation, started by `start`, joined by `join`.
// An exception of any type that escapes the operation is caught and kept, as the very
// same exception object, and the thread ends quietly; `join` hands it to the joiner.
//
// Threads: `start` and `join` may be called from any thread except the started one;
// calls are serialised.
//
// Final, to be held as a member rather than derived from: the destructor joins, and in a
// derived class it would run after the derived members that the operation still uses
// are gone. Hold it as the last member, so that it is joined before the others go.
class Thread final {
 public:
  explicit Thread(std::function<void()> operation);

  // Joins a thread that was started and not yet joined, discarding its error, so that
  // the process never terminates because a thread object went away. Never throws.
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&&) = delete;
  Thread& operator=(Thread&&) = delete;

  // Starts the operation on a new thread with the default stack size.
  // Throws std::system_error when no thread can be started, std::logic_error when
  // this thread object was started before.
  void start();

  // Waits until the operation has ended (at once if it never started). When it ended
  // with an exception: with `rethrow`, rethrows that exception object here; without,
  // returns it. Returns null after a normal end. Every join reports the same error.
  std::exception_ptr join(bool rethrow = true);

  // True once a started operation has returned or thrown; false before and while it runs.
  [[nodiscard]] bool hasEnded() const noexcept { return ended.load(std::memory_order_acquire); }

  // Gives up the processor to another runnable thread (sched_yield).
  static void yield() noexcept;

  // Names the calling thread for debuggers, `top -H` and profilers: at most 15
  // characters are kept. Best effort; never throws.
  static void nameCurrent(const char* name) noexcept;

 private:
  std::function<void()> operation;
  std::exception_ptr error;
  std::mutex controlLock;
  bool started = false;
  std::atomic<bool> ended{false};
  std::thread thread;
};

}  // namespace quorvex
