// CipherHelper: a thread that seals or opens a share of a batch of TLS records beside the
// thread that holds the session.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "quorvex/detail/system/thread.hpp"

namespace quorvex::detail {

// The records of one TLS direction are independent of each other once their sequence
// numbers are known: a batch of them can be sealed or opened by two threads at once, each
// with its own cipher context. The thread holding the session hands a share of the batch
// to this helper with `begin`, does its own share, and meets it with `finish`.
//
// The helper's thread is started by the first `begin` and ends once no share has come for
// `idleAfter`; the next `begin` starts another. The process runs at most as many helpers'
// threads as the processor has cores: past that, `begin` refuses. Between shares it looks for the next one
// for a moment before it sleeps: in a stream of large writes or reads they come every few
// microseconds.
//
// Threads: `begin` and `finish` from one thread at a time (the session's lock holder),
// in pairs.
class CipherHelper {
 public:
  CipherHelper() = default;
  // Stops and joins the thread.
  ~CipherHelper();

  CipherHelper(const CipherHelper&) = delete;
  CipherHelper& operator=(const CipherHelper&) = delete;

  // Runs `share` on the helper's thread. False when no thread could be started: the caller
  // then does all the work itself. After true, `finish` must follow before anything the
  // share uses goes.
  bool begin(std::function<void()> share) noexcept;
  // Returns once the share handed over by `begin` has run.
  void finish() noexcept;

  static constexpr std::chrono::milliseconds idleAfter{50};
  // How many times either side looks for the other before it sleeps.
  static constexpr int spinsBeforeSleep = 16384;

 private:
  void serve() noexcept;

  std::mutex lock;
  std::condition_variable shareCame;  // a share, or stop
  std::condition_variable shareDone;
  std::function<void()> share;           // under lock: the share to run next
  std::atomic<std::uint64_t> posted{0};  // shares handed over
  std::atomic<std::uint64_t> done{0};    // shares run
  bool serving = false;                  // under lock: the thread is there to take shares
  bool stopping = false;                 // under lock
  std::unique_ptr<Thread> thread;        // started by begin; joined by the next start or the end
};

}  // namespace quorvex::detail
