// Queue: the mailbox of one tag, first in first out, optionally capped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "quorvex/deadline.hpp"
#include "quorvex/detail/queueing/itemring.hpp"
#include "quorvex/detail/queueing/queueentry.hpp"
#include "quorvex/queueitem.hpp"

namespace quorvex {

class Doorbell;
class Manager;

namespace detail {
class Feed;
class FrameRouter;
class PayloadBudget;
}  // namespace detail

/// Flags of a Queue, one byte. Only bit 0 (LENGTH_CAP) is ever tested; other bits may
/// be stored and have no effect. QueuePolicy{0} means no flags.
enum class QueuePolicy : std::uint8_t {
  LENGTH_CAP = 1,  ///< enqueue drops items while the queue holds lengthCap items or more
};

/// The policy a Queue gets when none is given.
inline constexpr QueuePolicy defaultQueuePolicy = QueuePolicy::LENGTH_CAP;

/// No flags: a queue that never drops for its length (the same as QueuePolicy{0}).
inline constexpr QueuePolicy noLengthCap = QueuePolicy{0};

/// What a queue has taken in and dropped since it was made. Monotonic.
struct QueueCounters {
  std::uint64_t enqueued = 0;  ///< items appended
  std::uint64_t dropped = 0;   ///< items dropped because the queue was at its length cap
};

/// A first-in, first-out list of items for one tag, shared as std::shared_ptr<Queue>.
///
/// Threads: every operation may be called from any thread at once. Any number of
/// consumers may wait in `dequeue`; each item is returned by exactly one call, oldest
/// first. Waiting consumers sleep (no CPU) and are woken by `enqueue`, which makes a
/// system call only when somebody is asleep.
///
/// Waiting on the socket. While exactly one Manager with a receiving thread of its own
/// feeds a queue, a consumer that would go to sleep first waits in `ppoll` on that
/// manager's socket (and on an eventfd that `enqueue` and stops ring). Woken by bytes, it
/// reads and routes them itself while the receiving thread is not reading (the consumer
/// then holds its item after one wake-up instead of two), or else takes the item as the
/// receiving thread hands it over. Whatever a consumer reads is routed exactly as the
/// receiving thread routes it, to every queue of that manager; endings are still reported
/// by the receiving thread. This uses one descriptor per
/// queue, made for its first such wait and given back when the queue loses its feed; at
/// most 256 queues in a process hold one at a time, and consumers of the others sleep. A
/// queue fed by a ReceiveService, by several managers or by none sleeps on a condition
/// variable only.
class Queue {
 public:
  /// A queue for `tag` with the given flags; empty, with a length cap of 1.
  explicit Queue(std::uint64_t tag, QueuePolicy flags = defaultQueuePolicy) noexcept;
  ~Queue();

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  Queue(Queue&&) = delete;
  Queue& operator=(Queue&&) = delete;

  /// The tag the queue is for.
  [[nodiscard]] std::uint64_t getTag() const noexcept { return tag; }
  /// The flags it was made with.
  [[nodiscard]] QueuePolicy getFlags() const noexcept { return flags; }

  /// Stores `lengthCap`, any value (0 included), on any queue; getLengthCap returns it.
  /// On a LENGTH_CAP queue it is the number of items at which enqueue drops what arrives
  /// (0: every item is dropped), and an enqueue that starts after this returns uses it. On
  /// a queue made without LENGTH_CAP it is stored and has no effect: such a queue never
  /// drops for its length. For a capped queue under a generated tag, use
  /// Manager::generateQueue(lengthCap). Never throws.
  void setLengthCap(std::uint64_t lengthCap);
  /// The length cap stored now (1 until setLengthCap is called).
  [[nodiscard]] std::uint64_t getLengthCap() const;

  /// Appends `item` at the back, or drops it silently when LENGTH_CAP is set and the
  /// queue holds lengthCap items or more. Never blocks for long; throws only
  /// std::bad_alloc.
  void enqueue(QueueItem item);

  /// Enqueues every item of `items` in order under one hold of the lock, with exactly the
  /// result of enqueuing them one by one (the cap applies to each), and at most one wake-up.
  /// The items are moved from. Returns how many were appended; the rest were dropped.
  std::size_t enqueue(std::span<QueueItem> items);

  /// Removes and returns the oldest item, waiting until there is one: a short spin
  /// first (an item that is about to arrive is taken without sleeping), then sleep.
  /// There is no way out of this wait but an item: where none may come, use a form below
  /// that takes a stop token (a Manager's getStopToken), a deadline, or tryDequeue.
  [[nodiscard]] QueueItem dequeue();

  /// As dequeue, but returns empty once a stop is requested on `token` and the queue is
  /// empty: items already queued are still returned first, so nothing queued is lost. A
  /// stop requested while this sleeps wakes it at once.
  [[nodiscard]] std::optional<QueueItem> dequeue(const std::stop_token& token);

  /// Removes and returns the oldest item if there is one, at once.
  [[nodiscard]] std::optional<QueueItem> tryDequeue();

  /// Removes and returns the oldest item, waiting at most `timeout` for one (spinning
  /// briefly first, as dequeue does). Any duration is accepted: one too long for the
  /// clock waits without a deadline.
  template <class Rep, class Period>
  [[nodiscard]] std::optional<QueueItem> dequeueFor(std::chrono::duration<Rep, Period> timeout) {
    return dequeueUntil(deadlineAfter(timeout));
  }

  /// As dequeueFor, and returns empty as dequeue(token) does.
  template <class Rep, class Period>
  [[nodiscard]] std::optional<QueueItem> dequeueFor(std::chrono::duration<Rep, Period> timeout,
                                                    const std::stop_token& token) {
    return dequeueUntil(deadlineAfter(timeout), token);
  }

  /// Removes and returns the oldest item, waiting until `deadline` at most.
  [[nodiscard]] std::optional<QueueItem> dequeueUntil(std::chrono::steady_clock::time_point deadline);

  /// As dequeueUntil, and returns empty as dequeue(token) does.
  [[nodiscard]] std::optional<QueueItem> dequeueUntil(std::chrono::steady_clock::time_point deadline,
                                                      const std::stop_token& token);

  /// Removes up to `most` of the oldest items and appends them to `into`, oldest first,
  /// all under one hold of the lock; waits as dequeue does until there is at least one.
  /// Returns how many it took: at least 1, or 0 at once when `most` is 0. Throws
  /// std::bad_alloc, having taken nothing, when `into` cannot grow.
  std::size_t dequeueMany(std::vector<QueueItem>& into, std::size_t most);

  /// As above, but returns 0 once a stop is requested on `token` and the queue is empty,
  /// as dequeue(token) does.
  std::size_t dequeueMany(std::vector<QueueItem>& into, std::size_t most, const std::stop_token& token);

  /// As dequeueMany, without waiting: 0 when the queue is empty.
  std::size_t tryDequeueMany(std::vector<QueueItem>& into, std::size_t most);

  /// As dequeueMany, waiting until `deadline` at most: 0 when none came by then.
  std::size_t dequeueManyUntil(std::vector<QueueItem>& into, std::size_t most,
                               std::chrono::steady_clock::time_point deadline);

  /// As dequeueManyUntil, and 0 as dequeueMany(into, most, token) gives.
  std::size_t dequeueManyUntil(std::vector<QueueItem>& into, std::size_t most,
                               std::chrono::steady_clock::time_point deadline, const std::stop_token& token);

  /// As dequeueManyUntil, waiting at most `timeout` (any duration).
  template <class Rep, class Period>
  std::size_t dequeueManyFor(std::vector<QueueItem>& into, std::size_t most,
                             std::chrono::duration<Rep, Period> timeout) {
    return dequeueManyUntil(into, most, deadlineAfter(timeout));
  }

  /// As dequeueManyFor, and 0 as dequeueMany(into, most, token) gives.
  template <class Rep, class Period>
  std::size_t dequeueManyFor(std::vector<QueueItem>& into, std::size_t most, std::chrono::duration<Rep, Period> timeout,
                             const std::stop_token& token) {
    return dequeueManyUntil(into, most, deadlineAfter(timeout), token);
  }

  /// The number of items waiting now.
  [[nodiscard]] std::size_t size() const;

  /// Items appended and dropped so far, read together.
  [[nodiscard]] QueueCounters getCounters() const;

 private:
  friend class Manager;
  friend class detail::FrameRouter;

  /// For the receiving (FrameRouter): enqueues `entries` in order, as enqueue(items) does with
  /// the items they hold (`items` of them, `bytes` payload bytes in all), the cap applying
  /// to each item. The entries are moved from. Returns how many items were appended.
  std::size_t enqueueEntries(std::span<detail::QueueEntry> entries, std::size_t items, std::size_t bytes);
  /// For the receiving (FrameRouter): as enqueueEntries when the lock is free at once; empty,
  /// and nothing done, while another thread holds it.
  std::optional<std::size_t> tryEnqueueEntries(std::span<detail::QueueEntry> entries, std::size_t items,
                                               std::size_t bytes);

  /// For Manager: what attachBudget did.
  enum class BudgetAttached : std::uint8_t { now, already, refused };
  /// For Manager: the payload bytes waiting here count against `budget` from now
  /// on (the bytes already waiting included): `now`. `already` when it was attached
  /// before; `refused`, and nothing changed, while another budget is attached, since a
  /// payload must be released against the budget it was charged to.
  BudgetAttached attachBudget(const std::shared_ptr<detail::PayloadBudget>& budget);
  /// For Manager: stops counting against `budget` if it is the one attached.
  void detachBudget(const detail::PayloadBudget& budget);
  /// For Manager: `reader` feeds this queue from a connection that has a
  /// receiving thread of its own, until `stopped` is requested. While it is the only feed,
  /// a consumer that would sleep waits for the socket's next bytes instead and, woken by
  /// them, reads them through `reader` when no other thread is (a round trip then waits
  /// for one wake-up per side, not two).
  void attachFeed(const std::shared_ptr<detail::Feed>& reader, std::stop_token stopped);
  /// For Manager: `reader` no longer feeds this queue.
  void detachFeed(const detail::Feed& reader);

  /// The one wait behind every dequeue: an item, or empty at `deadline` or once a stop is
  /// requested on `token` while the queue is empty.
  std::optional<QueueItem> take(std::chrono::steady_clock::time_point deadline, const std::stop_token& token);
  std::size_t takeMany(std::vector<QueueItem>& into, std::size_t most, std::chrono::steady_clock::time_point deadline,
                       const std::stop_token& token);
  // Moves up to `most` items from the front into `into`; queueLock held.
  std::size_t moveFront(std::vector<QueueItem>& into, std::size_t most);
  // enqueueEntries with `guard` holding queueLock, which it lets go before waking anyone.
  std::size_t appendEntries(std::unique_lock<std::mutex>& guard, std::span<detail::QueueEntry> entries,
                            std::size_t items, std::size_t bytes);
  QueueItem takeFront();    ///< queueLock held, queue not empty
  QueueItem takeFromRun();  ///< takeFront when the oldest entry is a run
  /// queueLock held: the items waiting.
  [[nodiscard]] std::size_t waitingItems() const noexcept { return queue.size() + runItems; }
  /// queueLock held: how many of `offered` more items the length cap lets in.
  [[nodiscard]] std::size_t roomFor(std::size_t offered) const noexcept;
  /// queueLock held, after appending `added` of `offered` items (`bytes` payload bytes):
  /// counts them and the rest as dropped, publishes the length, rings the consumers
  /// waiting on the feed; returns how many sleepers wakeSleepers is to wake.
  std::size_t appended(std::size_t added, std::size_t offered, std::size_t bytes) noexcept;
  void wakeSleepers(std::size_t added);  ///< after releasing queueLock
  /// Spins for up to `spin`, without the lock, until an item seems to be there; false
  /// when that passed without one (or `deadline` or a stop on `token` came first). Writes
  /// the time it began to `started` when given.
  bool spinForItem(std::chrono::steady_clock::time_point deadline, const std::stop_token& token,
                   std::chrono::nanoseconds spin, std::chrono::steady_clock::time_point* started) const noexcept;
  /// Run by a stop callback: wakes every sleeper so that it sees the stop.
  struct SleeperWaker {
    Queue& queue;
    void operator()() const noexcept;
  };
  /// With the lock held in `guard`: waits on the feed's socket, if there is exactly one
  /// and it is still receiving; woken by bytes, reads them if no other thread is reading,
  /// or else spins for a moment for the item the receiving thread is about to hand over.
  /// Returns with the lock held; false when there was no feed to wait on. Only ever a
  /// first wait: what the feed does not bring, a sleep does.
  bool awaitFeed(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline,
                 const std::stop_token& token);
  /// How a sleep for an item ended.
  enum class Slept : std::uint8_t { item, stopped, timedOut };
  /// With the lock held in `guard`: sleeps on the condition variable until an item is
  /// there, a stop is requested on `token` or `deadline` passes.
  Slept sleepForItem(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline,
                     const std::stop_token& token);
  /// After a wait that began to spin for `spin` nanoseconds at `started` (and `slept`, or
  /// not): how long the next wait spins.
  void learnSpin(std::int64_t spin, bool slept, std::chrono::steady_clock::time_point started) noexcept;
  /// With the lock held: the doorbell that ends waits on the feed, made for the first of
  /// them; false when none can be had (too many held in the process, or no descriptor).
  bool holdDoorbell() noexcept;
  /// Without the lock, woken by the feed's input that another thread reads: spins for the
  /// item it hands over, learning how long such a spin should be.
  void spinForHandOver(std::chrono::steady_clock::time_point deadline, const std::stop_token& token) noexcept;
  /// With the lock held: is the queue fed by exactly one manager's own reading, still
  /// receiving?
  [[nodiscard]] bool hasOneFeed() const noexcept;
  /// With the lock held: rings the doorbell for consumers waiting on the feed, once.
  void wakeFeedWaiters() noexcept;
  /// With the lock held (or in the destructor): gives the doorbell back, if there is one.
  void dropDoorbell() noexcept;
  // With the lock held in `guard` and the queue empty: waits (spinning, then asleep) until
  // an item is there: true with the lock held and the queue not empty; false at `deadline` or once a stop is
  // requested on `token` while the queue is empty. `waker` is the caller's, declared before
  // `guard`, so that it goes after the lock is released.
  bool awaitItem(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline,
                 const std::stop_token& token, std::optional<std::stop_callback<SleeperWaker>>& waker);

  const std::uint64_t tag;
  /// The items waiting: single ones, and runs of received frames taken one by one.
  detail::ItemRing<detail::QueueEntry> queue;
  /// A plain mutex: no queue operation takes it twice, and condition_variable needs one.
  mutable std::mutex queueLock;
  std::uint64_t lengthCap = 1;
  const QueuePolicy flags;
  std::condition_variable itemAvailable;
  std::size_t sleepers = 0;  ///< consumers asleep on itemAvailable; under queueLock
  /// waitingItems, written under queueLock, read without it by spinning consumers.
  std::atomic<std::size_t> published{0};
  /// How long a consumer that finds the queue empty spins before it sleeps: grown while
  /// items come soon after a consumer starts waiting, shrunk while they come later, so a
  /// slow trickle costs no spinning and a quick exchange no sleep. Not used by a consumer
  /// that waits on its feed's socket at once.
  std::atomic<std::int64_t> spinNanoseconds;
  /// How long a consumer woken by the feed's socket spins for the item (see awaitFeed).
  std::atomic<std::int64_t> handOverNanoseconds;
  /// Waits still to sleep without waiting on the feed, after a missed hand-over.
  std::atomic<std::int32_t> feedSkips{0};
  /// Hand-overs missed in a row since a consumer last took a turn of the feed.
  std::atomic<std::int32_t> missedHandOvers{0};
  /// Under queueLock.
  std::shared_ptr<detail::PayloadBudget> budget;
  /// The items of runs beyond one per entry, so that `queue` holds queue.size() + runItems
  /// items; 0 while it holds no run.
  std::size_t runItems = 0;
  std::size_t waitingBytes = 0;  ///< payload bytes of the items waiting
  /// Under queueLock: the reading of the one manager that feeds this queue, with the stop
  /// token of its receiving; how many managers feed it; the doorbell (made for the first
  /// consumer to wait on the socket) that ends such waits for items from elsewhere and for
  /// stops; how many consumers wait on it; and whether it has rung since they began.
  std::shared_ptr<detail::Feed> feed;
  std::stop_token feedStopped;
  std::size_t feeds = 0;
  std::unique_ptr<Doorbell> doorbell;
  std::size_t feedWaiters = 0;
  bool doorbellRung = false;
  QueueCounters counters;
};

}  // namespace quorvex
