// Frame codec: a 4-byte little-endian payload length, then the payload.
///
/// Offset 0, 4 bytes: payload length n, unsigned, little-endian (not network order).
/// Offset 4, n bytes: the payload, unchanged. Frames follow each other with nothing between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

/// The largest payload one frame can announce.
inline constexpr std::uint32_t maxFrameLength = 0xFFFFFFFFu;

/// The size of a frame header.
inline constexpr std::size_t frameHeaderSize = 4;

/// The frame of `message`: a new buffer of 4 + n bytes that shares nothing with it.
/// Throws std::length_error, writing nothing, when `message` holds more than
/// maxFrameLength bytes (its size would not fit the header).
[[nodiscard]] ByteBuffer encodeVundle(const ByteBuffer& message);

/// Reads exactly one frame from `originator` and returns true with its payload in
/// `receiveMessage`, a new buffer of exactly the announced size.
///
/// Returns false when the connection ends or fails before the frame is complete (also
/// partway through a header or payload), when the socket is closed or non-blocking with
/// no data ready, for an empty frame (length 0; its header is consumed and the stream
/// stands at the next frame), and for an announced length above `lengthLimit` (the
/// header is consumed and nothing is allocated for the payload; the stream is then out
/// of step, so stop reading it). `receiveMessage` is written only when the result is true.
///
/// Receives interrupted by a signal are retried, and receives cut short resume, so a
/// payload is never handed out incomplete. Memory committed for a large frame grows
/// with the bytes that actually arrive. Throws std::bad_alloc when the payload buffer
/// cannot be had, leaving `receiveMessage` untouched.
///
/// Blocks until the frame has arrived or the connection ends; no time-out. Call from
/// one thread at a time per socket.
[[nodiscard]] bool receiveMessage(Socket& originator, ByteBuffer& receiveMessage,
                                  std::uint32_t lengthLimit = maxFrameLength);

}  // namespace quorvex
