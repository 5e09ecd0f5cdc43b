// CipherHelper: the helper's thread, and the hand-over of shares to it.
#include "quorvex/detail/tls/cipherhelper.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "quorvex/detail/system/brieflock.hpp"

namespace quorvex::detail {
namespace {

// Helpers' threads alive in the process: no more than the processor has cores, since more
// would only take turns. Past that, sessions seal and open alone.
std::atomic<unsigned> liveHelpers{0};

unsigned mostHelpers() noexcept {
  static const unsigned most = std::max(2U, std::thread::hardware_concurrency());
  return most;
}

}  // namespace

CipherHelper::~CipherHelper() {
  {
    std::scoped_lock guard(lock);
    stopping = true;
  }
  shareCame.notify_all();
  if (thread) {
    (void)thread->join(false);
  }
}

bool CipherHelper::begin(std::function<void()> work) noexcept {
  {
    std::unique_lock guard(lock);
    if (!serving) {
      // A thread that ended for idleness is joined before another starts.
      if (thread) {
        guard.unlock();
        (void)thread->join(false);
        thread.reset();
        guard.lock();
      }
      if (liveHelpers.fetch_add(1, std::memory_order_relaxed) >= mostHelpers()) {
        liveHelpers.fetch_sub(1, std::memory_order_relaxed);
        return false;
      }
      try {
        thread = std::make_unique<Thread>([this] { serve(); });
        thread->start();
      } catch (const std::exception&) {
        liveHelpers.fetch_sub(1, std::memory_order_relaxed);
        thread.reset();
        return false;
      }
      serving = true;
    }
    share = std::move(work);
    posted.fetch_add(1, std::memory_order_release);
  }
  shareCame.notify_one();
  return true;
}

void CipherHelper::finish() noexcept {
  const std::uint64_t awaited = posted.load(std::memory_order_relaxed);
  for (int spin = 0; spin < spinsBeforeSleep; ++spin) {
    if (done.load(std::memory_order_acquire) == awaited) {
      return;
    }
    cpuRelax();
  }
  std::unique_lock guard(lock);
  shareDone.wait(guard, [&] { return done.load(std::memory_order_acquire) == awaited; });
}

void CipherHelper::serve() noexcept {
  Thread::nameCurrent("quorvex-cipher");
  std::uint64_t taken = 0;
  for (;;) {
    for (int spin = 0; spin < spinsBeforeSleep && posted.load(std::memory_order_acquire) == taken; ++spin) {
      cpuRelax();
    }
    std::function<void()> work;
    {
      std::unique_lock guard(lock);
      const bool came = shareCame.wait_for(guard, idleAfter,
                                           [&] { return stopping || posted.load(std::memory_order_relaxed) != taken; });
      if (stopping || !came) {
        serving = false;  // the next begin starts another thread
        liveHelpers.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      work = std::move(share);
      taken = posted.load(std::memory_order_relaxed);
    }
    work();
    {
      // Under the lock, so that a finish about to sleep sees it or is woken.
      std::scoped_lock guard(lock);
      done.store(taken, std::memory_order_release);
    }
    shareDone.notify_one();
  }
}

}  // namespace quorvex::detail
