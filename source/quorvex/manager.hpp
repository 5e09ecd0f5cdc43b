// Manager: owns a connected socket's receiving thread and the registry of queues by tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quorvex/framecodec.hpp"
#include "quorvex/queue.hpp"
#include "quorvex/socket.hpp"
#include "quorvex/watcher.hpp"

namespace quorvex {

// A program hands a connected socket to a Manager; from construction on, its watcher
// thread reads every frame the peer sends and delivers the payload to the queue
// registered under the frame's tag. Frames for tags without a queue are dropped.
// The manager never sends: write frames made by encodeForSend to the socket yourself.
//
// Threads: every operation may be called from any thread at once, except that
// `shutdown` must not be called from the watcher thread. The registry is guarded by
// one re-entrant lock, which is never held together with a queue's lock.
//
// Lifetime: `shutdown` stops the watcher, closes the socket and reports how the
// watcher ended. A Manager destroyed without it does the same, discarding the error.
class Manager {
 public:
  // Starts receiving on `socket` at once. `frameLengthLimit` is the largest frame the
  // watcher accepts: set it when the peer is not trusted, since a frame's header
  // decides how large a buffer is reserved for it. A frame announcing more ends the
  // watcher as a failed connection does, with nothing allocated for it.
  // Throws std::system_error when the receiving thread cannot start.
  explicit Manager(std::shared_ptr<Socket> socket, std::uint32_t frameLengthLimit = maxFrameLength);

  // As above, with `initialQueues` registered (as addQueue would, in order) before the
  // watcher starts, so that no frame for them can arrive before they are there. Use it
  // when the peer may send at once: queues added after construction miss what came first.
  Manager(std::shared_ptr<Socket> socket, const std::vector<std::shared_ptr<Queue>>& initialQueues,
          std::uint32_t frameLengthLimit = maxFrameLength);

  // Shuts down as `shutdown` does if that has not happened, discarding the watcher's
  // error. Never throws.
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  Manager(Manager&&) = delete;
  Manager& operator=(Manager&&) = delete;

  // The queue registered under `tag`, or null.
  [[nodiscard]] std::shared_ptr<Queue> getQueue(std::uint64_t tag);

  // True when a queue is registered under `tag`.
  [[nodiscard]] bool isValidTag(std::uint64_t tag);

  // A new queue without a length cap (policy 0), registered under the lowest tag that
  // no registered queue carries at this moment.
  [[nodiscard]] std::shared_ptr<Queue> generateQueue();

  // A new list of the registered queues, oldest registration first; later changes to
  // the registry do not change it.
  [[nodiscard]] std::vector<std::shared_ptr<Queue>> getQueues();

  // Registers `queue` under its tag; does nothing when that tag is already registered
  // (to this queue or another).
  void addQueue(const std::shared_ptr<Queue>& queue);

  // Unregisters this very queue object; does nothing when it is not registered, even
  // if another queue carries its tag. The queue keeps its items and stays usable.
  void removeQueue(const std::shared_ptr<Queue>& queue);

  // True while the watcher thread is receiving; false once it has ended, whether
  // because of `shutdown` or because the connection failed (call `shutdown` to learn why).
  [[nodiscard]] bool isReceiving() const noexcept { return !watcher->hasEnded(); }

  // Stops the watcher, closes the socket and waits for the watcher thread to end.
  // Rethrows the very exception that ended it: QuorvexException("vundle socket error")
  // when the connection failed while running, std::out_of_range for a frame too short
  // for its tag, std::bad_alloc when memory ran out. Returns normally when the thread
  // ended because of this call. Later calls do nothing and return normally. Leaves the
  // registry and the queues as they are.
  void shutdown();

 private:
  using Registry = std::list<std::shared_ptr<Queue>>;

  // Registration order, for getQueues, plus an index by tag so that routing a frame
  // and probing a tag cost the same however many queues are registered.
  Registry queues;
  std::unordered_map<std::uint64_t, Registry::iterator> queuesByTag;
  // Every tag below this one is registered; generateQueue starts probing here.
  std::uint64_t lowestFreeTagHint = 0;
  std::recursive_mutex queuesLock;
  // Changes whenever a queue is registered or removed, so the watcher can keep using the
  // queue it found for a tag while nothing has changed, without taking the lock.
  std::atomic<std::uint64_t> registryVersion{0};
  friend class Watcher;

  std::shared_ptr<Socket> socket;

  std::mutex shutdownLock;
  bool isShutDown = false;

  // Last member: it is stopped and joined before the registry it reads goes away.
  std::unique_ptr<Watcher> watcher;
};

}  // namespace quorvex
