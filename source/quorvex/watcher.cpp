// Watcher: the receive loop.
#include "quorvex/watcher.hpp"

#include "quorvex/encoding.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/queue.hpp"

namespace quorvex {

Watcher::Watcher(Manager& manager, std::shared_ptr<Socket> endpoint, std::uint32_t limit)
    : Thread([this] { run(); }), manager(manager), socket(std::move(endpoint)), frameLengthLimit(limit) {
  running.store(true);
  start();
}

Watcher::~Watcher() {
  shutdown();
  join(false);
}

void Watcher::shutdown() noexcept {
  // Cleared before the close, so the receive that the close makes fail sees it.
  running.store(false);
  socket->close();
}

void Watcher::run() {
  for (;;) {
    ByteBuffer receivedPayload;
    if (!receiveMessage(*socket, receivedPayload, frameLengthLimit)) {
      break;
    }
    const DataMessage message = DataMessage::decode(receivedPayload);
    if (const std::shared_ptr<Queue> queue = manager.getQueue(message.getTag())) {
      queue->enqueue(QueueItem(message.getData()));
    }
    Thread::yield();
  }
  if (running.load()) {
    throw QuorvexException(manager, "vundle socket error");
  }
}

}  // namespace quorvex
