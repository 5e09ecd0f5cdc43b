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
    how.framesReceived = framesReceived;
    how.bytesReceived = bytesReceived;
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
      handOver();  // what came before is delivered first
      Ending how{EndingKind::frameTooShort, ProtocolError::frameTooShort, framesReceived, bytesReceived};
      throw FrameTooShortError(shortFrameMessage(frame.bytes.size()), how);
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
    ++framesReceived;
    bytesReceived += frameHeaderSize + frame.bytes.size();
    if (batch.size() == maxBatch || !reader.hasStagedFrame()) {
      handOver();
    }
  }
  handOver();
  // Read once, after the receive failed: shutdown clears it before it closes the socket.
  Ending how = running.load() ? endingOf(reader.getFailure()) : Ending{};
  how.framesReceived = framesReceived;
  how.bytesReceived = bytesReceived;
  return how;
}

}  // namespace quorvex
