// Watcher: the receive loop.
#include "quorvex/watcher.hpp"

#include "quorvex/bufferpool.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framereader.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/payloadbudget.hpp"
#include "quorvex/queue.hpp"

namespace quorvex {

Watcher::Watcher(Manager& manager, std::shared_ptr<Socket> endpoint, std::uint32_t limit)
    : manager(manager),
      socket(std::move(endpoint)),
      frameLengthLimit(limit),
      router(manager),
      thread([this] { run(); }) {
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
  socket->close();
  if (manager.budget) {
    manager.budget->stop();  // a paused thread delivers the frame it holds and reads on
  }
}

void Watcher::run() {
  Thread::nameCurrent("quorvex-watcher");
  Ending how;
  try {
    how = receiveFrames();
  } catch (const FrameTooShortError& error) {
    socket->hangUp();
    manager.endReceiving(error.getEnding());
    throw;
  } catch (...) {
    // Only memory can run out on the way: a payload, an item, a queue's ring.
    how.kind = EndingKind::outOfMemory;
    how.error = std::make_error_code(std::errc::not_enough_memory);
    router.publishCounts();  // the batch is lost with the memory; what was handed over counts
    manager.endReceiving(router.endingWith(how));
    throw;
  }
  if (how.isProtocolViolation()) {
    socket->hangUp();  // the peer learns at once that this stream is over
  }
  manager.endReceiving(how);
  if (how.kind != EndingKind::shutDown) {
    throw QuorvexException(manager, "vundle socket error", how);
  }
}

Ending Watcher::receiveFrames() {
  // One receive takes in as many frames as the socket holds. There is no yield between
  // frames: the thread blocks in the receive when nothing is there, and the queues wake
  // their consumers themselves. Consecutive frames for one queue are handed over together,
  // and always before the thread waits on the socket again.
  FrameReader reader(*socket, frameLengthLimit);
  // Payloads are copied out of the staging buffer into pooled blocks: the consumers free
  // them on their own threads, which the heap handles far worse than the pool does.
  BufferPool payloads;
  detail::PayloadBudget* const budget = router.getBudget();
  FrameReader::Frame frame;
  while (reader.nextInPlace(frame)) {
    // Paused: the socket is not read until consumers make room, so the peer's sends
    // block. A frame received whole is delivered even if shutdown ends the wait.
    for (bool waited = false; router.route(frame.bytes, frame.buffer, payloads, waited) ==
                              detail::FrameRouter::Result::noRoom;
         waited = true) {
      router.letGo();
      (void)budget->waitForRoom(frame.bytes.size() - tagSize);
    }
    if (!frame.buffer.empty()) {
      frame.buffer = ByteBuffer();  // a large payload is now held by its item alone
    }
    if (router.batchIsFull() || !reader.hasStagedFrame()) {
      router.letGo();
    }
  }
  router.letGo();
  // Read once, after the receive failed: shutdown clears it before it closes the socket.
  return router.endingWith(running.load() ? detail::endingOf(reader.getFailure()) : Ending{});
}

}  // namespace quorvex
