// Watcher: the receive loop.
#include "quorvex/watcher.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include "quorvex/bufferpool.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framereader.hpp"
#include "quorvex/littleendian.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/payloadbudget.hpp"
#include "quorvex/queue.hpp"

namespace quorvex {

namespace {

// The receiving's ending as the frame reader saw it, while the watcher was still running.
Ending endingOf(FrameReader::Failure failure) {
  Ending how;
  switch (failure.reason) {
    case FrameReader::StopReason::endOfStream:
      how.kind = EndingKind::peerClosed;
      break;
    case FrameReader::StopReason::receiveFailed:
    case FrameReader::StopReason::none:
      how.error = std::error_code(failure.error, std::system_category());
      how.kind = failure.error == ECONNRESET ? EndingKind::connectionReset : EndingKind::ioError;
      break;
    case FrameReader::StopReason::emptyFrame:
      how.kind = EndingKind::emptyFrame;
      how.error = ProtocolError::emptyFrame;
      break;
    case FrameReader::StopReason::aboveLimit:
      how.kind = EndingKind::frameTooLong;
      how.error = ProtocolError::frameTooLong;
      break;
  }
  return how;
}

// The message DataMessage::decode gives for `size` bytes, which a too-short frame reports.
std::string shortFrameMessage(std::size_t size) {
  try {
    (void)DataMessage::decode(ByteBuffer(size));
  } catch (const std::out_of_range& error) {
    return error.what();
  }
  return "frame too short for its tag";
}

}  // namespace

Watcher::Watcher(Manager& manager, std::shared_ptr<Socket> endpoint, std::uint32_t limit)
    : manager(manager), socket(std::move(endpoint)), frameLengthLimit(limit), thread([this] { run(); }) {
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
    how.framesReceived = counts.framesReceived;
    how.bytesReceived = counts.bytesReceived;
    publishCounts();
    manager.endReceiving(how);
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
  constexpr std::size_t maxBatch = 256;
  FrameReader reader(*socket, frameLengthLimit);
  // Payloads are copied out of the staging buffer into pooled blocks: the consumers free
  // them on their own threads, which the heap handles far worse than the pool does.
  BufferPool payloads;
  detail::PayloadBudget* const budget = manager.budget.get();
  std::vector<QueueItem> batch;
  std::size_t batchBytes = 0;  // payload bytes in `batch`, not yet charged to the budget
  // The queue of the last frame's tag, as the registry held it at `routedVersion`; a
  // strong reference only between a lookup and the next hand-over point.
  std::shared_ptr<Queue> batchQueue;
  std::uint64_t routedTag = 0;
  std::uint64_t routedVersion = 0;
  bool routed = false;
  const auto handOver = [&] {
    if (!batch.empty()) {
      counts.droppedByCap += batch.size() - batchQueue->enqueue(std::span(batch));
      batch.clear();
      batchBytes = 0;
    }
  };
  // Before anything that can block: hand the batch over and let go of the queue, so that a
  // queue removed meanwhile is not kept alive (nor fed) by this thread.
  const auto letGo = [&] {
    handOver();
    if (batchQueue) {
      batchQueue.reset();
      routed = false;
    }
    publishCounts();
  };
  FrameReader::Frame frame;
  for (;;) {
    if (!reader.nextInPlace(frame)) {
      break;
    }
    if (frame.bytes.size() < tagSize) {
      letGo();  // what came before is delivered first
      Ending how{EndingKind::frameTooShort, ProtocolError::frameTooShort, counts.framesReceived, counts.bytesReceived};
      throw FrameTooShortError(shortFrameMessage(frame.bytes.size()), how);
    }
    const auto tag = loadLittleEndian<std::uint64_t>(frame.bytes.data());
    const std::size_t payloadSize = frame.bytes.size() - tagSize;
    bool deliver = true;
    for (bool waited = false;;) {
      // While the registry has not changed, the last lookup still holds without the lock.
      const std::uint64_t version = manager.registryVersion.load(std::memory_order_acquire);
      if (!routed || tag != routedTag || version != routedVersion) {
        handOver();
        batchQueue = manager.getQueue(tag);
        routedTag = tag;
        routedVersion = version;
        routed = true;
      }
      if (!batchQueue) {
        ++counts.droppedUnknownTag;
        deliver = false;
      } else if (budget != nullptr && !waited && !budget->fits(budget->used() + batchBytes, payloadSize)) {
        if (manager.budgetPolicy == BudgetPolicy::drop) {
          ++counts.droppedByBudget;
          deliver = false;
        } else {
          // Paused: the socket is not read until consumers make room, so the peer's sends
          // block. A frame received whole is delivered even if shutdown ends the wait.
          letGo();
          (void)budget->waitForRoom(payloadSize);
          waited = true;
          continue;  // the registry may have changed meanwhile
        }
      }
      break;
    }
    if (deliver) {
      // A staged payload is copied (its tag left behind); a large one keeps its buffer.
      if (frame.buffer.empty()) {
        batch.emplace_back(payloads.copyOf(frame.bytes.subspan(tagSize)));
      } else {
        batch.emplace_back(DataMessage::decode(frame.buffer).getData());
      }
      batchBytes += payloadSize;
    }
    if (!frame.buffer.empty()) {
      frame.buffer = ByteBuffer();  // a large payload is now held by its item alone
    }
    ++counts.framesReceived;
    counts.bytesReceived += frameHeaderSize + frame.bytes.size();
    if (batch.size() == maxBatch || !reader.hasStagedFrame()) {
      letGo();
    }
  }
  letGo();
  // Read once, after the receive failed: shutdown clears it before it closes the socket.
  Ending how = running.load() ? endingOf(reader.getFailure()) : Ending{};
  how.framesReceived = counts.framesReceived;
  how.bytesReceived = counts.bytesReceived;
  return how;
}

void Watcher::publishCounts() noexcept {
  // A sequence lock: odd while the values change, so a reader can tell a torn read. The
  // value stores are releases, so none can be seen before the odd sequence that precedes
  // it; the reader's acquiring loads keep its second look at the sequence after them.
  const std::uint64_t sequence = published.sequence.load(std::memory_order_relaxed);
  published.sequence.store(sequence + 1, std::memory_order_relaxed);
  published.framesReceived.store(counts.framesReceived, std::memory_order_release);
  published.bytesReceived.store(counts.bytesReceived, std::memory_order_release);
  published.droppedUnknownTag.store(counts.droppedUnknownTag, std::memory_order_release);
  published.droppedByCap.store(counts.droppedByCap, std::memory_order_release);
  published.droppedByBudget.store(counts.droppedByBudget, std::memory_order_release);
  published.sequence.store(sequence + 2, std::memory_order_release);
}

ManagerCounters Watcher::getCounters() const noexcept {
  for (;;) {
    const std::uint64_t before = published.sequence.load(std::memory_order_acquire);
    ManagerCounters snapshot;
    snapshot.framesReceived = published.framesReceived.load(std::memory_order_acquire);
    snapshot.bytesReceived = published.bytesReceived.load(std::memory_order_acquire);
    snapshot.droppedUnknownTag = published.droppedUnknownTag.load(std::memory_order_acquire);
    snapshot.droppedByCap = published.droppedByCap.load(std::memory_order_acquire);
    snapshot.droppedByBudget = published.droppedByBudget.load(std::memory_order_acquire);
    if ((before & 1) == 0 && published.sequence.load(std::memory_order_relaxed) == before) {
      return snapshot;
    }
  }
}

}  // namespace quorvex
