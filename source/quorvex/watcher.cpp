// Watcher: the receive loop.
#include "quorvex/watcher.hpp"

#include "quorvex/bufferpool.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framereader.hpp"
#include "quorvex/littleendian.hpp"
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

const std::shared_ptr<Queue>& Watcher::route(std::uint64_t tag) {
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
  nameCurrent("quorvex-watcher");
  FrameReader reader(*socket, frameLengthLimit);
  // Payloads are copied out of the staging buffer into pooled blocks: the consumers free
  // them on their own threads, which the heap handles far worse than the pool does.
  BufferPool payloads;
  std::vector<QueueItem> batch;
  std::shared_ptr<Queue> batchQueue;
  const auto handOver = [&] {
    if (!batch.empty()) {
      batchQueue->enqueue(std::span(batch));
      batch.clear();
    }
  };
  FrameReader::Frame frame;
  for (;;) {
    if (!reader.nextInPlace(frame)) {
      break;
    }
    if (frame.bytes.size() < tagSize) {
      handOver();  // what came before is delivered before decode throws
      (void)DataMessage::decode(ByteBuffer::copyOf(frame.bytes));
    }
    const std::shared_ptr<Queue>& queue = route(loadLittleEndian<std::uint64_t>(frame.bytes.data()));
    if (queue != batchQueue) {
      handOver();
      batchQueue = queue;
    }
    if (batchQueue) {
      // A staged payload is copied (its tag left behind); a large one keeps its buffer.
      if (frame.buffer.empty()) {
        batch.emplace_back(payloads.copyOf(frame.bytes.subspan(tagSize)));
      } else {
        batch.emplace_back(DataMessage::decode(frame.buffer).getData());
      }
    }
    if (!frame.buffer.empty()) {
      frame.buffer = ByteBuffer();  // a large payload is now held by its item alone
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
