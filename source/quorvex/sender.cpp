// Sender: frames appended under a lock, written in batches by the writer thread (a large one
// sent while nothing waits, by the sending call itself).
#include "quorvex/sender.hpp"

#include <array>
#include <new>
#include <stdexcept>
#include <string>

#include "quorvex/detail/memory/appendroom.hpp"
#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/detail/system/brieflock.hpp"
#include "quorvex/detail/system/sendtrail.hpp"
#include "quorvex/detail/system/thread.hpp"

namespace quorvex {

using detail::cpuRelax;
using detail::lockBriefly;
using detail::reserveForAppend;

void Sender::Batch::clear() noexcept {
  bytes.clear();
  pieces.clear();
  size = 0;
  frames = 0;
}

Sender::Sender(std::shared_ptr<Socket> endpoint, const SenderOptions& senderOptions)
    : socket(std::move(endpoint)), options(senderOptions) {
  if (!socket) {
    throw std::invalid_argument("a Sender needs a socket, not null");
  }
  writer = std::make_unique<Thread>([this] { run(); });
  writer->start();
}

Sender::~Sender() {
  {
    std::scoped_lock guard(lock);
    stopping = true;
  }
  work.notify_one();  // the writer writes what is waiting, then stops
  bool givenUp = false;
  {
    std::unique_lock guard(lock);
    const auto done = [&] { return framesWritten >= framesSent || failure; };
    if (options.linger == std::chrono::milliseconds::max()) {
      written.wait(guard, done);
    } else {
      givenUp = !written.wait_until(guard, deadlineAfter(options.linger), done);
    }
  }
  if (givenUp) {
    // Ends a write blocked on a peer that does not read; the peer sees the end of the
    // stream, so whatever part of a frame went out is never followed by another's bytes.
    socket->hangUp();
  }
  (void)writer->join(false);
}

void Sender::throwIfFailed() const {
  if (failure) {
    throw std::system_error(failure, "cannot send: the connection failed");
  }
}

bool Sender::waitForRoom(std::unique_lock<std::mutex>& guard, std::size_t size,
                         std::chrono::steady_clock::time_point deadline) {
  // A frame larger than the whole buffer goes once nothing else waits.
  const auto fits = [&] { return failure || waiting.size == 0 || waiting.size + size <= options.bufferLimit; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    room.wait(guard, fits);
    return true;
  }
  return room.wait_until(guard, deadline, fits);
}

void Sender::append(const DataMessage& message) {
  const ByteBuffer& payload = message.getData();
  std::int8_t header[frameHeaderSize + tagSize];
  storeLittleEndian(header, static_cast<std::uint32_t>(tagSize + payload.size()));
  storeLittleEndian(header + frameHeaderSize, message.getTag());
  // The header (and a small payload) extend the last range of bytes, or start one.
  const auto extend = [&](std::span<const std::int8_t> bytes) {
    if (waiting.pieces.empty() || !waiting.pieces.back().payload.empty()) {
      waiting.pieces.push_back({waiting.bytes.size(), waiting.bytes.size(), ByteBuffer()});
    }
    waiting.bytes.insert(waiting.bytes.end(), bytes.begin(), bytes.end());
    waiting.pieces.back().end = waiting.bytes.size();
  };
  // Room first, so that nothing below can throw and leave half a frame waiting.
  const bool ownBuffer = payload.size() > options.copyLimit;
  reserveForAppend(waiting.bytes, waiting.bytes.size() + sizeof(header) + (ownBuffer ? 0 : payload.size()));
  reserveForAppend(waiting.pieces, waiting.pieces.size() + 3);
  extend(header);
  if (ownBuffer) {
    waiting.pieces.push_back({0, payload.size(), payload});  // written from its own buffer
  } else if (!payload.empty()) {
    extend(payload.span());
  }
  waiting.size += sizeof(header) + payload.size();
  ++waiting.frames;
  ++framesSent;
}

bool Sender::sendUntil(const DataMessage& message, std::chrono::steady_clock::time_point deadline) {
  if (message.getData().size() > maxPayloadLength) {
    throw std::length_error("payload of " + std::to_string(message.getData().size()) +
                            " bytes is too large for one frame");
  }
  detail::SendTrail::noteSent(socket.get());
  const std::size_t size = frameHeaderSize + tagSize + message.getData().size();
  const bool mayWriteItself =
      deadline == std::chrono::steady_clock::time_point::max() && message.getData().size() > options.copyLimit;
  bool wake = false;
  {
    // The lock is held for moments, so it is taken with a brief spin (a thread asleep for
    // it costs a wake-up system call). A sender sending again and again would take it back
    // at once each time and leave the writer no gap: the writer says when it wants the
    // lock, and senders let it go first.
    std::unique_lock guard(lock, std::defer_lock);
    for (int round = 0; round < 256 && writerWantsLock.load(std::memory_order_relaxed); ++round) {
      cpuRelax();
    }
    lockBriefly(guard);
    throwIfFailed();
    if (mayWriteItself && !writing && waiting.frames == 0) {
      // Nothing is ahead of this frame: take the turn to write and write it here.
      writing = true;
      ++framesSent;
      guard.unlock();
      writeOwnFrame(message);
      return true;
    }
    if (!waitForRoom(guard, size, deadline)) {
      return false;
    }
    throwIfFailed();
    append(message);
    wake = writerIdle && !writing;
  }
  if (wake) {
    work.notify_one();
  }
  return true;
}

void Sender::writeOwnFrame(const DataMessage& message) {
  std::int8_t header[frameHeaderSize + tagSize];
  storeLittleEndian(header, static_cast<std::uint32_t>(tagSize + message.getData().size()));
  storeLittleEndian(header + frameHeaderSize, message.getTag());
  const std::array<std::span<const std::int8_t>, 2> pieces = {std::span<const std::int8_t>(header),
                                                              message.getData().span()};
  std::error_code error;
  try {
    socket->sendGathered(pieces);
  } catch (const std::system_error& failed) {
    error = failed.code();
  }
  bool wake = false;
  {
    std::unique_lock guard(lock, std::defer_lock);
    lockBriefly(guard);
    finishWriting(error, 1);
    throwIfFailed();
    wake = writerIdle && waiting.frames != 0;  // frames sent meanwhile waited for the turn
  }
  if (wake) {
    work.notify_one();
  }
}

void Sender::send(const DataMessage& message) {
  (void)sendUntil(message, std::chrono::steady_clock::time_point::max());
}

bool Sender::flushUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock);
  const std::uint64_t target = framesSent;
  const auto done = [&] { return framesWritten >= target || failure; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    written.wait(guard, done);
  } else if (!written.wait_until(guard, deadline, done)) {
    return false;
  }
  if (framesWritten < target) {
    throwIfFailed();
  }
  return true;
}

void Sender::flush() { (void)flushUntil(std::chrono::steady_clock::time_point::max()); }

std::uint64_t Sender::getFramesSent() const {
  std::scoped_lock guard(lock);
  return framesSent;
}

std::uint64_t Sender::getFramesWritten() const {
  std::scoped_lock guard(lock);
  return framesWritten;
}

std::uint64_t Sender::getFramesWaiting() const {
  std::scoped_lock guard(lock);
  return framesSent - framesWritten;
}

void Sender::run() {
  Thread::nameCurrent("quorvex-sender");
  // Two batches swap roles: senders fill one while this thread writes the other, so
  // neither waits for the other's work and the buffers keep their capacity.
  Batch batch;
  std::vector<std::span<const std::int8_t>> pieces;
  std::unique_lock guard(lock);
  for (;;) {
    writerIdle = true;
    // A sender writing its own frame holds the turn; frames sent meanwhile wait for it.
    work.wait(guard, [&] { return failure || (!writing && (waiting.frames != 0 || stopping)); });
    writerIdle = false;
    if (failure || waiting.frames == 0) {
      return;  // stopping with nothing left, or nothing more can be written
    }
    writing = true;
    std::swap(batch, waiting);
    guard.unlock();
    room.notify_all();  // the buffer is empty again
    std::error_code error;
    try {
      pieces.clear();
      for (const Piece& piece : batch.pieces) {
        pieces.push_back(piece.payload.empty()
                             ? std::span<const std::int8_t>(batch.bytes).subspan(piece.begin, piece.end - piece.begin)
                             : std::span<const std::int8_t>(piece.payload.span()));
      }
      socket->sendGathered(pieces);
    } catch (const std::system_error& failed) {
      error = failed.code();
    } catch (const std::bad_alloc&) {
      error = std::make_error_code(std::errc::not_enough_memory);
    }
    const std::uint64_t frames = batch.frames;
    batch.clear();
    writerWantsLock.store(true, std::memory_order_relaxed);
    lockBriefly(guard);
    writerWantsLock.store(false, std::memory_order_relaxed);
    finishWriting(error, frames);
  }
}

void Sender::finishWriting(std::error_code error, std::uint64_t frames) {
  writing = false;
  if (error) {
    failure = error;
    waiting.clear();  // never written: later sends and flushes report the failure
    room.notify_all();
  } else {
    framesWritten += frames;
  }
  written.notify_all();
}

}  // namespace quorvex
