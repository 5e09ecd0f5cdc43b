// Sender: sends tagged messages one call each, writing many at once on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/deadline.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

class Thread;

/// How a Sender buffers.
struct SenderOptions {
  /// The bytes of frames that may wait to be written; a send waits while more would.
  std::size_t bufferLimit = std::size_t{4} << 20;
  /// Payloads larger than this are written from their own buffer, never copied; smaller
  /// ones are copied into the frames waiting, which go out together.
  std::size_t copyLimit = std::size_t{64} << 10;
  /// How long the destructor waits for what is still waiting to be written before it
  /// gives up on it and hangs the connection up (a peer that does not read would otherwise
  /// hold the destructor for ever). Zero gives up at once; std::chrono::milliseconds::max()
  /// waits without a bound.
  std::chrono::milliseconds linger = std::chrono::seconds(5);
};

/// Sends messages on a connected socket for any number of threads: `send` puts the
/// message's frame behind the frames waiting and returns; a writer thread of the Sender's
/// own writes all that is waiting with as few system calls as the socket takes. So a
/// program that sends each message as it has it gets the throughput of batched writes.
/// A large payload sent while nothing waits and nothing is being written is written by
/// the sending thread itself before `send` returns: it would wait for the socket either
/// way, and so it saves handing the frame to the writer.
/// The bytes are exactly those `encodeForSend` gives; frames never interleave; the frames
/// of one thread go out in the order it sent them.
///
/// Endings: when a write fails (the peer reset the connection, the socket was closed),
/// the frames still waiting are not written, and every later `send` and `flush` throws
/// std::system_error with that failure: nothing is dropped silently.
///
/// Threads: every operation may be called from any thread at once. Do not also write to
/// the socket yourself while frames may be waiting, or your bytes could fall between them.
class Sender {
 public:
  /// Starts the writer thread for `socket`. Throws std::invalid_argument for a null
  /// socket, std::system_error when the thread cannot start.
  explicit Sender(std::shared_ptr<Socket> socket, const SenderOptions& options = {});

  /// Waits until everything sent has been written or the connection has failed, for at
  /// most SenderOptions::linger; then, if frames are still unwritten, hangs the connection
  /// up (Socket::hangUp: the peer sees the end, never part of a frame followed by more) and
  /// gives them up. Stops the writer. How many frames would be given up is
  /// getFramesWaiting(), which can be read before destruction (after flushFor, say).
  /// Never throws.
  ~Sender();

  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  Sender(Sender&&) = delete;
  Sender& operator=(Sender&&) = delete;

  /// Puts the frame of `message` behind those waiting, waiting while the buffer is full.
  /// A payload up to SenderOptions::copyLimit is copied at once; a larger one is written
  /// from the buffer itself, which the Sender keeps a reference to: do not change its
  /// bytes until `flush` has returned. When nothing waits or is being written, that large
  /// frame is written by this call. Throws std::system_error once the connection has
  /// failed (also when this call's own write fails), std::length_error for a payload
  /// above maxPayloadLength.
  void send(const DataMessage& message);

  /// As send, but gives up at `deadline` while the buffer is full: false, and nothing was
  /// queued. It always leaves the writing to the writer thread, so it never waits for the
  /// socket itself.
  [[nodiscard]] bool sendUntil(const DataMessage& message, std::chrono::steady_clock::time_point deadline);

  /// As sendUntil, with a timeout of any length.
  template <class Rep, class Period>
  [[nodiscard]] bool sendFor(const DataMessage& message, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(message, deadlineAfter(timeout));
  }

  /// Waits until every frame sent before this call has been written to the socket.
  /// Throws std::system_error when the connection failed before they all were.
  void flush();

  /// As flush, but gives up at `deadline`: false when some frames are still waiting.
  [[nodiscard]] bool flushUntil(std::chrono::steady_clock::time_point deadline);

  /// As flushUntil, with a timeout of any length.
  template <class Rep, class Period>
  [[nodiscard]] bool flushFor(std::chrono::duration<Rep, Period> timeout) {
    return flushUntil(deadlineAfter(timeout));
  }

  /// Frames handed to send (and queued) so far.
  [[nodiscard]] std::uint64_t getFramesSent() const;
  /// Frames written to the socket so far.
  [[nodiscard]] std::uint64_t getFramesWritten() const;
  /// Frames sent and not written yet (never to be, once the connection failed).
  [[nodiscard]] std::uint64_t getFramesWaiting() const;

 private:
  // A run of waiting bytes: a range of `bytes`, or a large payload of its own.
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    ByteBuffer payload;  // empty for a range of `bytes`
  };
  // Frames waiting to be written, in order.
  struct Batch {
    std::vector<std::int8_t> bytes;
    std::vector<Piece> pieces;
    std::size_t size = 0;  // bytes of every piece
    std::uint64_t frames = 0;
    void clear() noexcept;
  };

  void run();
  void append(const DataMessage& message);         // lock held, room checked
  void writeOwnFrame(const DataMessage& message);  // holding the turn to write, lock not held
  bool waitForRoom(std::unique_lock<std::mutex>& guard, std::size_t size,
                   std::chrono::steady_clock::time_point deadline);
  void throwIfFailed() const;  // lock held
  // Gives the turn to write back once `frames` were written, or the write failed. Lock held.
  void finishWriting(std::error_code error, std::uint64_t frames);

  const std::shared_ptr<Socket> socket;
  const SenderOptions options;
  mutable std::mutex lock;
  std::condition_variable room;              // a sender waiting for the buffer to drain
  std::condition_variable written;           // a flush waiting for frames to be written
  std::condition_variable work;              // the writer waiting for frames
  Batch waiting;                             // under lock
  std::uint64_t framesSent = 0;              // under lock
  std::uint64_t framesWritten = 0;           // under lock
  bool writerIdle = false;                   // under lock: the writer sleeps on `work`
  bool writing = false;                      // under lock: a batch, or one sender's own frame, is being written
  std::atomic<bool> writerWantsLock{false};  // the writer is taking the lock: senders let it go first
  bool stopping = false;                     // under lock
  std::error_code failure;                   // under lock: why a write failed
  std::unique_ptr<Thread> writer;            // last: joined before the rest goes
};

}  // namespace quorvex
