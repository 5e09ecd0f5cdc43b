// Frame codec: encoding into a new buffer, and the two-receive frame reader.
#include "quorvex/framecodec.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/detail/reading/receiveall.hpp"

namespace quorvex {

// Returns true only once the buffer is full; an empty buffer succeeds without a receive. On false,
// `error` is 0 for end of stream, even partway through, and errno otherwise. The loop is needed
// because a signal can cut MSG_WAITALL short.
bool detail::receiveAll(Socket& socket, std::span<std::int8_t> buffer, int& error) {
  std::size_t received = 0;
  while (received < buffer.size()) {
    const std::int64_t count = socket.receive(buffer.subspan(received), MSG_WAITALL);
    if (count > 0) {
      received += static_cast<std::size_t>(count);
    } else if (count == 0) {
      error = 0;
      return false;
    } else if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
  return true;
}

ByteBuffer encodeVundle(const ByteBuffer& message) {
  // Checked before the cast below, which would otherwise truncate the length.
  if (message.size() > maxFrameLength) {
    throw std::length_error("payload of " + std::to_string(message.size()) + " bytes is too large for one frame");
  }
  // The buffer starts uninitialized, so the header and payload writes must cover it all. A 5-byte
  // payload gets the header bytes 5, 0, 0, 0.
  ByteBuffer frame = ByteBuffer::forOverwrite(frameHeaderSize + message.size());
  storeLittleEndian(frame.data(), static_cast<std::uint32_t>(message.size()));
  if (!message.empty()) {
    std::memcpy(frame.data() + frameHeaderSize, message.data(), message.size());
  }
  return frame;
}

// False covers a closed connection, a failed receive and a refused length alike. A zero length is
// refused, so an empty message from encodeVundle does not get through.
bool receiveMessage(Socket& originator, ByteBuffer& receiveMessage, std::uint32_t lengthLimit) {
  std::int8_t header[frameHeaderSize] = {};
  if (!detail::receiveAll(originator, header)) {
    return false;
  }
  const std::uint32_t messageLength = loadLittleEndian<std::uint32_t>(header);
  if (messageLength == 0 || messageLength > lengthLimit) {
    return false;
  }
  // Large buffers are mapped lazily, so an announced length that never arrives costs
  // address space, not memory.
  ByteBuffer receiveBuffer = ByteBuffer::forOverwrite(messageLength);
  if (!detail::receiveAll(originator, receiveBuffer.span())) {
    return false;
  }
  // Assigned only when the payload is complete, so a failure leaves the caller's buffer as it was.
  receiveMessage = std::move(receiveBuffer);
  return true;
}

}  // namespace quorvex
