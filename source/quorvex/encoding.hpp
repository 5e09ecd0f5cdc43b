// Tagged messages: an 8-byte little-endian tag followed by the payload, and their frames.
///
/// Offset 0, 8 bytes: tag, unsigned, little-endian.   Offset 8, n bytes: payload.
/// Framed for the wire (encodeForSend) that is 12 + n bytes: the frame length 8 + n,
/// the tag, the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/framecodec.hpp"

namespace quorvex {

/// The size of the tag in front of every message's payload.
inline constexpr std::size_t tagSize = 8;

/// The largest payload one framed message can carry.
inline constexpr std::size_t maxPayloadLength = maxFrameLength - tagSize;

/// One tagged message. Immutable; holds its payload by reference, never copies it.
/// Safe to share between threads once built.
class DataMessage {
 public:
  /// Holds `messageTag` and `payload`; the payload is kept as given (the same storage),
  /// not copied.
  DataMessage(std::uint64_t messageTag, ByteBuffer payload) noexcept : tag(messageTag), data(std::move(payload)) {}

  /// The message in the tagged layout, in a new buffer of 8 + n bytes that shares
  /// nothing with the message. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] ByteBuffer encode() const;

  /// Splits `bytes` (a frame's payload) into tag and payload. The payload is a view of
  /// `bytes` from offset 8 on, not a copy; every tag value is accepted. Throws
  /// std::out_of_range, before reading a byte, when `bytes` holds fewer than 8 bytes.
  [[nodiscard]] static DataMessage decode(const ByteBuffer& bytes);

  /// The tag: which queue the message is for.
  [[nodiscard]] std::uint64_t getTag() const noexcept { return tag; }

  /// The very buffer the message holds.
  [[nodiscard]] const ByteBuffer& getData() const noexcept { return data; }

 private:
  std::uint64_t tag;
  ByteBuffer data;
};

/// One frame carrying `message`, ready to write to the socket: 12 + n bytes, with the
/// frame length field 8 + n. The payload is copied once, straight into the frame.
/// Throws std::length_error when the payload exceeds maxPayloadLength.
[[nodiscard]] ByteBuffer encodeForSend(const DataMessage& message);

/// The frames of `messages` back to back in one buffer, in order: the same bytes as
/// encodeForSend of each message, concatenated, for writing many messages with one send.
/// Throws std::length_error when any payload exceeds maxPayloadLength.
[[nodiscard]] ByteBuffer encodeForSend(std::span<const DataMessage> messages);

}  // namespace quorvex
