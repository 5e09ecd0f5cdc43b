// Queue: cap test, and a wait that sleeps on a condition variable rather than polling.
#include "quorvex/queue.hpp"

namespace quorvex {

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

void Queue::enqueue(QueueItem item) {
  bool wake = false;
  {
    std::scoped_lock guard(queueLock);
    // At or above the cap drops, so a cap lowered below the current length bounds the
    // queue at once instead of letting it grow until dequeues bring it back down.
    if ((static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(QueuePolicy::LENGTH_CAP)) != 0 &&
        queue.size() >= lengthCap) {
      return;
    }
    queue.push_back(std::move(item));
    wake = sleepers != 0;
  }
  // Every sleeper counted above is inside wait() already, so this cannot be missed.
  if (wake) {
    itemAvailable.notify_one();
  }
}

QueueItem Queue::takeFront() {
  QueueItem item = std::move(queue.front());
  queue.pop_front();
  return item;
}

QueueItem Queue::dequeue() {
  std::unique_lock guard(queueLock);
  while (queue.empty()) {
    ++sleepers;
    itemAvailable.wait(guard);
    --sleepers;
  }
  return takeFront();
}

std::optional<QueueItem> Queue::tryDequeue() {
  std::scoped_lock guard(queueLock);
  if (queue.empty()) {
    return std::nullopt;
  }
  return takeFront();
}

std::optional<QueueItem> Queue::dequeueUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(queueLock);
  while (queue.empty()) {
    ++sleepers;
    const std::cv_status status = itemAvailable.wait_until(guard, deadline);
    --sleepers;
    if (status == std::cv_status::timeout && queue.empty()) {
      return std::nullopt;
    }
  }
  return takeFront();
}

}  // namespace quorvex
