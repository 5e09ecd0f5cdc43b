// ServiceConnection: turns, pauses, endings and shutdown of a connection on a service thread.
#include "quorvex/receiving/serviceconnection.hpp"

#include <cerrno>
#include <utility>

#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/receiving/endingrecord.hpp"
#include "quorvex/receiving/serviceloop.hpp"

namespace quorvex::detail {

ServiceConnection::ServiceConnection(const ConnectionContext& context, std::shared_ptr<Socket> endpoint,
                                     ServiceLoop& loop, std::uint64_t id)
    : context(context),
      socket(std::move(endpoint)),
      loop(loop),
      id(id),
      descriptor(socket->getDescriptor()),
      chunks(context.slicesPayloads ? &loop.getChunks() : nullptr),
      assembler(context.frameLengthLimit),
      router(context),
      sink(router, loop.getPool(), chunks) {}

void ServiceConnection::start(const std::shared_ptr<ServiceConnection>& self) {
  std::scoped_lock guard(turnLock);
  hold = SocketHold::take(socket);
  if (!hold) {
    // Closed before receiving began: as a receive on a closed socket ends.
    endAsFailed(endingOf({FrameReader::StopReason::receiveFailed, EBADF}));
    return;
  }
  try {
    loop.add(self, descriptor);
  } catch (...) {
    hold.reset();
    state = State::detached;
    endingRecorded = true;  // the manager is not made: nothing is recorded
    throw;
  }
  state = State::watching;
}

void ServiceConnection::takeTurn() {
  std::scoped_lock guard(turnLock);
  if (state == State::watching) {
    turnAndSettle();
  }
}

void ServiceConnection::turnAndSettle() {
  FrameAssembler::Turn turn = FrameAssembler::Turn::drained;
  try {
    turn = chunks != nullptr ? assembler.turn(*socket, *chunks, ServiceLoop::turnBytes, sink)
                             : assembler.turn(*socket, loop.getStaging(), ServiceLoop::turnBytes, sink);
    router.letGo();  // handed over before the thread serves anyone else
  } catch (const FrameTooShortError& tooShort) {
    socket->hangUp();
    finish(tooShort.getEnding(), std::current_exception());
    return;
  } catch (...) {
    // Only memory can run out on the way: a payload, an item, a queue's ring.
    router.publishCounts();
    finish(router.endingWith({EndingKind::outOfMemory, std::make_error_code(std::errc::not_enough_memory)}),
           std::current_exception());
    return;
  }
  switch (turn) {
    case FrameAssembler::Turn::drained:
    case FrameAssembler::Turn::yielded:
      return;  // epoll reports it again when there is more
    case FrameAssembler::Turn::stopped:
      pause();
      return;
    case FrameAssembler::Turn::ended:
      break;
  }
  const Ending how = endingOf(assembler.getFailure());
  if (how.isProtocolViolation()) {
    socket->hangUp();  // the peer learns at once that this stream is over
  }
  endAsFailed(how);
}

void ServiceConnection::endAsFailed(const Ending& kind) noexcept {
  const Ending how = router.endingWith(kind);
  std::exception_ptr failure;
  try {
    failure = std::make_exception_ptr(QuorvexException(context.manager, "vundle socket error", how));
  } catch (...) {
    failure = std::current_exception();  // out of memory for the message
  }
  finish(how, std::move(failure));
}

void ServiceConnection::stopWatching() noexcept {
  if (state == State::watching) {
    loop.unwatch(descriptor);  // before the hold ends: the descriptor is still open
  }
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
  if (!router.getBudget()->callWhenRoom(sink.roomNeeded(), [owner, self] { owner->post(self); })) {
    loop.post(id);  // room came already: resume on the next round of the loop
  }
}

void ServiceConnection::resume() {
  std::scoped_lock guard(turnLock);
  if (state != State::paused) {
    return;
  }
  sink.skipBudgetOnce();  // the frame kept was received whole before the pause
  hold = SocketHold::take(socket);
  if (!hold) {
    // Closed behind the manager's back while paused: what was received whole is still
    // delivered, as the budget makes room for it, before the receiving ends as a receive
    // on a closed socket ends.
    bool delivered = true;
    try {
      delivered = assembler.handOverKept(sink);
      router.letGo();
    } catch (...) {
      router.publishCounts();  // out of memory: what could not be delivered is lost
    }
    if (!delivered) {
      awaitRoom();  // stays paused
      return;
    }
    endAsFailed(endingOf({FrameReader::StopReason::receiveFailed, EBADF}));
    return;
  }
  if (!loop.watch(descriptor, id)) {
    const int failure = errno;
    hold.reset();
    endAsFailed(endingOf({FrameReader::StopReason::receiveFailed, failure}));
    return;
  }
  state = State::watching;
  turnAndSettle();
}

void ServiceConnection::failLoop(int failure) noexcept {
  {
    std::scoped_lock guard(turnLock);
    if (state == State::watching || state == State::paused) {
      stopWatching();
      if (PayloadBudget* const budget = router.getBudget()) {
        budget->stop();  // forgets a resume the budget would post
      }
      deliverKeptRegardless();
      endAsFailed(endingOf({FrameReader::StopReason::receiveFailed, failure}));
    }
  }
  (void)loop.forget(id);
}

void ServiceConnection::deliverKeptRegardless() noexcept {
  BufferPool ownPool;
  sink.useStorage(ownPool, nullptr);
  sink.skipBudgetOnce();
  try {
    while (!assembler.handOverKept(sink)) {
      sink.skipBudgetOnce();
    }
    router.letGo();
  } catch (...) {
    router.publishCounts();  // out of memory: what could not be delivered is lost
  }
  // No turn runs any more; nothing points at ownPool.
  sink.useStorage(loop.getPool(), chunks);
}

void ServiceConnection::finish(const Ending& how, std::exception_ptr failure) noexcept {
  stopWatching();
  state = State::ended;
  error = std::move(failure);
  (void)loop.forget(id);  // the loop's caller holds a reference until the turn returns
  endingRecorded = true;
  context.ending.end(how);
}

void ServiceConnection::shutdown() noexcept {
  (void)loop.forget(id);  // no turn starts after this
  {
    std::scoped_lock guard(turnLock);  // and none is running once this is held
    if (state == State::watching || state == State::paused) {
      stopWatching();
      if (PayloadBudget* const budget = router.getBudget()) {
        budget->stop();  // forgets a resume the budget would post
      }
      // Frames kept from a pause were received whole: they are delivered, as a paused
      // watcher delivers the frame it holds.
      deliverKeptRegardless();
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
    context.ending.end(router.endingWith(Ending{}));  // ended by shutdown
  }
  if (rethrow && failure) {
    std::rethrow_exception(failure);
  }
  return failure;
}

}  // namespace quorvex::detail
