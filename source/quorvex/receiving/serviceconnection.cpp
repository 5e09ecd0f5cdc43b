// ServiceConnection: turns, pauses, endings and shutdown of a connection on a service thread.
#include "quorvex/receiving/serviceconnection.hpp"

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/detail/system/sendtrail.hpp"
#include "quorvex/receiving/serviceloop.hpp"

namespace quorvex::detail {

namespace {

// Where a consumer's turn puts what it reads: the loop's staging and pool serve its other
// connections meanwhile, and a pool is made from by one thread at a time. One of each per
// consumer thread, made at its first turn.
struct ConsumerStorage {
  std::vector<std::int8_t> staging = std::vector<std::int8_t>(ServiceConnection::consumerTurnBytes);
  BufferPool pool;
};

ConsumerStorage& consumerStorage() {
  thread_local ConsumerStorage storage;
  return storage;
}

}  // namespace

ServiceConnection::ServiceConnection(const ConnectionContext& context, std::shared_ptr<Socket> endpoint,
                                     ServiceLoop& loop, std::uint64_t id)
    : socket(std::move(endpoint)),
      loop(loop),
      id(id),
      descriptor(socket->getDescriptor()),
      engine(context, loop.getPool(), context.slicesPayloads ? &loop.getChunks() : nullptr) {}

// By value: the standard declares request_stop non-const, whatever one library does.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void ServiceConnection::announce(std::stop_source stop) noexcept {
  if (stop.stop_possible()) {
    stop.request_stop();
  }
}

void ServiceConnection::start(const std::shared_ptr<ServiceConnection>& self) {
  std::unique_lock guard(turnLock);
  hold = SocketHold::take(*socket);
  if (!hold) {
    // Closed before receiving began: as a receive on a closed socket ends.
    finish(engine.failedWith(EBADF));
    std::stop_source stop = takeStop();
    guard.unlock();
    announce(std::move(stop));
    return;
  }
  try {
    loop.add(self, descriptor, engine.isTimed() ? engine.deadline() : ServiceLoop::Clock::time_point::min());
  } catch (...) {
    hold.reset();
    state = State::detached;
    endingRecorded = true;  // the manager is not made: nothing is recorded
    throw;
  }
  {
    std::scoped_lock watch(watchLock);
    inSet = true;  // for bytes: no consumer can wait on it before the manager has started
  }
  state = State::watching;
  if (SocketAccess::hasBufferedInput(*socket)) {
    // Bytes the TLS handshake read ahead, which epoll will never report: a first turn.
    loop.post(id);
  }
}

bool ServiceConnection::enterSet() noexcept {
  std::scoped_lock watch(watchLock);
  wantsRoom = false;
  interestStale = false;
  inSet = loop.watch(descriptor, id, interest());
  return inSet;
}

void ServiceConnection::leaveSet() noexcept {
  std::scoped_lock watch(watchLock);
  if (inSet) {
    loop.unwatch(descriptor);
    inSet = false;
  }
  aside.store(false);  // watched anew for bytes, when it is
}

bool ServiceConnection::watchForRoom(bool room) noexcept {
  std::scoped_lock watch(watchLock);
  if (wantsRoom == room && !interestStale) {
    return true;
  }
  wantsRoom = room;
  interestStale = false;
  return loop.watchFor(descriptor, id, interest());
}

void ServiceConnection::stepAside(bool waits) noexcept {
  if (!waits) {
    consumersWaiting.fetch_sub(1);
    return;  // the loop stays aside until a check finds that no consumer came back
  }
  consumersWaiting.fetch_add(1);
  consumerWaits.fetch_add(1);
  // Standing aside already: the common case, without the lock. Should a check end it just
  // now, this consumer still reads for itself, and the loop with it.
  if (aside.load()) {
    return;
  }
  std::scoped_lock watch(watchLock);
  if (aside.load() || !inSet || wantsRoom) {
    return;
  }
  // The check first: without it nothing would end standing aside. Either refused, the
  // loop goes on watching for bytes.
  if (loop.standAsideUntil(id, ServiceLoop::Clock::now() + asideStretch, true) &&
      loop.watchFor(descriptor, id, ServiceLoop::Interest::hangUp)) {
    aside.store(true);
    waitsSeen = consumerWaits.load();
  }
}

void ServiceConnection::stopStandingAside() noexcept {
  if (!aside.load()) {
    return;
  }
  aside.store(false);
  if (inSet && !wantsRoom && !loop.watchFor(descriptor, id, interest())) {
    // Bytes must not go unwatched: the loop's next turn tries again, and ends the
    // receiving if epoll refuses it then.
    interestStale = true;
    loop.post(id);
  }
}

void ServiceConnection::consumerSleeps() noexcept {
  // Asleep, this consumer reads nothing: the loop must. Under the lock, so that standing
  // aside cannot begin unseen meanwhile (a sleeper is on its slow path anyway).
  std::scoped_lock watch(watchLock);
  stopStandingAside();
}

void ServiceConnection::checkAside(ServiceLoop::Clock::time_point now) noexcept {
  std::scoped_lock watch(watchLock);
  if (!aside.load()) {
    return;
  }
  const std::uint64_t waits = consumerWaits.load();
  if (consumersWaiting.load() == 0 && waits == waitsSeen) {
    stopStandingAside();  // no consumer came back during the stretch
    return;
  }
  waitsSeen = waits;
  if (!loop.standAsideUntil(id, now + asideStretch, false)) {
    stopStandingAside();
  }
}

void ServiceConnection::serveTurn() {
  std::stop_source stop(std::nostopstate);
  {
    // A consumer reading meanwhile reads what epoll reported; whatever it leaves is
    // reported again on the loop's next round (or posted), so the loop does not wait.
    std::unique_lock guard(turnLock, std::try_to_lock);
    if (!guard.owns_lock()) {
      return;
    }
    if (state == State::watching) {
      turnAndSettle();
    }
    stop = takeStop();
  }
  announce(std::move(stop));
}

bool ServiceConnection::awaitsAnswer() const noexcept { return SendTrail::sentLastOn(socket.get()); }

bool ServiceConnection::tryTurn() noexcept {
  std::unique_lock guard(turnLock, std::try_to_lock);
  if (!guard.owns_lock() || state != State::watching || wantsRoom || left != Left::nothing ||
      engine.getChunks() != nullptr || engine.largeFramesComing()) {
    return false;  // the loop is reading it, or has something of its own to do
  }
  ConsumerStorage* storage = nullptr;
  try {
    storage = &consumerStorage();
  } catch (const std::bad_alloc&) {
    return false;  // no memory for this thread's storage: the loop reads
  }
  const ConnectionEngine::Step step =
      engine.turnWithOwnStorage(*socket, storage->staging, storage->pool, consumerTurnBytes);
  const bool readOn = step == ConnectionEngine::Step::drained || step == ConnectionEngine::Step::yielded;
  if (readOn && engine.isTimed()) {
    loop.setDeadline(id, engine.deadline(), true);  // a frame begun may be due sooner
  }
  switch (step) {
    case ConnectionEngine::Step::drained:
      if (SocketAccess::readAwaitsRoom(*socket) || engine.largeFramesComing() ||
          SocketAccess::hasBufferedInput(*socket)) {
        // The loop waits for room, reads the rest of the large frame, or meets the end the
        // session found behind the bytes just read.
        loop.post(id);
      }
      break;
    case ConnectionEngine::Step::yielded:
      loop.post(id);  // more is waiting, in the socket or inside it: the loop reads it
      break;
    case ConnectionEngine::Step::paused:
      left = Left::paused;
      loop.post(id);
      break;
    case ConnectionEngine::Step::ended:
      left = Left::ended;  // recorded on the loop's thread, where stop callbacks run
      loop.post(id);
      break;
  }
  return true;
}

void ServiceConnection::turnAndSettle() {
  switch (std::exchange(left, Left::nothing)) {
    case Left::nothing:
      break;
    case Left::paused:
      pause();
      return;
    case Left::ended:
      finish(engine.ended(*socket, false));
      return;
  }
  // The room a TLS read waited for has come, or a consumer's change of what is watched was
  // refused: bytes (or the peer's end, while consumers read) are what it waits for again.
  if (!watchForRoom(false)) {
    finish(engine.failedWith(errno));
    return;
  }
  // Into the loop's receive chunks when payloads are sliced, else its staging buffer.
  ReceiveChunks* const chunks = engine.getChunks();
  const ConnectionEngine::Step step = chunks != nullptr
                                          ? engine.turn(*socket, *chunks, ServiceLoop::turnBytes, false)
                                          : engine.turn(*socket, loop.getStaging(), ServiceLoop::turnBytes, false);
  switch (step) {
    case ConnectionEngine::Step::drained:
    case ConnectionEngine::Step::yielded:
      if (engine.isTimed()) {
        loop.setDeadline(id, engine.deadline(), true);  // a frame begun may be due sooner
      }
      if (step == ConnectionEngine::Step::drained && SocketAccess::readAwaitsRoom(*socket)) {
        // A TLS read owes the peer a reply (a key update) that the socket has no room for:
        // until there is room, reading on would find the same, so the loop waits for room.
        if (!watchForRoom(true)) {
          finish(engine.failedWith(errno));
          return;
        }
      } else if (SocketAccess::hasBufferedInput(*socket) || (step == ConnectionEngine::Step::yielded && isAside())) {
        // What epoll does not report: decrypted bytes inside the socket, or the end the
        // session found behind the bytes just read; or any bytes while consumers read for
        // it. Another turn after the others.
        loop.post(id);
      }
      return;  // epoll reports it again when there is more
    case ConnectionEngine::Step::paused:
      pause();
      return;
    case ConnectionEngine::Step::ended:
      finish(engine.ended(*socket, false));
      return;
  }
}

void ServiceConnection::stopWatching() noexcept {
  leaveSet();  // before the hold ends: the descriptor is still open
  hold.reset();
}

void ServiceConnection::pause() {
  // Out of the epoll set: the socket is not read, so the peer's sends block, and the
  // loop's other connections go on. The release that makes room posts the resume.
  stopWatching();
  state = State::paused;
  awaitRoom();
}

void ServiceConnection::awaitRoom() {
  ServiceLoop* const owner = &loop;
  const std::uint64_t self = id;
  if (!engine.getBudget()->callWhenRoom(engine.roomNeeded(), [owner, self] { owner->post(self); })) {
    loop.post(id);  // room came already: resume on the next round of the loop
  }
}

void ServiceConnection::resume() {
  underTurnLock([this] {
    if (state == State::watching) {
      turnAndSettle();  // posted for bytes left inside the socket, not for a pause
    } else {
      resumePaused();
    }
  });
}

void ServiceConnection::resumePaused() {
  if (state != State::paused) {
    return;
  }
  // What was received whole is delivered first, as the budget makes room for it, also when
  // the socket was closed behind the manager's back meanwhile.
  switch (engine.handOverKept(*socket)) {
    case ConnectionEngine::Step::paused:
      awaitRoom();  // stays paused
      return;
    case ConnectionEngine::Step::ended:
      finish(engine.ended(*socket, false));
      return;
    default:
      break;
  }
  hold = SocketHold::take(*socket);
  if (!hold) {
    finish(engine.failedWith(EBADF));  // as a receive on a closed socket ends
    return;
  }
  if (!enterSet()) {
    const int failure = errno;
    hold.reset();
    finish(engine.failedWith(failure));
    return;
  }
  state = State::watching;
  if (engine.isTimed()) {
    loop.setDeadline(id, engine.deadline(), false);  // the clock starts again after the pause
  }
  turnAndSettle();
}

void ServiceConnection::checkClock(ServiceLoop::Clock::time_point now) noexcept {
  underTurnLock([this, now] {
    if (state != State::watching) {
      return;  // paused: the resume sets the next deadline
    }
    if (engine.expiredAt(now)) {
      finish(engine.ended(*socket, false));
    } else {
      loop.setDeadline(id, engine.deadline(), false);
    }
  });
}

void ServiceConnection::detach() noexcept {
  stopWatching();
  if (PayloadBudget* const budget = engine.getBudget()) {
    budget->stop();  // forgets a resume the budget would post
  }
  // Frames kept from a pause were received whole: they are delivered, as a paused watcher
  // delivers the frames it holds.
  BufferPool ownPool;
  engine.handOverAllKept(ownPool);
}

void ServiceConnection::failLoop(int failure) noexcept {
  underTurnLock([this, failure] {
    if (state == State::watching || state == State::paused) {
      detach();
      finish(engine.failedWith(failure));
    }
  });
  (void)loop.forget(id);
}

void ServiceConnection::finish(ConnectionEngine::Ended ended) noexcept {
  stopWatching();
  state = State::ended;
  error = std::move(ended.failure);
  (void)loop.forget(id);  // the loop's caller holds a reference until the turn returns
  endingRecorded = true;
  loop.countEnding(ended.how.kind);
  pendingStop = engine.record(ended.how);  // requested once the turn lock is let go
}

void ServiceConnection::shutdown() noexcept {
  (void)loop.forget(id);  // no turn starts after this
  {
    std::scoped_lock guard(turnLock);  // and none is running once this is held
    if (state == State::watching || state == State::paused) {
      detach();
      state = State::detached;
    }
  }
  socket->close();
}

std::exception_ptr ServiceConnection::join(bool rethrow) {
  bool record = false;
  std::exception_ptr failure;
  {
    std::scoped_lock guard(turnLock);
    record = !std::exchange(endingRecorded, true);
    failure = error;
  }
  if (record) {
    loop.countEnding(EndingKind::shutDown);
    engine.end(engine.shutDown());  // ended by shutdown
  }
  if (rethrow && failure) {
    std::rethrow_exception(failure);
  }
  return failure;
}

}  // namespace quorvex::detail
