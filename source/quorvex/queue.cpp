// Queue: cap test, batched hand-over, budget accounting and taking items; its waits are in
// queuewaiting.cpp.
#include "quorvex/queue.hpp"

#include <algorithm>
#include <stdexcept>

#include "quorvex/detail/memory/appendroom.hpp"
#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/detail/queueing/waitlimits.hpp"
#include "quorvex/detail/system/brieflock.hpp"
#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/sendtrail.hpp"

namespace quorvex {
namespace {

using detail::lockBriefly;
using namespace detail::waitlimits;

bool hasLengthCap(QueuePolicy flags) noexcept {
  return (static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(QueuePolicy::LENGTH_CAP)) != 0;
}

}  // namespace

Queue::Queue(std::uint64_t tag, QueuePolicy flags) noexcept
    : tag(tag), flags(flags), spinNanoseconds(longestSpin), handOverNanoseconds(longestHandOverSpin) {}

Queue::~Queue() {
  if (budget) {
    budget->release(waitingBytes);  // what was waiting here no longer counts
  }
  dropDoorbell();
}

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
  return waitingItems();
}

QueueCounters Queue::getCounters() const {
  std::scoped_lock guard(queueLock);
  return counters;
}

Queue::BudgetAttached Queue::attachBudget(const std::shared_ptr<detail::PayloadBudget>& newBudget) {
  std::scoped_lock guard(queueLock);
  if (budget == newBudget) {
    return BudgetAttached::already;
  }
  if (budget) {
    return BudgetAttached::refused;
  }
  budget = newBudget;
  budget->charge(waitingBytes);
  return BudgetAttached::now;
}

void Queue::detachBudget(const detail::PayloadBudget& oldBudget) {
  std::scoped_lock guard(queueLock);
  if (budget.get() == &oldBudget) {
    budget->release(waitingBytes);
    budget.reset();
  }
}

void Queue::wakeSleepers(std::size_t added) {
  // Every sleeper counted under the lock is inside wait() already, so this cannot be missed.
  if (added == 1) {
    itemAvailable.notify_one();
  } else if (added > 1) {
    itemAvailable.notify_all();
  }
}

std::size_t Queue::roomFor(std::size_t offered) const noexcept {
  // At or above the cap drops, so a cap lowered below the current length bounds the
  // queue at once instead of letting it grow until dequeues bring it back down.
  if (!hasLengthCap(flags)) {
    return offered;
  }
  return waitingItems() < lengthCap ? std::min<std::uint64_t>(offered, lengthCap - waitingItems()) : 0;
}

std::size_t Queue::appended(std::size_t added, std::size_t offered, std::size_t bytes) noexcept {
  counters.enqueued += added;
  counters.dropped += offered - added;
  waitingBytes += bytes;
  if (budget) {
    budget->charge(bytes);
  }
  published.store(waitingItems(), std::memory_order_release);
  if (added != 0) {
    wakeFeedWaiters();
  }
  return sleepers != 0 ? added : 0;
}

void Queue::enqueue(QueueItem item) {
  std::size_t wake = 0;
  {
    std::unique_lock guard(queueLock, std::defer_lock);
    lockBriefly(guard);
    if (roomFor(1) == 0) {
      ++counters.dropped;
      return;
    }
    const std::size_t bytes = item.getData().size();
    queue.pushBack(std::move(item));
    wake = appended(1, 1, bytes);
  }
  wakeSleepers(wake);
}

std::size_t Queue::enqueue(std::span<QueueItem> items) {
  std::size_t wake = 0;
  std::size_t added = 0;
  {
    std::unique_lock guard(queueLock, std::defer_lock);
    lockBriefly(guard);
    // The first items up to the cap are taken and the rest dropped, as enqueuing them one
    // by one would decide; the room for them is made once.
    added = roomFor(items.size());
    queue.reserveMore(added);
    std::size_t bytes = 0;
    for (QueueItem& item : items.first(added)) {
      bytes += item.getData().size();
      queue.pushBackReserved(std::move(item));
    }
    wake = appended(added, items.size(), bytes);
  }
  wakeSleepers(wake);
  return added;
}

std::size_t Queue::enqueueEntries(std::span<detail::QueueEntry> entries, std::size_t items, std::size_t bytes) {
  std::unique_lock guard(queueLock, std::defer_lock);
  lockBriefly(guard);
  return appendEntries(guard, entries, items, bytes);
}

std::optional<std::size_t> Queue::tryEnqueueEntries(std::span<detail::QueueEntry> entries, std::size_t items,
                                                    std::size_t bytes) {
  std::unique_lock guard(queueLock, std::try_to_lock);
  if (!guard.owns_lock()) {
    return std::nullopt;
  }
  return appendEntries(guard, entries, items, bytes);
}

std::size_t Queue::appendEntries(std::unique_lock<std::mutex>& guard, std::span<detail::QueueEntry> entries,
                                 std::size_t items, std::size_t bytes) {
  const std::size_t added = roomFor(items);
  std::size_t pushed = entries.size();
  if (added < items) {
    // The entries up to the cap, the last of them cut to it, as enqueuing their items one
    // by one would decide; the rest are dropped. The bytes of what is kept are counted again,
    // as those of the part dropped are not known apart.
    std::size_t kept = 0;
    pushed = 0;
    bytes = 0;
    while (kept + entries[pushed].items() <= added) {
      kept += entries[pushed].items();
      bytes += entries[pushed++].payloadBytes();
    }
    if (kept < added) {
      entries[pushed].keepFirst(added - kept);
      bytes += entries[pushed++].payloadBytes();
    }
  }
  queue.reserveMore(pushed);
  for (detail::QueueEntry& entry : entries.first(pushed)) {
    queue.pushBackReserved(std::move(entry));
  }
  runItems += added - pushed;
  const std::size_t wake = appended(added, items, bytes);
  guard.unlock();
  wakeSleepers(wake);
  return added;
}

QueueItem Queue::takeFromRun() {
  bool emptied = false;
  QueueItem item = queue.front().take(emptied);
  if (emptied) {
    queue.popFront();
  } else {
    --runItems;  // the run stays
  }
  return item;
}

QueueItem Queue::takeFront() {
  QueueItem item = queue.front().isRun() ? takeFromRun() : std::move(queue.takeFront()).release();
  published.store(waitingItems(), std::memory_order_relaxed);
  const std::size_t bytes = item.getData().size();
  waitingBytes -= bytes;
  if (budget) {
    budget->release(bytes);
  }
  return item;
}

std::optional<QueueItem> Queue::take(std::chrono::steady_clock::time_point deadline, const std::stop_token& token) {
  // Declared before the lock so that it is destroyed after the lock is released: its
  // destructor waits for a callback running on another thread, which takes the lock.
  std::optional<std::stop_callback<SleeperWaker>> waker;
  std::unique_lock guard(queueLock, std::defer_lock);
  lockBriefly(guard);
  // An item waiting is taken here, without a call into the waits.
  if (queue.empty() && !awaitItem(guard, deadline, token, waker)) {
    return std::nullopt;
  }
  detail::SendTrail::forget();
  return takeFront();
}

std::size_t Queue::takeMany(std::vector<QueueItem>& into, std::size_t most,
                            std::chrono::steady_clock::time_point deadline, const std::stop_token& token) {
  if (most == 0) {
    return 0;
  }
  std::optional<std::stop_callback<SleeperWaker>> waker;  // before the lock, as in take
  std::unique_lock guard(queueLock, std::defer_lock);
  lockBriefly(guard);
  if (queue.empty() && !awaitItem(guard, deadline, token, waker)) {
    return 0;
  }
  detail::SendTrail::forget();
  return moveFront(into, most);
}

std::size_t Queue::moveFront(std::vector<QueueItem>& into, std::size_t most) {
  const std::size_t count = std::min(most, waitingItems());
  detail::reserveForAppend(into, into.size() + count);  // may throw; then nothing has been taken
  for (std::size_t i = 0; i < count; ++i) {
    into.push_back(takeFront());
  }
  return count;
}

QueueItem Queue::dequeue() { return *take(std::chrono::steady_clock::time_point::max(), {}); }

std::optional<QueueItem> Queue::dequeue(const std::stop_token& token) {
  return take(std::chrono::steady_clock::time_point::max(), token);
}

std::size_t Queue::dequeueMany(std::vector<QueueItem>& into, std::size_t most) {
  return takeMany(into, most, std::chrono::steady_clock::time_point::max(), {});
}

std::size_t Queue::dequeueMany(std::vector<QueueItem>& into, std::size_t most, const std::stop_token& token) {
  return takeMany(into, most, std::chrono::steady_clock::time_point::max(), token);
}

std::size_t Queue::tryDequeueMany(std::vector<QueueItem>& into, std::size_t most) {
  std::unique_lock guard(queueLock, std::defer_lock);
  lockBriefly(guard);
  return moveFront(into, most);
}

std::size_t Queue::dequeueManyUntil(std::vector<QueueItem>& into, std::size_t most,
                                    std::chrono::steady_clock::time_point deadline) {
  return takeMany(into, most, deadline, {});
}

std::size_t Queue::dequeueManyUntil(std::vector<QueueItem>& into, std::size_t most,
                                    std::chrono::steady_clock::time_point deadline, const std::stop_token& token) {
  return takeMany(into, most, deadline, token);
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
