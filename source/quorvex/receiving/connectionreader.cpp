// ConnectionReader: the receiving thread's loop, and the turn a woken consumer takes.
#include "quorvex/receiving/connectionreader.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/detail/reading/framereader.hpp"
#include "quorvex/receiving/socketaccess.hpp"

namespace quorvex::detail {
namespace {

// How long the receiving thread waits at a time while consumers woken by the socket take
// their turns: waking it whenever they are done would cost each of them a system call.
constexpr std::chrono::microseconds lookAgainAfter{20};

// How long the receiving thread stands aside at a time while consumers read the socket
// for it: it is not woken by the bytes they read, and after a stretch in which none of
// them took a turn it watches the socket again. Bytes that no consumer reads meanwhile
// (none waits on the socket) are read at the end of the stretch, so this bounds how late.
// Each stretch's end wakes the thread: on a machine whose cores were all busy, a wake-up
// every millisecond delayed up to one round trip in fifty by 0.3-1 ms, and one every ten
// milliseconds left no such delays beside those a blocking receive meets there too.
constexpr std::chrono::milliseconds standAsideFor{10};

}  // namespace

ConnectionReader::ConnectionReader(const ConnectionContext& context, std::shared_ptr<Socket> endpoint)
    : socket(std::move(endpoint)), engine(context, pool, chunksFor(context.slicesPayloads)) {
  if (!chunks) {
    staging.resize(FrameReader::stagingSize);
  }
  // This thread and the consumers' turns, one at a time, are the socket's only readers,
  // and they wait through SocketAccess: a busy TLS connection may decrypt ahead of them.
  SocketAccess::allowDecryptAhead(*socket);
}

bool ConnectionReader::waitOutPause() noexcept {
  // Paused: the socket is not read until consumers make room, so the peer's sends block.
  // Frames received whole are delivered even if shutdown ends the wait (a stopped budget
  // has room at once).
  PayloadBudget* const budget = engine.getBudget();
  for (;;) {
    try {
      (void)budget->waitForRoom(engine.roomNeeded());
    } catch (...) {  // NOLINT(bugprone-empty-catch): a lock the system refused: look again
    }
    switch (engine.handOverKept(*socket)) {
      case ConnectionEngine::Step::paused:
        continue;
      case ConnectionEngine::Step::ended:
        return false;
      default:
        return true;
    }
  }
}

void ConnectionReader::ringBell() noexcept {
  if (!bellRung) {
    bellRung = true;
    bell->ring();
  }
}

void ConnectionReader::clearBell() noexcept {
  if (bellRung) {
    bellRung = false;
    bell->clear();
  }
}

bool ConnectionReader::actOnWhatWasLeft(const std::atomic<bool>& running, ConnectionEngine::Ended& how) noexcept {
  clearBell();
  switch (std::exchange(left, Left::nothing)) {
    case Left::nothing:
      return true;
    case Left::stopped:
      if (waitOutPause()) {
        return true;
      }
      break;
    case Left::ended:
      break;
  }
  // Read once, after the receive failed: shutdown clears it before it closes the socket.
  how = engine.ended(*socket, !running.load());
  return false;
}

ConnectionReader::Stretch ConnectionReader::waitBesideConsumers(
    bool standAside, std::chrono::steady_clock::time_point deadline) noexcept {
  Stretch after = standAside ? Stretch::takeTurn : Stretch::watchAgain;
  if (standAside && sleepingConsumers.load() == 0) {
    after = standAsideOnce();
  } else if (SocketAccess::waitReadable(*socket, *bell, deadline)) {
    // Without the lock, so that consumers woken by the same bytes read them themselves:
    // this thread lets them go first (they are awake already, and the reply one of them
    // waits for is then theirs without a second wake-up), until one of them has taken a
    // turn or all have stopped waiting (those whose queue got an item meanwhile do not
    // read; those left waiting once another has read wait for bytes still to come). A
    // consumer whose turn leaves work for this thread rings the bell, which ends the wait
    // at once. A close ends the wait too, and the turn then ends.
    const std::uint64_t turnsBefore = consumerTurns.load(std::memory_order_acquire);
    while (socketWaiters.load(std::memory_order_acquire) != 0 &&
           consumerTurns.load(std::memory_order_acquire) == turnsBefore && !bell->waitFor(lookAgainAfter)) {
    }
    // A consumer read what woke this thread: from now on it leaves the socket to them.
    after = consumerTurns.load(std::memory_order_acquire) != turnsBefore ? Stretch::takeTurn : Stretch::watchAgain;
  }
  // A sleeper's ring, unlike a turn's, is not cleared under the lock: cleared here, or on a
  // later wake-up when it came after this look (the bell ends that wait at once).
  if (sleeperRang.exchange(false, std::memory_order_acquire)) {
    bell->clear();
  }
  return after;
}

void ConnectionReader::noteConsumerWaits() noexcept {
  const std::uint64_t waits = consumerWaits.load(std::memory_order_relaxed);
  turnsSinceWait = waits != seenWaits ? 0 : std::min(turnsSinceWait + 1, sharedTurns);
  seenWaits = waits;
  if (turnsSinceWait == 0 && !bell && mayShare) {
    // A socket the program made non-blocking keeps to the blocking receive, whose EAGAIN
    // ends the receiving as an I/O error, whether consumers wait or not.
    mayShare = !SocketAccess::isNonBlocking(*socket);
    if (mayShare) {
      try {
        bell = std::make_unique<Doorbell>();
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): no descriptor to spare: go on reading alone
      }
    }
  }
}

ConnectionEngine::Ended ConnectionReader::receive(const std::atomic<bool>& running) noexcept {
  // However it ends, no consumer's turn touches the manager after this.
  const CloseOnExit closeOnExit(*this);
  seenWaits = consumerWaits.load(std::memory_order_relaxed);
  bool standAside = false;  // consumers read the socket themselves: do not watch it
  for (;;) {
    std::unique_lock guard(turnLock);
    ConnectionEngine::Ended how;
    if (!actOnWhatWasLeft(running, how)) {
      return how;
    }
    if (hasTimedOut()) {
      return engine.ended(*socket, !running.load());
    }
    const bool shared = turnsSinceWait < sharedTurns && bell != nullptr && !largeFramesComing();
    if (shared) {
      const std::chrono::steady_clock::time_point deadline = engine.deadline();
      guard.unlock();
      const Stretch after = waitBesideConsumers(standAside, deadline);
      standAside = after != Stretch::watchAgain;
      guard.lock();
      if (!actOnWhatWasLeft(running, how)) {
        return how;
      }
      if (hasTimedOut()) {
        return engine.ended(*socket, !running.load());
      }
      if (after == Stretch::leaveTurn) {
        continue;  // the consumers waiting on the socket read whatever is there
      }
    } else {
      standAside = false;
    }
    // A blocking receive holds the lock while it waits: consumers then leave the reading
    // to this thread, as they do when it is busy. With a timeout, a receive that blocks
    // could outwait the deadline: the wait for bytes is bounded by it instead, and the turn
    // after it does not wait.
    bool waitForFirst = !shared;
    if (waitForFirst && engine.isTimed()) {
      if (!SocketAccess::waitReadable(*socket, engine.deadline()) && socket->isOpen()) {
        continue;  // the deadline or a signal: the clock is looked at again
      }
      waitForFirst = false;
    }
    const ConnectionEngine::Step step = turnOnce(std::numeric_limits<std::size_t>::max(), waitForFirst);
    noteConsumerWaits();
    if (step == ConnectionEngine::Step::ended || (step == ConnectionEngine::Step::paused && !waitOutPause())) {
      return engine.ended(*socket, !running.load());
    }
  }
}

ConnectionReader::Stretch ConnectionReader::standAsideOnce() noexcept {
  // Woken only by the bell (a consumer's turn left something here, or a consumer began to
  // sleep), the peer's end or a hang-up, or the end of the stretch; stays aside while
  // consumers keep taking turns. Published before sleepers are looked at again, so that a
  // consumer beginning to sleep either is seen here or sees this and rings.
  const std::uint64_t turnsBefore = consumerTurns.load(std::memory_order_acquire);
  standingAside.store(true);
  bool hungUp = false;
  if (sleepingConsumers.load() == 0) {
    hungUp = SocketAccess::waitForHangUp(*socket, *bell, std::chrono::steady_clock::now() + standAsideFor);
  }
  standingAside.store(false, std::memory_order_relaxed);
  // A hang-up is reported again at once on every wait: the turn that follows meets it.
  if (hungUp || consumerTurns.load(std::memory_order_acquire) == turnsBefore) {
    return Stretch::watchAgain;
  }
  // Bytes already there wake the consumers waiting on the socket at once, so while any
  // wait this thread need not take a turn (which a waking consumer would find taken);
  // what a consumer's turn left for it is acted on all the same.
  return socketWaiters.load(std::memory_order_acquire) != 0 ? Stretch::leaveTurn : Stretch::takeTurn;
}

bool ConnectionReader::awaitInput(const Doorbell& waitBell, std::chrono::steady_clock::time_point deadline) noexcept {
  beginSocketWait();
  return SocketAccess::waitReadable(*socket, waitBell, deadline);
}

bool ConnectionReader::tryTurn() noexcept {
  std::unique_lock guard(turnLock, std::try_to_lock);
  if (!guard.owns_lock() || closed || left != Left::nothing || !bell || largeFramesComing()) {
    return false;  // someone is reading, or the receiving thread has something to act on
  }
  // Counted when the turn is over, with the lock still held: the receiving thread, which
  // waits for this, then finds the socket read (and whatever the turn left for it).
  class CountTurn {
   public:
    explicit CountTurn(std::atomic<std::uint64_t>& turns) noexcept : turns(turns) {}
    CountTurn(const CountTurn&) = delete;
    CountTurn& operator=(const CountTurn&) = delete;
    ~CountTurn() { turns.fetch_add(1, std::memory_order_release); }

   private:
    std::atomic<std::uint64_t>& turns;
  } countTurn(consumerTurns);
  // A pause or an ending met here (a frame too short, memory running out included) is
  // left to the receiving thread, which reports it as if its own turn had met it.
  switch (turnOnce(consumerTurnBytes, false)) {
    case ConnectionEngine::Step::drained:
      if (largeFramesComing()) {
        ringBell();  // the receiving thread waits for the rest of it at once
      }
      return true;
    case ConnectionEngine::Step::yielded:
      ringBell();  // more is waiting: the receiving thread reads it at once
      return true;
    case ConnectionEngine::Step::paused:
      left = Left::stopped;
      break;
    case ConnectionEngine::Step::ended:
      left = Left::ended;
      break;
  }
  ringBell();
  return true;
}

}  // namespace quorvex::detail
