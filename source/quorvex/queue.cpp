// Queue: cap test, batched hand-over, budget accounting, and a wait that spins for an
// adaptive moment and then sleeps on a condition variable rather than polling.
#include "quorvex/queue.hpp"

#include <algorithm>
#include <stdexcept>

#include "quorvex/detail/memory/appendroom.hpp"
#include "quorvex/detail/queueing/feed.hpp"
#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/detail/system/brieflock.hpp"
#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/sendtrail.hpp"

namespace quorvex {
namespace {

using detail::cpuRelax;
using detail::lockBriefly;

// The longest a consumer spins before it sleeps. Long enough to cover the gap between
// frames of a busy connection and a loopback round trip, so that a consumer that keeps up
// costs the producer no wake-up system call. How long it actually spins adapts (see
// Queue::spinNanoseconds): a wait that spinning would not have shortened spins less next
// time, down to nothing, so a trickle of items costs one sleep per item and no spinning.
constexpr std::int64_t longestSpin = 50000;  // nanoseconds
// A spin grows from nothing in steps of at least this much.
constexpr std::int64_t shortestSpin = 1000;
// How long a consumer woken by its feed's socket spins for the item that the receiving
// thread, woken at the same moment, is reading and handing over: halved each time the
// item did not come within it (on a busy machine the two threads may share a core, and
// then spinning only delays the other), doubled each time it did, within these bounds.
constexpr std::int64_t longestHandOverSpin = 10000;  // nanoseconds
constexpr std::int64_t shortestHandOverSpin = 2000;
// When even the shortest hand-over spin misses, the receiving thread cannot keep up with
// a consumer woken beside it (a loaded or slow machine): that many waits then sleep at once.
constexpr std::int32_t waitsWithoutTheFeed = 64;
// Each queue whose consumers wait on a socket holds an eventfd; at most this many are held
// in the process at once, so that the program's own descriptors never run short for
// them. Beyond that, consumers sleep as without a feed.
constexpr std::size_t mostDoorbells = 256;
std::atomic<std::size_t> doorbellsHeld{0};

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

void Queue::dropDoorbell() noexcept {
  if (doorbell) {
    doorbell.reset();
    doorbellsHeld.fetch_sub(1, std::memory_order_relaxed);
  }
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

void Queue::attachFeed(const std::shared_ptr<detail::Feed>& reader, std::stop_token stopped) {
  std::scoped_lock guard(queueLock);
  ++feeds;
  feed = reader;
  feedStopped = std::move(stopped);
}

void Queue::detachFeed(const detail::Feed& reader) {
  std::scoped_lock guard(queueLock);
  if (feeds > 0) {
    --feeds;
  }
  if (feed.get() == &reader || feeds == 0) {
    feed.reset();  // the other feeds are unknown: none is waited on until one is attached
    feedStopped = {};
    if (feedWaiters == 0) {
      dropDoorbell();  // its descriptor is not kept for a feed that may never come
    }
  }
}

void Queue::wakeFeedWaiters() noexcept {
  if (feedWaiters != 0 && !doorbellRung) {
    doorbellRung = true;
    doorbell->ring();
  }
}

bool Queue::hasOneFeed() const noexcept { return feeds == 1 && feed && !feedStopped.stop_requested(); }

bool Queue::awaitFeed(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& token) {
  if (!queue.empty()) {
    return true;  // it came while the lock was free: look again
  }
  if (!hasOneFeed()) {
    return false;
  }
  if (const std::int32_t skip = feedSkips.load(std::memory_order_relaxed); skip > 0) {
    // A hand-over missed meanwhile may store over this: then a few more waits skip it.
    feedSkips.store(skip - 1, std::memory_order_relaxed);
    return false;
  }
  if (!doorbell) {
    if (doorbellsHeld.fetch_add(1, std::memory_order_relaxed) >= mostDoorbells) {
      doorbellsHeld.fetch_sub(1, std::memory_order_relaxed);
      return false;  // enough are held: sleep as without a feed
    }
    try {
      doorbell = std::make_unique<Doorbell>();
    } catch (const std::exception&) {
      doorbellsHeld.fetch_sub(1, std::memory_order_relaxed);
      return false;  // no descriptor to spare: sleep as without a feed
    }
  }
  const std::shared_ptr<detail::Feed> reader = feed;
  ++feedWaiters;
  guard.unlock();
  // A stop rings the doorbell (see SleeperWaker), but one requested before the callback
  // was registered would not: look once more now that this consumer counts as waiting.
  const bool waits = !token.stop_requested();
  bool readable = false;
  if (waits) {
    readable = reader->awaitInput(*doorbell, deadline);
  }
  lockBriefly(guard);
  if (--feedWaiters == 0 && doorbellRung) {
    doorbell->clear();  // every waiter it was rung for has woken
    doorbellRung = false;
  }
  if (waits) {
    // No longer counted as waiting, so what this consumer's own turn hands to this queue
    // does not ring the doorbell for it.
    bool read = false;
    if (readable && queue.empty()) {
      guard.unlock();  // the turn hands items to this queue too
      read = reader->takeTurn();
      lockBriefly(guard);
    } else {
      reader->skipTurn();
    }
    if (read) {
      return true;  // whatever had arrived is routed: the item, if it came, is here
    }
  }
  if (queue.empty()) {
    guard.unlock();
    const std::int64_t spin = handOverNanoseconds.load(std::memory_order_relaxed);
    const bool handedOver = spinForItem(deadline, token, std::chrono::nanoseconds(spin), nullptr);
    if (!handedOver && spin <= shortestHandOverSpin) {
      feedSkips.store(waitsWithoutTheFeed, std::memory_order_relaxed);
    }
    const std::int64_t next =
        handedOver ? std::min(longestHandOverSpin, 2 * spin) : std::max(shortestHandOverSpin, spin / 2);
    if (next != spin) {
      handOverNanoseconds.store(next, std::memory_order_relaxed);
    }
    lockBriefly(guard);
  }
  return true;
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

bool Queue::spinForItem(std::chrono::steady_clock::time_point deadline, const std::stop_token& token,
                        std::chrono::nanoseconds spin, std::chrono::steady_clock::time_point* started) const noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (started != nullptr) {
    *started = now;
  }
  const auto until = std::min(deadline, now + spin);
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
  queue.wakeFeedWaiters();
}

namespace {

// Counts a consumer as asleep beside the reading of its queue's feed for its lifetime,
// keeping the reading alive (the feed may be detached while the consumer sleeps).
class SleepingBeside {
 public:
  explicit SleepingBeside(std::shared_ptr<detail::Feed> reader) noexcept : reader(std::move(reader)) {
    if (this->reader) {
      this->reader->consumerSleeps();
    }
  }
  ~SleepingBeside() {
    if (reader) {
      reader->consumerWakes();
    }
  }
  SleepingBeside(const SleepingBeside&) = delete;
  SleepingBeside& operator=(const SleepingBeside&) = delete;

 private:
  const std::shared_ptr<detail::Feed> reader;
};

}  // namespace

bool Queue::awaitItem(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& token, std::optional<std::stop_callback<SleeperWaker>>& waker) {
  lockBriefly(guard);
  if (!queue.empty()) {
    return true;
  }
  // A consumer that has just sent on the connection that feeds this queue waits for an
  // answer, which comes only once the peer has run: it does not spin but waits on the
  // socket at once, and woken by the kernel with the bytes it reads them itself, as a
  // blocking receive would (or sleeps at once while such waits are skipped). A spin then
  // can only hold the very core the peer needs to answer: a waker and the thread it wakes
  // are often placed on one core, and on a busy machine they stay there. A consumer that
  // takes a stream spins as before, while the receiving thread reads on beside it.
  const bool spins = !hasOneFeed() || !feed->awaitsAnswer();
  const std::int64_t spin = spins ? spinNanoseconds.load(std::memory_order_relaxed) : 0;
  // When the first spin began; read from the clock only where the spin reads it anyway, or
  // when there is no spin, so that a wait the spin ends costs no extra clock reads.
  std::chrono::steady_clock::time_point started;
  bool slept = false;
  // Learns from this wait how long the next one should spin: had a full spin caught the
  // item, spin longer (up to the longest); otherwise spin half as long.
  const auto learn = [&] {
    if (!spins) {
      return;
    }
    bool soon = true;  // the spin itself caught it
    if (slept) {
      soon = std::chrono::steady_clock::now() - started <= std::chrono::nanoseconds(longestSpin);
    }
    const std::int64_t next = soon ? std::min(longestSpin, std::max(2 * spin, shortestSpin)) : spin / 2;
    if (next != spin) {
      spinNanoseconds.store(next, std::memory_order_relaxed);
    }
  };
  while (queue.empty()) {
    guard.unlock();
    const bool first = started == std::chrono::steady_clock::time_point();
    if (spin <= 0 && first) {
      started = std::chrono::steady_clock::now();
    }
    const bool arrived =
        spin > 0 && spinForItem(deadline, token, std::chrono::nanoseconds(spin), first ? &started : nullptr);
    if (!arrived && !waker && token.stop_possible()) {
      // Registered without the lock: it runs at once, here, when the stop has come already.
      waker.emplace(token, SleeperWaker{*this});
    }
    lockBriefly(guard);
    if (arrived) {
      continue;  // another consumer may have taken it first: look again
    }
    slept = true;
    if (first && awaitFeed(guard, deadline, token)) {
      continue;
    }
    // Asleep, this consumer reads nothing: the reading of its one feed, if it has one, is
    // told, so that its receiving thread watches the socket meanwhile.
    const SleepingBeside beside(hasOneFeed() ? feed : nullptr);
    while (queue.empty()) {
      if (token.stop_requested()) {
        return false;
      }
      ++sleepers;
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        itemAvailable.wait(guard);
      } else if (itemAvailable.wait_until(guard, deadline) == std::cv_status::timeout && queue.empty()) {
        --sleepers;
        learn();
        return false;
      }
      --sleepers;
    }
  }
  learn();
  return true;
}

std::optional<QueueItem> Queue::take(std::chrono::steady_clock::time_point deadline, const std::stop_token& token) {
  // Declared before the lock so that it is destroyed after the lock is released: its
  // destructor waits for a callback running on another thread, which takes the lock.
  std::optional<std::stop_callback<SleeperWaker>> waker;
  std::unique_lock guard(queueLock, std::defer_lock);
  if (!awaitItem(guard, deadline, token, waker)) {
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
  if (!awaitItem(guard, deadline, token, waker)) {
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
