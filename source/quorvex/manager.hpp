// Manager: owns a connected socket's receiving thread and the registry of queues by tag.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "quorvex/budgetpolicy.hpp"
#include "quorvex/deadline.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/queue.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

namespace detail {
class Feed;
struct ConnectionContext;
class EndingRecord;
struct ManagerParts;
class PayloadBudget;
class QueueRegistry;
class Receiving;
}  // namespace detail
class ReceiveService;

/// How a Manager is set up. Designated initializers name what they set:
///   Manager manager(socket, {.frameLengthLimit = 65536, .initialQueues = {requests}});
struct ManagerOptions {
  /// The largest frame the manager accepts, as the frame header counts it (the 8-byte
  /// tag plus the payload). Set it when the peer is not trusted: a frame's header decides
  /// how large a buffer is reserved for it. A frame announcing more ends the receiving
  /// (EndingKind::frameTooLong) with nothing allocated for it. At least 8.
  std::uint32_t frameLengthLimit = maxFrameLength;
  /// Registered in order, as addQueue would, before receiving starts, so that no frame
  /// for them can arrive before they are there. Use it when the peer may send at once:
  /// queues added after construction miss what came first. None may be null, and with a
  /// payload budget none may count against another manager's budget (see addQueue).
  std::vector<std::shared_ptr<Queue>> initialQueues = {};
  /// The payload bytes the manager's queues may hold at once (items received and not yet
  /// dequeued, and items enqueued into them by anyone). A payload arriving when it does
  /// not fit is handled by `budgetPolicy`; one larger than the whole budget passes when
  /// the queues are empty. Default: no budget, as without one nothing is dropped or paused.
  std::size_t payloadBudget = noPayloadBudget;
  /// What happens to a payload the budget has no room for.
  BudgetPolicy budgetPolicy = BudgetPolicy::drop;
  /// Hands out the payloads of frames up to 64 KiB as views into the buffer they were
  /// received into, with no copy and no allocation per payload: the fastest way to take
  /// many small messages. The cost: a payload keeps its whole buffer (64 KiB) alive, so
  /// it suits consumers that are done with each payload soon after they take it; copy one
  /// that is kept for long (ByteBuffer::copyOf). Off by default: then a kept payload holds
  /// a block of at most 1 KiB, which it may share with small payloads received next to
  /// it, or a buffer of its own when larger. A payload budget counts payload bytes, which
  /// slices do not bound, so the two cannot be combined: the constructor throws
  /// std::invalid_argument.
  bool sliceReceivedPayloads = false;
  /// The receive service whose threads read the connection, among many others; null for
  /// a receiving thread of the manager's own. Everything else about the manager is the
  /// same either way. The manager keeps the service alive.
  std::shared_ptr<ReceiveService> service = nullptr;
  /// Ends the receiving (EndingKind::idleTimedOut) when no byte has arrived for this long:
  /// a peer gone silent, or one that never sends. The connection is then shut down both
  /// ways, so the peer sees the end too. Zero (the default) or less: never.
  std::chrono::milliseconds idleTimeout = std::chrono::milliseconds::zero();
  /// Ends the receiving (EndingKind::frameTimedOut) when a frame whose first bytes have
  /// arrived is not whole this long after: a peer that sends a header and stalls, or
  /// trickles. Shut down both ways as above. Zero (the default) or less: never. Neither
  /// timeout runs while a payload budget pauses the reading (BudgetPolicy::pause).
  std::chrono::milliseconds frameTimeout = std::chrono::milliseconds::zero();
};

/// A program hands a connected socket to a Manager; from construction on, its watcher
/// thread reads every frame the peer sends and delivers the payload to the queue
/// registered under the frame's tag. Frames for tags without a queue are dropped.
/// With ManagerOptions::service, a receive service's threads do the watcher's work
/// instead, for many managers at once; "the watcher thread" below then means whichever
/// service thread is reading this manager's connection.
/// The manager never sends: write frames made by encodeForSend to the socket yourself.
///
/// Threads: every operation may be called from any thread at once, except that
/// `shutdown` and the destructor of any manager must not be called on a receiving thread
/// (a manager's watcher thread or a receive service's thread, which is where the stop
/// callbacks of an ending run): there `shutdown` throws std::logic_error at once, and the
/// destructor terminates the program, printing that error's message, rather than wait for
/// themselves. Stop
/// callbacks run under no lock of the library, so one may take a lock of the program's
/// that another thread holds while it makes, shuts down or destroys managers. The registry is guarded by one
/// lock, which a change holds while it attaches the queue's budget and feed (taking the
/// queue's lock meanwhile); no queue operation takes the registry's lock, so a consumer
/// never waits for it.
///
/// Endings: the receiving ends when the peer closes or resets the connection, a receive
/// fails, the peer breaks the frame format, or `shutdown` is called. Then, in this order:
/// every frame received whole has been delivered, `getEnding` tells how it ended, and a
/// stop is requested on `getStopToken`, which wakes consumers waiting with that token.
/// After a protocol violation the connection is also shut down both ways at once, so the
/// peer sees the end: the stream can no longer be read in step.
///
/// Lifetime: `shutdown` stops the watcher, closes the socket and reports how the
/// watcher ended. A Manager destroyed without it does the same, discarding the error.
class Manager {
 public:
  /// Starts receiving on `socket` at once, set up by `options`.
  /// Throws std::invalid_argument for a null socket, a null initial queue, an initial
  /// queue that counts against another manager's budget, a frame length limit below 8, or
  /// sliced payloads with a budget; std::system_error when the receiving cannot start.
  explicit Manager(std::shared_ptr<Socket> socket, const ManagerOptions& options = {});

  /// Shuts down as `shutdown` does if that has not happened, discarding the watcher's
  /// error. Never throws; on a receiving thread it terminates (see Threads above).
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  Manager(Manager&&) = delete;
  Manager& operator=(Manager&&) = delete;

  /// The queue registered under `tag`, or null.
  [[nodiscard]] std::shared_ptr<Queue> getQueue(std::uint64_t tag);

  /// True when a queue is registered under `tag`.
  [[nodiscard]] bool isValidTag(std::uint64_t tag);

  /// A new queue without a length cap (policy 0), registered under the lowest tag that
  /// no registered queue carries at this moment.
  [[nodiscard]] std::shared_ptr<Queue> generateQueue();

  /// As above, but a LENGTH_CAP queue with `lengthCap` as its cap, for tags a peer can
  /// guess (generated tags are 0, 1, 2, ...).
  [[nodiscard]] std::shared_ptr<Queue> generateQueue(std::uint64_t lengthCap);

  /// A new list of the registered queues, oldest registration first; later changes to
  /// the registry do not change it.
  [[nodiscard]] std::vector<std::shared_ptr<Queue>> getQueues();

  /// Registers `queue` under its tag; does nothing when that tag is already registered
  /// (to this queue or another). With a payload budget, the queue's payload bytes count
  /// against it from now on. Throws std::invalid_argument for a null queue, and for a
  /// queue that already counts against another manager's budget: a queue may be
  /// registered with many managers, but with at most one that has a budget.
  void addQueue(const std::shared_ptr<Queue>& queue);

  /// Unregisters this very queue object; does nothing when it is not registered, even
  /// if another queue carries its tag. The queue keeps its items and stays usable, also
  /// with another manager. Throws std::invalid_argument for a null queue.
  void removeQueue(const std::shared_ptr<Queue>& queue);

  /// A number no other manager of this process has had, given to every item it delivers
  /// (QueueItem::getOrigin). Never 0.
  [[nodiscard]] std::uint64_t getConnectionId() const noexcept { return connectionId; }

  /// True while the watcher thread is receiving; false once the receiving has ended,
  /// whatever ended it (getEnding tells what).
  [[nodiscard]] bool isReceiving() const noexcept;

  /// A token on which a stop is requested when the receiving ends, for any reason, after
  /// every frame received has been delivered. Pass it to Queue::dequeue(token) and its
  /// timed forms: they return the items still queued, then empty instead of waiting.
  [[nodiscard]] std::stop_token getStopToken() const noexcept;

  /// What has been received and dropped so far. Any thread; up to date whenever the
  /// receiving thread waits for the socket, and at most one batch of frames behind
  /// while it reads a burst.
  [[nodiscard]] ManagerCounters getCounters() const noexcept;

  /// How the receiving ended; empty while it goes on. Does not stop anything.
  [[nodiscard]] std::optional<Ending> getEnding() const;

  /// Waits until the receiving has ended and returns how. Sleeps; any thread but the
  /// watcher's. Use the timed form, or call shutdown from another thread, to bound it.
  [[nodiscard]] Ending waitForEnding() const;

  /// As above, waiting until `deadline` at most: empty when the receiving still goes on then.
  [[nodiscard]] std::optional<Ending> waitForEndingUntil(std::chrono::steady_clock::time_point deadline) const;

  /// As above, waiting at most `timeout` (any duration).
  template <class Rep, class Period>
  [[nodiscard]] std::optional<Ending> waitForEndingFor(std::chrono::duration<Rep, Period> timeout) const {
    return waitForEndingUntil(deadlineAfter(timeout));
  }

  /// Stops the watcher, closes the socket and waits for the watcher thread to end.
  /// Rethrows the very exception that ended it: QuorvexException("vundle socket error")
  /// when the connection failed while running (peer closed or reset, another receive
  /// failure, an empty frame, a frame above the limit), FrameTooShortError (a
  /// std::out_of_range) for a frame too short for its tag, std::bad_alloc when memory
  /// ran out; the first two carry the Ending. Returns normally when the thread ended
  /// because of this call. Later calls do nothing and return normally. Leaves the
  /// registry and the queues as they are. Throws std::logic_error, doing nothing, on a
  /// receiving thread (see Threads above). When the connection ended by itself just
  /// before, its stop may be requested a moment after this returns, by the thread that
  /// met the end.
  void shutdown();

 private:
  std::shared_ptr<Queue> generateQueueWith(std::optional<std::uint64_t> lengthCap);
  /// After registering `queue`, outside the registry lock: with a receiving thread of
  /// this manager's own, its consumers may wait on the socket. leaveQueue undoes that and
  /// the queue's charge to the budget (which addQueue and generateQueue attach).
  void joinQueue(const std::shared_ptr<Queue>& queue);
  void leaveQueue(const std::shared_ptr<Queue>& queue) noexcept;
  /// At the end: no registered queue waits on the closed socket or counts against this
  /// manager's budget any more.
  void leaveEveryQueue() noexcept;
  /// What the receiving is given.
  [[nodiscard]] detail::ConnectionContext contextFor(const ManagerOptions& options) const noexcept;

  const std::uint64_t connectionId;
  std::shared_ptr<Socket> socket;
  /// In one allocation: the queues by tag, which their routing reads (a change holds its
  /// lock while the queue's budget and feed are attached or detached), and how the
  /// receiving ended, written by it as its last act. Both outlive the receiving.
  const std::unique_ptr<detail::ManagerParts> parts;
  /// Null without a budget; shared with the queues that count against it.
  const std::shared_ptr<detail::PayloadBudget> budget;
  const BudgetPolicy budgetPolicy;
  const bool slicesPayloads;

  std::mutex shutdownLock;
  bool isShutDown = false;

  /// The reading of the connection as the queues this manager feeds see it (a thread of
  /// its own or a place on a service), so that a consumer waiting on the socket can read.
  /// Null until the receiving has started on a service.
  std::shared_ptr<detail::Feed> feed;
  /// Kept alive while the receiving uses it.
  std::shared_ptr<ReceiveService> service;
  /// Last member: it is stopped and joined before the registry it reads goes away.
  std::shared_ptr<detail::Receiving> receiving;
};

}  // namespace quorvex
