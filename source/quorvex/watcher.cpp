// Watcher: the receive loop.
#include "quorvex/watcher.hpp"

#include "quorvex/encoding.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framereader.hpp"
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

std::shared_ptr<Queue> Watcher::route(std::uint64_t tag) {
  const std::uint64_t version = manager.registryVersion.load(std::memory_order_acquire);
  if (!routed || tag != routedTag || version != routedVersion) {
    // A change after `version` was read makes the next call look up again.
    routedQueue = manager.getQueue(tag);
    routedTag = tag;
    routedVersion = version;
    routed = true;
  }
  return routedQueue;
}

void Watcher::run() {
  // One receive takes in as many frames as the socket holds. There is no yield between
  // frames: the thread blocks in the receive when nothing is there, and the queues wake
  // their consumers themselves. Consecutive frames for one queue are handed over together,
  // and always before the thread waits on the socket again.
  constexpr std::size_t maxBatch = 256;
  FrameReader reader(*socket, frameLengthLimit);
  std::vector<QueueItem> batch;
  std::shared_ptr<Queue> batchQueue;
  const auto handOver = [&] {
    if (!batch.empty()) {
      batchQueue->enqueue(std::span(batch));
      batch.clear();
    }
  };
  for (;;) {
    ByteBuffer receivedPayload;
    if (!reader.next(receivedPayload)) {
      break;
    }
    if (receivedPayload.size() < tagSize) {
      handOver();  // what came before is delivered before decode throws
    }
    const DataMessage message = DataMessage::decode(receivedPayload);
    std::shared_ptr<Queue> queue = route(message.getTag());
    if (queue != batchQueue) {
      handOver();
      batchQueue = std::move(queue);
    }
    if (batchQueue) {
      batch.emplace_back(message.getData());
    }
    if (batch.size() == maxBatch || !reader.hasStagedFrame()) {
      handOver();
    }
  }
  handOver();
  if (running.load()) {
    throw QuorvexException(manager, "vundle socket error");
  }
}

}  // namespace quorvex
