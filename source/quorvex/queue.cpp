// Queue: cap test, batched hand-over, and a wait that spins briefly and then sleeps on a
// condition variable rather than polling.
#include "quorvex/queue.hpp"

#include <algorithm>

namespace quorvex {
namespace {

// How long a consumer spins before it sleeps. Long enough to cover the gap between
// frames of a busy connection and a loopback round trip, so that a consumer that keeps up
// costs the producer no wake-up system call; short enough that a consumer waiting on a
// quiet queue costs nothing worth measuring.
constexpr auto spinTime = std::chrono::microseconds(50);

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes the lock, spinning for a moment first. The other side holds it only to move a
// few items, and waiting for it asleep would cost both sides a system call.
void lockBriefly(std::unique_lock<std::mutex>& guard) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    if (guard.try_lock()) {
      return;
    }
    cpuRelax();
  }
  guard.lock();
}

}  // namespace

void Queue::setLengthCap(std::uint64_t cap) {
  std::scoped_lock guard(queueLock);
  lengthCap = cap;
}

std::uint64_t Queue::getLengthCap() const {
  std::scoped_lock guard(queueLock);
  return lengthCap;
}

std::size_t Queue::size() const {
  std::scoped_lock guard(queueLock);
  return queue.size();
}

bool Queue::admits() const noexcept {
  // At or above the cap drops, so a cap lowered below the current length bounds the
  // queue at once instead of letting it grow until dequeues bring it back down.
  return (static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(QueuePolicy::LENGTH_CAP)) == 0 ||
         queue.size() < lengthCap;
}

void Queue::wakeSleepers(std::size_t added) {
  // Every sleeper counted under the lock is inside wait() already, so this cannot be missed.
  if (added == 1) {
    itemAvailable.notify_one();
  } else if (added > 1) {
    itemAvailable.notify_all();
  }
}

void Queue::enqueue(QueueItem item) {
  bool wake = false;
  {
    std::unique_lock guard(queueLock, std::defer_lock);
    lockBriefly(guard);
    if (!admits()) {
      return;
    }
    queue.pushBack(std::move(item));
    published.store(queue.size(), std::memory_order_release);
    wake = sleepers != 0;
  }
  wakeSleepers(wake ? 1 : 0);
}

void Queue::enqueue(std::span<QueueItem> items) {
  std::size_t wake = 0;
  {
    std::unique_lock guard(queueLock, std::defer_lock);
    lockBriefly(guard);
    std::size_t added = 0;
    for (QueueItem& item : items) {
      if (admits()) {
        queue.pushBack(std::move(item));
        ++added;
      }
    }
    published.store(queue.size(), std::memory_order_release);
    wake = sleepers != 0 ? added : 0;
  }
  wakeSleepers(wake);
}

QueueItem Queue::takeFront() {
  QueueItem item = queue.takeFront();
  published.store(queue.size(), std::memory_order_relaxed);
  return item;
}

bool Queue::spinForItem(std::chrono::steady_clock::time_point deadline, const std::stop_token& token) const noexcept {
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + spinTime);
  for (unsigned round = 1;; ++round) {
    if (published.load(std::memory_order_acquire) != 0) {
      return true;
    }
    cpuRelax();
    if (round % 64 == 0 && (std::chrono::steady_clock::now() >= until || token.stop_requested())) {
      return false;
    }
  }
}

void Queue::SleeperWaker::operator()() const noexcept {
  // Under the lock, so that a consumer between its stop check and its sleep cannot miss it.
  std::scoped_lock guard(queue.queueLock);
  queue.itemAvailable.notify_all();
}

std::optional<QueueItem> Queue::take(std::chrono::steady_clock::time_point deadline, const std::stop_token& token) {
  // Declared before the lock so that it is destroyed after the lock is released: its
  // destructor waits for a callback running on another thread, which takes the lock.
  std::optional<std::stop_callback<SleeperWaker>> waker;
  std::unique_lock guard(queueLock, std::defer_lock);
  lockBriefly(guard);
  while (queue.empty()) {
    guard.unlock();
    const bool arrived = spinForItem(deadline, token);
    if (!arrived && !waker && token.stop_possible()) {
      // Registered without the lock: it runs at once, here, when the stop has come already.
      waker.emplace(token, SleeperWaker{*this});
    }
    lockBriefly(guard);
    if (arrived) {
      continue;  // another consumer may have taken it first: look again
    }
    while (queue.empty()) {
      if (token.stop_requested()) {
        return std::nullopt;
      }
      ++sleepers;
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        itemAvailable.wait(guard);
      } else if (itemAvailable.wait_until(guard, deadline) == std::cv_status::timeout && queue.empty()) {
        --sleepers;
        return std::nullopt;
      }
      --sleepers;
    }
  }
  return takeFront();
}

QueueItem Queue::dequeue() { return *take(std::chrono::steady_clock::time_point::max(), {}); }

std::optional<QueueItem> Queue::dequeue(const std::stop_token& token) {
  return take(std::chrono::steady_clock::time_point::max(), token);
}

std::optional<QueueItem> Queue::tryDequeue() {
  std::unique_lock guard(queueLock, std::defer_lock);
  lockBriefly(guard);
  if (queue.empty()) {
    return std::nullopt;
  }
  return takeFront();
}

std::optional<QueueItem> Queue::dequeueUntil(std::chrono::steady_clock::time_point deadline) {
  return take(deadline, {});
}

std::optional<QueueItem> Queue::dequeueUntil(std::chrono::steady_clock::time_point deadline,
                                             const std::stop_token& token) {
  return take(deadline, token);
}

}  // namespace quorvex
