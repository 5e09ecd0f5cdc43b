// FrameReader: reads many frames per receive from a stream socket.
// Internal: not installed (see README.md here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

// Reads frames through a staging buffer: one receive takes in as many frames as the
// socket holds, and `next` hands them out one at a time. The results are exactly those
// that successive receiveMessage calls would give on the same stream: the same payloads,
// false in the same places (end of stream or a failure before a frame is complete, an
// empty frame, a length above the limit), and the same bytes consumed by each call.
//
// Each payload is a buffer of its own, of exactly its size: a small one is copied once
// out of the staging buffer, so a payload kept for long pins no staging memory; a large
// one is received straight into its own buffer, with only the bytes already staged
// copied. Memory committed for a large frame grows with the bytes that arrive.
//
// Not thread-safe: one reader per socket, used by one thread. The socket must outlive it.
class FrameReader {
 public:
  // Reads `socket`; frames announcing more than `lengthLimit` bytes are refused.
  explicit FrameReader(Socket& socket, std::uint32_t lengthLimit = maxFrameLength);

  // Like receiveMessage: true with the next frame's payload in `payload`; false
  // otherwise, leaving `payload` untouched. Blocks only when no whole frame is staged.
  // Throws std::bad_alloc when a payload buffer cannot be had.
  [[nodiscard]] bool next(ByteBuffer& payload);

  // One frame's payload from nextInPlace.
  struct Frame {
    // The payload's bytes. When `buffer` is empty they lie in the reader's staging
    // buffer and stay valid only until the next call on the reader; otherwise they are
    // the bytes of `buffer`.
    std::span<const std::int8_t> bytes;
    // A payload too large to stage, received into a buffer of its own; otherwise empty.
    ByteBuffer buffer;
  };

  // Like next, with the same results and the same bytes consumed, but a staged payload
  // is not copied: `frame.bytes` shows it where it lies, for a caller that copies what
  // it keeps itself. A payload is never empty, so `frame.bytes` never is after true.
  [[nodiscard]] bool nextInPlace(Frame& frame);

  // True when the next call to `next` will not have to wait for the socket: a whole
  // frame (or a header that `next` refuses without reading on) is already staged.
  [[nodiscard]] bool hasStagedFrame() const noexcept;

  // Why `next` or `nextInPlace` last returned false.
  enum class StopReason : std::uint8_t {
    none,           // it has not returned false
    endOfStream,    // the peer closed the connection (also inside a frame)
    receiveFailed,  // a receive failed; `error` holds its errno
    emptyFrame,     // a frame announced length 0
    aboveLimit,     // a frame announced more than the length limit
  };
  struct Failure {
    StopReason reason = StopReason::none;
    int error = 0;
  };
  [[nodiscard]] Failure getFailure() const noexcept { return failure; }

  // The staging buffer's size: payloads up to about this size are staged and copied.
  static constexpr std::size_t stagingSize = std::size_t{64} * 1024;

 private:
  // Receives `needed` more bytes behind what is staged (and, with `more`, whatever else
  // is already there); false when the connection ends or fails first, after dropping the
  // bytes staged, as receiveMessage would have consumed them.
  bool fill(std::size_t needed, bool more);
  // Receives a payload too large to stage straight into its own buffer.
  bool receiveLarge(std::uint32_t length, Frame& frame);
  std::size_t staged() const noexcept { return end - begin; }

  Socket& socket;
  const std::uint32_t lengthLimit;
  std::vector<std::int8_t> staging;
  std::size_t begin = 0;
  std::size_t end = 0;
  // The last frame was too large to stage: read the next header alone, so that a stream
  // of large frames is received straight into their buffers with nothing staged first.
  bool largeFrames = false;
  Failure failure;
};

}  // namespace quorvex
