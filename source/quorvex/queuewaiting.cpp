// Queue: its waits: a spin for an adaptive moment, a wait on the one feed, then sleep on a
// condition variable rather than polling.
#include <algorithm>
#include <atomic>

#include "quorvex/detail/queueing/feed.hpp"
#include "quorvex/detail/queueing/waitlimits.hpp"
#include "quorvex/detail/system/brieflock.hpp"
#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/sendtrail.hpp"
#include "quorvex/queue.hpp"

namespace quorvex {

using detail::cpuRelax;
using detail::lockBriefly;
using namespace detail::waitlimits;

namespace {

// Doorbells held by queues in the process, at most mostDoorbells.
std::atomic<std::size_t> doorbellsHeld{0};

}  // namespace

void Queue::dropDoorbell() noexcept {
  if (doorbell) {
    doorbell.reset();
    doorbellsHeld.fetch_sub(1, std::memory_order_relaxed);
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
  if (!holdDoorbell()) {
    return false;  // none to be had: sleep as without a feed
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
      missedHandOvers.store(0, std::memory_order_relaxed);  // the feed serves this consumer again
      return true;  // whatever had arrived is routed: the item, if it came, is here
    }
  }
  if (queue.empty()) {
    guard.unlock();
    spinForHandOver(deadline, token);
    lockBriefly(guard);
  }
  return true;
}

bool Queue::holdDoorbell() noexcept {
  if (doorbell) {
    return true;
  }
  if (doorbellsHeld.fetch_add(1, std::memory_order_relaxed) >= mostDoorbells) {
    doorbellsHeld.fetch_sub(1, std::memory_order_relaxed);
    return false;  // enough are held
  }
  try {
    doorbell = std::make_unique<Doorbell>();
  } catch (const std::exception&) {
    doorbellsHeld.fetch_sub(1, std::memory_order_relaxed);
    return false;  // no descriptor to spare
  }
  return true;
}

void Queue::spinForHandOver(std::chrono::steady_clock::time_point deadline, const std::stop_token& token) noexcept {
  const std::int64_t spin = handOverNanoseconds.load(std::memory_order_relaxed);
  const bool handedOver = spinForItem(deadline, token, std::chrono::nanoseconds(spin), nullptr);
  if (!handedOver && spin <= shortestHandOverSpin) {
    // Misses in a row double the waits that sleep at once, up to waitsWithoutTheFeed: a
    // race that the receiving thread won once costs a wait or two, one that it keeps
    // winning soon the whole stretch.
    const std::int32_t missed = std::min(missedHandOvers.load(std::memory_order_relaxed) + 1, longestMissRun);
    missedHandOvers.store(missed, std::memory_order_relaxed);
    feedSkips.store(std::min(waitsWithoutTheFeed, std::int32_t{1} << missed), std::memory_order_relaxed);
  }
  const std::int64_t next =
      handedOver ? std::min(longestHandOverSpin, 2 * spin) : std::max(shortestHandOverSpin, spin / 2);
  if (next != spin) {
    handOverNanoseconds.store(next, std::memory_order_relaxed);
  }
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
    switch (sleepForItem(guard, deadline, token)) {
      case Slept::item:
        break;
      case Slept::stopped:
        return false;
      case Slept::timedOut:
        if (spins) {
          learnSpin(spin, true, started);
        }
        return false;
    }
  }
  if (spins) {
    learnSpin(spin, slept, started);
  }
  return true;
}

Queue::Slept Queue::sleepForItem(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline,
                                 const std::stop_token& token) {
  // Asleep, this consumer reads nothing: the reading of its one feed, if it has one, is
  // told, so that its receiving thread watches the socket meanwhile.
  const SleepingBeside beside(hasOneFeed() ? feed : nullptr);
  while (queue.empty()) {
    if (token.stop_requested()) {
      return Slept::stopped;
    }
    ++sleepers;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      itemAvailable.wait(guard);
    } else if (itemAvailable.wait_until(guard, deadline) == std::cv_status::timeout && queue.empty()) {
      --sleepers;
      return Slept::timedOut;
    }
    --sleepers;
  }
  return Slept::item;
}

void Queue::learnSpin(std::int64_t spin, bool slept, std::chrono::steady_clock::time_point started) noexcept {
  // Had a full spin caught the item, spin longer next time (up to the longest); otherwise
  // spin half as long.
  bool soon = true;  // the spin itself caught it
  if (slept) {
    soon = std::chrono::steady_clock::now() - started <= std::chrono::nanoseconds(longestSpin);
  }
  const std::int64_t next = soon ? std::min(longestSpin, std::max(2 * spin, shortestSpin)) : spin / 2;
  if (next != spin) {
    spinNanoseconds.store(next, std::memory_order_relaxed);
  }
}

}  // namespace quorvex
