// ServiceLoop: one thread of a receive service, with its epoll set and its connections.
// Internal: not installed (see README.md here).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvex/detail/memory/bufferpool.hpp"
#include "quorvex/detail/reading/receivechunks.hpp"
#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/thread.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/receiving/receiving.hpp"

namespace quorvex::detail {

// What a loop asks of a connection it serves (ServiceConnection), besides what its
// manager asks of it as Receiving (one interface, so a connection carries one table of
// calls). Called on the loop's thread only.
class LoopConnection : public Receiving {
 public:
  // The id the loop knows it by; never 0, the loop's own wake-up.
  [[nodiscard]] virtual std::uint64_t getId() const noexcept = 0;
  // A turn, when epoll reports bytes (or the room a TLS read waits for).
  virtual void serveTurn() = 0;
  // Posted by `post`: the budget has room again after a pause, or bytes wait inside the
  // socket that epoll cannot report (a TLS record read in part).
  virtual void resume() = 0;
  // The loop's epoll set has failed with `error`: end, and leave the loop (forget).
  virtual void failLoop(int error) noexcept = 0;
  // Its deadline (setDeadline) has come: ends the receiving if a timeout has run out by
  // `now`, else sets the next deadline.
  virtual void checkClock(std::chrono::steady_clock::time_point now) noexcept = 0;
  // The check it asked for with standAsideUntil has come: watches for bytes again if its
  // consumers have stopped reading for it, else asks for the next check.
  virtual void checkAside(std::chrono::steady_clock::time_point now) noexcept = 0;
};

// A thread that waits in epoll for any of its connections to have bytes, and gives each
// ready one a turn, in the order epoll reports them (level-triggered, so a connection
// that still has bytes after its turn comes round again after the others). The staging
// buffer, the receive chunks and the payload pool are the loop's, lent to the connection
// whose turn it is.
//
// Connections with a timeout have a deadline each, in one ordered set: epoll waits until
// the earliest, and a connection whose deadline has come is asked to check its clock
// (which ends it or sets the next). A turn moves a deadline only when it comes earlier
// (a frame begun), and the check moves it later, so a busy connection costs the set
// nothing per turn beyond a comparison under the lock. Each timed connection owns one node
// of the set from `add` to `forget`: moving it allocates nothing. A connection whose
// consumers read for it owns a second node, keyed apart, for the checks that end standing
// aside.
//
// Posting a resume allocates nothing, so no connection can stay paused for want of
// memory. When epoll itself fails, every connection of the loop ends with an ioError
// ending, and the loop takes no more (add throws).
//
// Threads: `add`, `forget`, `post`, `hasFailed`, `countEnding`, `getEndingCount` and
// `getConnectionCount` from any thread; `setDeadline`, `watch`,
// `watchFor`, `unwatch`, `getStaging`, `getChunks` and `getPool` from the loop's thread, or from a thread that
// holds the connection's turn lock while it is not registered.
class ServiceLoop {
 public:
  // Starts the thread. Throws std::system_error when the system refuses.
  ServiceLoop();
  // Stops and joins the thread. Connections are forgotten, not ended.
  ~ServiceLoop();

  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  using Clock = std::chrono::steady_clock;

  // Makes `connection` known by its id and watches `descriptor` for it; with `deadline`
  // other than min() it is timed, and its clock is checked first at `deadline` (max() for
  // not yet). Throws std::system_error (nothing kept) when epoll refuses, or the loop has
  // failed, and std::bad_alloc.
  void add(const std::shared_ptr<LoopConnection>& connection, int descriptor,
           Clock::time_point deadline = Clock::time_point::min());
  // Moves the deadline of timed connection `id` to `when` (max() for none), or only when
  // `when` is earlier with `onlyEarlier`. Nothing for a connection not timed or not known.
  void setDeadline(std::uint64_t id, Clock::time_point when, bool onlyEarlier) noexcept;
  // Asks the loop to call checkAside for connection `id` at `when`: a second node of the
  // ordered set, made the first time (false when memory runs out) and moved after. Any
  // thread, holding no lock the loop's thread takes before the loop's own; from a thread
  // other than the loop's, `wake` makes a loop waiting past `when` look again.
  bool standAsideUntil(std::uint64_t id, Clock::time_point when, bool wake) noexcept;
  // Counts a connection of this loop that ended as `kind`.
  void countEnding(EndingKind kind) noexcept {
    endingCounts.at(static_cast<std::size_t>(kind)).fetch_add(1, std::memory_order_relaxed);
  }
  // The connections of this loop that ended as `kind`.
  [[nodiscard]] std::uint64_t getEndingCount(EndingKind kind) const noexcept {
    return endingCounts.at(static_cast<std::size_t>(kind)).load(std::memory_order_relaxed);
  }
  // Forgets the connection `id`: no turn starts for it any more. True if it was known.
  bool forget(std::uint64_t id) noexcept;
  // Asks the loop to call LoopConnection::resume for `id` on its thread, once however
  // often it is asked before that; nothing when `id` is not known. Never throws, never
  // allocates.
  void post(std::uint64_t id) noexcept;
  // True once epoll has failed and the loop has ended its connections.
  [[nodiscard]] bool hasFailed() const noexcept { return failed.load(std::memory_order_acquire); }

  // What a connection's descriptor is watched for.
  enum class Interest : std::uint8_t {
    bytes,   // bytes to read (and the stream's end)
    room,    // room to write: a TLS read owes the peer a reply
    hangUp,  // only the peer's end or a failure: consumers read the bytes themselves
  };
  // Watches `descriptor` for connection `id` again; false (errno set) when epoll refuses.
  bool watch(int descriptor, std::uint64_t id, Interest interest = Interest::bytes) noexcept;
  // Watches `descriptor`, watched already, for `interest` instead of what it was watched
  // for; false (errno set) when epoll refuses.
  bool watchFor(int descriptor, std::uint64_t id, Interest interest) noexcept;
  // Stops watching `descriptor`.
  void unwatch(int descriptor) noexcept;

  [[nodiscard]] std::span<std::int8_t> getStaging() noexcept { return staging; }
  [[nodiscard]] BufferPool& getPool() noexcept { return payloads; }
  [[nodiscard]] ReceiveChunks& getChunks() noexcept { return chunks; }
  [[nodiscard]] std::size_t getConnectionCount() const noexcept { return count.load(std::memory_order_relaxed); }

  // Bytes one connection may read in one turn before the others get theirs.
  static constexpr std::size_t turnBytes = std::size_t{256} * 1024;

 private:
  // A known connection, and its place in the list of posted resumes: the id of the next
  // one posted (0 for none), or notPosted. One link, so that an idle connection costs the
  // loop no more than its map entry.
  static constexpr std::uint64_t notPosted = ~std::uint64_t{0};
  struct Entry {
    std::shared_ptr<LoopConnection> connection;
    std::uint64_t nextPosted = notPosted;
    Clock::time_point deadline = Clock::time_point::min();    // min(): not timed
    Clock::time_point asideCheck = Clock::time_point::min();  // min(): no node for it yet
  };
  // Marks the key of a connection's node for checkAside among the deadlines.
  static constexpr std::uint64_t asideKey = std::uint64_t{1} << 63;
  // Every ending kind, for the counts.
  static constexpr std::size_t endingKinds = static_cast<std::size_t>(EndingKind::tlsFailed) + 1;

  void run();
  // Resumes the connections posted before this call; false once stopping.
  bool resumePosted();
  // Takes the oldest posted connection off the list. Under lock.
  std::shared_ptr<LoopConnection> popPosted();
  // Takes `entry` (of `id`) off the list of posted resumes. Under lock.
  void unlinkPosted(std::uint64_t id, Entry& entry) noexcept;
  // After epoll failed with `error`: ends every connection as an ioError.
  void failEveryConnection(int error) noexcept;
  std::shared_ptr<LoopConnection> find(std::uint64_t id);
  // How long epoll may wait, in milliseconds (-1: until woken), for the earliest deadline.
  int waitTimeout();
  // Checks the clocks of the connections whose deadline has come.
  void checkDueClocks();

  int epollDescriptor = -1;
  Doorbell wakeBell;  // watched with id 0: rung for posts and the stop
  std::mutex lock;
  std::unordered_map<std::uint64_t, Entry> connections;             // under lock
  std::uint64_t firstPosted = 0;                                    // under lock
  std::uint64_t lastPosted = 0;                                     // under lock
  std::size_t postedCount = 0;                                      // under lock
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;  // under lock
  bool stopping = false;                                            // under lock
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> timedCount{0};  // nodes in `deadlines`
  std::array<std::atomic<std::uint64_t>, endingKinds> endingCounts{};
  std::vector<std::int8_t> staging;
  BufferPool payloads;
  ReceiveChunks chunks;  // staging for the connections whose payloads are sliced
  // Last member: joined before anything it uses goes.
  Thread thread;
};

}  // namespace quorvex::detail
