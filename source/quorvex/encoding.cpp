// Tagged messages: encoding by shifting (host byte order never matters) and zero-copy decoding.
#include "quorvex/encoding.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "quorvex/detail/memory/littleendian.hpp"

namespace quorvex {
namespace {

constexpr std::size_t framedMessageOverhead = frameHeaderSize + tagSize;

// Callers run this before they allocate or write, because writeFrame narrows the length to 32 bits
// without a check of its own.
void checkFits(const DataMessage& message) {
  if (message.getData().size() > maxPayloadLength) {
    throw std::length_error("payload of " + std::to_string(message.getData().size()) +
                            " bytes is too large for one frame");
  }
}

// Writes the tag and payload of `message` at `out`.
std::int8_t* writeTagged(std::int8_t* out, const DataMessage& message) {
  storeLittleEndian(out, message.getTag());
  const ByteBuffer& data = message.getData();
  // An empty buffer may have no storage, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (!data.empty()) {
    std::memcpy(out + tagSize, data.data(), data.size());
  }
  return out + tagSize + data.size();
}

// Writes the frame of `message` at `out`; returns the end of what was written.
std::int8_t* writeFrame(std::int8_t* out, const DataMessage& message) {
  // The length leaves out its own header: a 5-byte payload announces 13 in a frame of 17 bytes.
  storeLittleEndian(out, static_cast<std::uint32_t>(tagSize + message.getData().size()));
  return writeTagged(out + frameHeaderSize, message);
}

}  // namespace

// The result has no length field, so checkFits is not applied here. Tag and payload together fill
// the buffer exactly, leaving no byte unwritten.
ByteBuffer DataMessage::encode() const {
  ByteBuffer messageData = ByteBuffer::forOverwrite(tagSize + data.size());
  writeTagged(messageData.data(), *this);
  return messageData;
}

DataMessage DataMessage::decode(const ByteBuffer& bytes) {
  // Exactly 8 bytes pass and give an empty payload.
  if (bytes.size() < tagSize) {
    throw std::out_of_range("tagged message of " + std::to_string(bytes.size()) +
                            " bytes is shorter than its 8-byte tag");
  }
  const auto receivedTag = loadLittleEndian<std::uint64_t>(bytes.data());
  return {receivedTag, bytes.slice(tagSize)};
}

ByteBuffer encodeForSend(const DataMessage& message) {
  checkFits(message);
  ByteBuffer frame = ByteBuffer::forOverwrite(framedMessageOverhead + message.getData().size());
  writeFrame(frame.data(), message);
  return frame;
}

// Works in two passes: the first checks and adds up every message, so one that is too large throws
// before anything is allocated, wherever it stands. Payloads of 5 and 0 bytes need 17 + 12 = 29
// bytes.
ByteBuffer encodeForSend(std::span<const DataMessage> messages) {
  std::size_t total = 0;
  for (const DataMessage& message : messages) {
    checkFits(message);
    total += framedMessageOverhead + message.getData().size();
  }
  ByteBuffer frames = ByteBuffer::forOverwrite(total);
  std::int8_t* out = frames.data();
  for (const DataMessage& message : messages) {
    // Each frame starts where the last one ended, so both passes must count the same size per
    // message.
    out = writeFrame(out, message);
  }
  return frames;
}

}  // namespace quorvex
