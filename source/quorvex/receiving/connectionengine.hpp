// ConnectionEngine: the reading of one connection, whichever thread drives it.
// Internal: not installed; for the drivers of the receiving (ConnectionReader under a
// manager's own thread, ServiceConnection under a receive service's loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "quorvex/detail/memory/bufferpool.hpp"
#include "quorvex/detail/reading/frameassembler.hpp"
#include "quorvex/detail/reading/receivechunks.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/receiving/connectioncontext.hpp"
#include "quorvex/receiving/framerouter.hpp"
#include "quorvex/receiving/receiveclock.hpp"
#include "quorvex/socket.hpp"

namespace quorvex::detail {

// The one state machine of a connection's reading: the frame assembler, the router and
// the sink between them, the frames kept from a pause, and how an ending is told. A
// driver supplies the waiting: when to turn (a blocking receive, epoll), how to wait for
// the budget's room (a sleep, a posted resume), and the lock its turns run under.
//
// With an idle or a frame timeout, the engine keeps a ReceiveClock: its driver waits no
// longer than `deadline()` and then asks `expiredAt`, which ends the receiving as timed
// out. Without either, nothing is timed and no clock is read.
//
// A turn never throws: whatever ends the receiving (the stream's end or failure, a frame
// too short for its tag, memory running out, a timeout) is kept as an Ended, the ending and the
// exception that `Manager::shutdown` rethrows, for the driver to record with `end`.
//
// Not thread-safe: one thread at a time, under its driver's lock. An idle connection on a
// receive service holds one, so it keeps no more than it needs.
class ConnectionEngine {
 public:
  // How a turn went.
  enum class Step : std::uint8_t {
    drained,  // the socket held nothing more when it was last read
    yielded,  // it read its share; more may be waiting
    paused,   // the budget has no room for the frame kept: wait for roomNeeded()
    ended     // the receiving is over: ended() says how
  };

  // How the receiving ended, and what shutdown is to rethrow (null for none).
  struct Ended {
    Ending how;
    std::exception_ptr failure;
  };

  // Payloads are copied into blocks of `pool`, or with `chunks` sliced from them. The
  // parts of `context` outlive it. Every call that may meet an ending is given the socket,
  // to hang it up after a protocol violation.
  // Throws std::bad_alloc (for the clock).
  ConnectionEngine(const ConnectionContext& context, BufferPool& pool, ReceiveChunks* chunks);

  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  // Hands over the frames kept from a pause, then reads the socket as FrameAssembler::turn
  // does into `staging` (one buffer) or the chunks, and hands over what was routed.
  Step turn(Socket& socket, std::span<std::int8_t> staging, std::size_t turnBytes, bool waitForFirst) noexcept;
  Step turn(Socket& socket, ReceiveChunks& staging, std::size_t turnBytes, bool waitForFirst) noexcept;
  // A turn that does not wait, into `staging` with payloads copied into blocks of `pool`
  // (storage of the calling thread's own, for a turn away from the driver's thread); then
  // the storage given at construction is used again. Only when payloads are copied, not
  // sliced, and no frames are kept from a pause.
  Step turnWithOwnStorage(Socket& socket, std::span<std::int8_t> staging, BufferPool& pool,
                          std::size_t turnBytes) noexcept;

  // Paused: the payload bytes the budget must make room for.
  [[nodiscard]] std::size_t roomNeeded() const noexcept { return sink.roomNeeded(); }
  // Paused, once the budget has room: hands the frames kept over, the first without asking
  // the budget (room came for it). Step::drained when all went; paused when the budget
  // stopped it again; ended when memory ran out (ended() says so).
  Step handOverKept(Socket& socket) noexcept;
  // Hands every frame kept over without asking the budget, copying payloads into blocks of
  // `pool` (a pool of the calling thread's own); out of memory, the rest is lost. Then the
  // storage given at construction is used again.
  void handOverAllKept(BufferPool& pool) noexcept;

  // Whether an idle or a frame timeout is set.
  [[nodiscard]] bool isTimed() const noexcept { return clock != nullptr; }
  // The latest moment a driver may wait until before it asks expiredAt; max() for none
  // (untimed, or paused: a pause is not the peer's doing).
  [[nodiscard]] ReceiveClock::Clock::time_point deadline() const noexcept {
    return clock ? clock->deadline() : ReceiveClock::Clock::time_point::max();
  }
  // True when a timeout has run out by `now`: the receiving is over, and ended() says how.
  [[nodiscard]] bool expiredAt(ReceiveClock::Clock::time_point now) noexcept;

  // After Step::ended or expiredAt: how it ended. A stream that ended while `shuttingDown` ended by the
  // shutdown. After a protocol violation the connection has been hung up.
  [[nodiscard]] Ended ended(Socket& socket, bool shuttingDown) noexcept;
  // How a receive failure with `error` (errno) ends the receiving.
  [[nodiscard]] Ended failedWith(int error) noexcept;
  // A shutdown's ending, with the counts.
  [[nodiscard]] Ending shutDown() const noexcept { return router.endingWith(Ending{}); }
  // Records `how` as the manager's ending and requests its stop: the receiving's last act
  // on the manager.
  void end(const Ending& how) const noexcept;
  // Records `how` as end does, and returns the stop for the caller to request once it
  // holds no lock (stop callbacks run where it is requested).
  [[nodiscard]] std::stop_source record(const Ending& how) const noexcept;

  [[nodiscard]] ManagerCounters getCounters() const noexcept { return router.getCounters(); }
  [[nodiscard]] PayloadBudget* getBudget() const noexcept { return router.getBudget(); }
  // The receive chunks payloads are sliced from; null when they are copied.
  [[nodiscard]] ReceiveChunks* getChunks() const noexcept { return sink.getChunks(); }
  // The rest of a large frame is still to come, or the last frame was large.
  [[nodiscard]] bool largeFramesComing() const noexcept {
    return sink.lastFrameBytes() > FrameReader::stagingSize || assembler.missingBytes() > FrameReader::stagingSize;
  }

 private:
  // The step a turn's result is, with what threw kept as `thrown`.
  template <class Staging>
  Step turnWith(Socket& socket, Staging& staging, std::size_t turnBytes, bool waitForFirst) noexcept;
  // After a turn that did not wait: while the rest of a large frame is to come, the
  // socket's waits end only once all of it is there (its low-water mark), so that the
  // driver is woken once, not for every segment; after it, the mark is put back. Not for
  // timed connections, whose idle timeout counts bytes read as they come.
  void markTheRest(Socket& socket, FrameAssembler::Turn turn) noexcept;
  // Keeps the exception being handled, which ends the receiving.
  void keepThrown(Socket& socket) noexcept;
  // How the kept exception ends the receiving.
  [[nodiscard]] Ended endedByThrown() noexcept;
  // QuorvexException("vundle socket error") carrying `how`.
  [[nodiscard]] Ended failedAs(const Ending& how) const noexcept;

  const Manager& manager;  // named by the exceptions raised, never called
  EndingRecord& ending;
  FrameAssembler assembler;
  FrameRouter router;
  RoutingSink sink;
  std::exception_ptr thrown;            // what a turn or a hand-over threw; null while none did
  std::unique_ptr<ReceiveClock> clock;  // null without timeouts
  std::optional<EndingKind> timedOut;   // set by expiredAt
  int raisedMark = 0;                   // the socket's low-water mark while raised, else 0
  int foundMark = 1;                    // the mark the socket had before
  bool markRefused = false;             // the socket has no mark to raise (unix, TLS)
};

}  // namespace quorvex::detail
