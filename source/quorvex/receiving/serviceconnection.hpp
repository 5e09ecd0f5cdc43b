// ServiceConnection: one manager's receiving on a receive service's thread.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "quorvex/detail/memory/bufferpool.hpp"
#include "quorvex/detail/queueing/feed.hpp"
#include "quorvex/detail/reading/frameassembler.hpp"
#include "quorvex/detail/reading/receivechunks.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/receiving/connectioncontext.hpp"
#include "quorvex/receiving/connectionengine.hpp"
#include "quorvex/receiving/receiving.hpp"
#include "quorvex/receiving/serviceloop.hpp"
#include "quorvex/receiving/socketaccess.hpp"
#include "quorvex/socket.hpp"

namespace quorvex::detail {

// What a connection served by a ServiceLoop holds: its ConnectionEngine (with no staging
// buffer of its own: the loop lends its own for each turn), and how it stands. Its turns run on the
// loop's thread under `turnLock`, which `shutdown` takes too, so once shutdown has the
// lock no turn is running or can start, and the manager is not touched any more.
//
// While it is watched it holds the socket (a SocketHold), so a program that closes the
// socket behind the manager's back cannot make the descriptor number be reused while it
// is still in the epoll set: the close shuts the connection down at once without waiting
// for this thread, the next turn sees the end, unwatches the descriptor and lets go, and
// the descriptor is released then. Paused, it is not in the set and holds nothing; a
// resume holds the socket again or, if it was closed meanwhile, delivers the frames kept
// from the pause (waiting for room as often as the budget asks) and then ends.
//
// It is also the Feed of the queues it feeds: a consumer waiting for an answer waits on
// the socket itself and, woken by the bytes, reads and routes them on its own thread
// (into storage of that thread's own, as the loop's serve its other connections), so that
// a reply costs one wake-up, not the loop's and then the consumer's, and does not wait
// behind the loop's other connections. The loop's turn does not wait for a consumer's: it
// passes the connection by, and epoll reports what the consumer left. What only the loop
// does: endings (their stop callbacks run there), waiting for room to write, and reading
// on past a consumer's share (posted), pausing for the budget; consumers leave large
// frames and sliced payloads to the loop.
class ServiceConnection final : public LoopConnection, public Feed {
 public:
  ServiceConnection(const ConnectionContext& context, std::shared_ptr<Socket> socket, ServiceLoop& loop,
                    std::uint64_t id);
  ~ServiceConnection() override = default;

  // Adds the connection to its loop and starts watching it. Throws std::system_error when
  // epoll refuses.
  void start(const std::shared_ptr<ServiceConnection>& self);

  [[nodiscard]] std::uint64_t getId() const noexcept override { return id; }

  // The loop's thread: a turn, when epoll reports bytes; none while a consumer takes one.
  void serveTurn() override;
  // The loop's thread: the budget has room again after a pause.
  void resume() override;
  // The loop's thread, once its epoll set has failed with `error`: ends the receiving as
  // an ioError (delivering what was received whole) and leaves the loop.
  void failLoop(int error) noexcept override;
  // The loop's thread: its deadline came; ends it as timed out, or sets the next.
  void checkClock(ServiceLoop::Clock::time_point now) noexcept override;
  // The loop's thread: a stretch aside is over; watches for bytes again unless consumers
  // waited on the socket during it.
  void checkAside(ServiceLoop::Clock::time_point now) noexcept override;

  void shutdown() noexcept override;
  std::exception_ptr join(bool rethrow) override;
  [[nodiscard]] ManagerCounters getCounters() const noexcept override { return engine.getCounters(); }

  // Feed, for the consumers of the queues this connection feeds. Once a consumer waits on
  // the socket, the loop watches it only for the peer's end, so that the bytes wake the
  // consumer alone, and stays aside for stretches of asideStretch while consumers keep
  // coming back to wait: a consumer that has just taken its answer and is about to ask
  // again finds the next answer waiting, with no wake-up of the loop in between. A stretch
  // in which no consumer waited ends it, and so does a consumer beginning to sleep without
  // waiting on the socket; bytes that come meanwhile wait for either, at most a stretch.
  bool awaitInput(const Doorbell& bell, std::chrono::steady_clock::time_point deadline) noexcept override {
    stepAside(true);
    return SocketAccess::waitReadable(*socket, bell, deadline);
  }
  bool takeTurn() noexcept override {
    const bool took = tryTurn();
    stepAside(false);
    return took;
  }
  void skipTurn() noexcept override { stepAside(false); }
  void consumerSleeps() noexcept override;
  void consumerWakes() noexcept override {}
  [[nodiscard]] bool awaitsAnswer() const noexcept override;

  // How many bytes a consumer's turn reads at most: one staging buffer of its thread's.
  // Whatever comes beyond it, the loop reads.
  static constexpr std::size_t consumerTurnBytes = FrameReader::stagingSize;
  // How long the loop stays aside at a time without a consumer waiting on the socket. As
  // with a manager's own thread: a check every millisecond delayed round trips on a busy
  // machine, one every ten did not.
  static constexpr std::chrono::milliseconds asideStretch{10};

 private:
  enum class State : std::uint8_t {
    starting,  // not yet in the epoll set, holding nothing
    watching,  // in the epoll set, holding the socket
    paused,    // out of the set until the budget has room
    ended,     // the receiving ended by itself; the ending is recorded
    detached   // shutdown took it off the loop; join records the ending
  };

  // A turn and what follows from how it ended. Under turnLock, watching.
  void turnAndSettle();
  // Leaves the epoll set until the budget has room for the frame that did not fit.
  void pause();
  // Asks the budget to post a resume once it has room for the frame kept.
  void awaitRoom();
  // Off the loop for good, watching or paused: the budget forgets a resume it would post,
  // and every frame kept from a pause is delivered without asking it, with payloads from a
  // pool of this call's own (the loop's belong to its thread). Under turnLock.
  void detach() noexcept;
  // Records the ending and leaves the loop; the stop that announces it is left in
  // pendingStop. Under turnLock.
  void finish(ConnectionEngine::Ended ended) noexcept;
  // Under turnLock: the stop finish left, for the caller to announce once it has let go
  // of the lock.
  [[nodiscard]] std::stop_source takeStop() noexcept {
    return std::exchange(pendingStop, std::stop_source(std::nostopstate));
  }
  // Requests `stop` (if any), with no lock of this connection held: the stop callbacks
  // run here, and may call into the library, other managers included.
  static void announce(std::stop_source stop) noexcept;
  // Runs `work` under turnLock, then announces the ending it may have recorded once the
  // lock is let go.
  template <class Work>
  void underTurnLock(const Work& work) {
    std::stop_source stop(std::nostopstate);
    {
      std::scoped_lock guard(turnLock);
      work();
      stop = takeStop();
    }
    announce(std::move(stop));
  }
  // resume's work, under turnLock.
  void resumePaused();
  void stopWatching() noexcept;
  // A consumer's turn: reads and routes what the socket holds, when no other thread is.
  bool tryTurn() noexcept;

  // What the loop watches the descriptor for now. Under watchLock.
  [[nodiscard]] ServiceLoop::Interest interest() const noexcept {
    if (wantsRoom) {
      return ServiceLoop::Interest::room;
    }
    return aside ? ServiceLoop::Interest::hangUp : ServiceLoop::Interest::bytes;
  }
  // Under watchLock: the loop watches for bytes again.
  void stopStandingAside() noexcept;
  [[nodiscard]] bool isAside() const noexcept { return aside.load(); }
  // Under turnLock: puts the descriptor into the loop's set, or takes it out.
  bool enterSet() noexcept;
  void leaveSet() noexcept;
  // Under turnLock: watches for room to write (a TLS read waits for it) or not, and
  // applies a change a consumer could not. False (errno set) when epoll refuses.
  bool watchForRoom(bool room) noexcept;
  // A consumer begins (true) or ends a wait on the socket.
  void stepAside(bool aside) noexcept;

  const std::shared_ptr<Socket> socket;
  ServiceLoop& loop;
  const std::uint64_t id;
  const int descriptor;

  std::mutex turnLock;
  State state = State::starting;  // under turnLock
  SocketHold hold;                // under turnLock: while watching
  // The descriptor in the loop's epoll set: written under turnLock and watchLock, read
  // under either; watchLock alone is what a consumer takes, briefly, to change it.
  std::mutex watchLock;
  bool inSet = false;          // in the loop's epoll set
  bool wantsRoom = false;      // watched for room to write, not bytes
  bool interestStale = false;  // a consumer's change was refused: the loop's next turn applies it
  // Watched only for the peer's end: consumers read. Written under watchLock; read without
  // it by a consumer, which takes the lock only to begin standing aside, so that a loop
  // preempted while it holds the lock never holds a consumer up.
  std::atomic<bool> aside{false};
  std::atomic<std::uint32_t> consumersWaiting{0};  // consumers waiting on the socket now
  std::atomic<std::uint64_t> consumerWaits{0};     // waits on the socket begun, ever
  std::uint64_t waitsSeen = 0;                     // under watchLock: consumerWaits at the last check
  // Under turnLock: what a consumer's turn met and left for the loop's next turn.
  enum class Left : std::uint8_t { nothing, paused, ended };
  Left left = Left::nothing;
  bool endingRecorded = false;                     // under turnLock
  std::exception_ptr error;                        // under turnLock
  std::stop_source pendingStop{std::nostopstate};  // under turnLock: set by finish
  ConnectionEngine engine;                         // under turnLock
};

}  // namespace quorvex::detail
