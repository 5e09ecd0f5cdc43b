// Watcher: the receive loop.
#include "quorvex/watcher.hpp"

#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/receiving/endingrecord.hpp"

namespace quorvex {

Watcher::Watcher(const detail::ConnectionContext& context, std::shared_ptr<detail::ConnectionReader> connection)
    : context(context), reader(std::move(connection)), thread([this] { run(); }) {
  running.store(true);
  thread.start();
}

Watcher::~Watcher() {
  shutdown();
  (void)thread.join(false);
}

void Watcher::shutdown() noexcept {
  // Cleared before the close, so the receive that the close makes fail sees it.
  running.store(false);
  reader->getSocket()->close();
  if (context.budget != nullptr) {
    context.budget->stop();  // a paused thread delivers the frames it holds and reads on
  }
}

void Watcher::run() {
  Thread::nameCurrent("quorvex-watcher");
  const std::shared_ptr<Socket>& socket = reader->getSocket();
  Ending how;
  try {
    // There is no yield between frames: the thread blocks in the receive when nothing is
    // there, and the queues wake their consumers themselves.
    how = reader->receive(running);
  } catch (const FrameTooShortError& error) {
    socket->hangUp();
    context.ending.end(error.getEnding());
    throw;
  } catch (...) {
    // Only memory can run out on the way: a payload, an item, a queue's ring.
    how.kind = EndingKind::outOfMemory;
    how.error = std::make_error_code(std::errc::not_enough_memory);
    reader->publishCounts();  // the batch is lost with the memory; what was handed over counts
    context.ending.end(reader->endingWith(how));
    throw;
  }
  if (how.isProtocolViolation()) {
    socket->hangUp();  // the peer learns at once that this stream is over
  }
  context.ending.end(how);
  if (how.kind != EndingKind::shutDown) {
    throw QuorvexException(context.manager, "vundle socket error", how);
  }
}

}  // namespace quorvex
