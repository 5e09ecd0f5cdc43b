// FrameReader: staging, splitting, and the large-payload path.
#include "quorvex/framereader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "quorvex/littleendian.hpp"

namespace quorvex {

FrameReader::FrameReader(Socket& source, std::uint32_t limit)
    : socket(source), lengthLimit(limit), staging(stagingSize) {}

bool FrameReader::hasStagedFrame() const noexcept {
  if (staged() < frameHeaderSize) {
    return false;
  }
  const auto length = loadLittleEndian<std::uint32_t>(staging.data() + begin);
  return length == 0 || length > lengthLimit || staged() - frameHeaderSize >= length;
}

bool FrameReader::fill(std::size_t needed, bool more) {
  if (begin == end) {
    begin = end = 0;
  } else if (staging.size() - end < std::max(needed, staging.size() / 4)) {
    // Too little room behind a partial frame: move it to the front.
    std::memmove(staging.data(), staging.data() + begin, staged());
    end -= begin;
    begin = 0;
  }
  // Wait only for the bytes still needed (the rest of a header or of a payload), then
  // take whatever else the socket already holds without waiting. A reader blocked on a
  // large buffer would be woken for every segment that arrives, which over TCP with one
  // frame per segment costs the sender dearly; a wait sized to what is missing does not.
  const std::span<std::int8_t> room = std::span(staging).subspan(end);
  for (;;) {
    const std::int64_t count = socket.receive(room.first(needed), MSG_WAITALL);
    if (count > 0) {
      end += static_cast<std::size_t>(count);
      break;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    begin = end = 0;
    return false;
  }
  if (more && end < staging.size()) {
    // An end of stream or an error here is left for the next wait to report.
    const std::int64_t count = socket.receive(std::span(staging).subspan(end), MSG_DONTWAIT);
    if (count > 0) {
      end += static_cast<std::size_t>(count);
    }
  }
  return true;
}

bool FrameReader::receiveLarge(std::uint32_t length, ByteBuffer& payload) {
  ByteBuffer receiveBuffer = ByteBuffer::forOverwrite(length);
  const std::size_t have = staged();
  std::memcpy(receiveBuffer.data(), staging.data() + begin, have);
  begin = end = 0;
  std::size_t received = have;
  while (received < length) {
    // The rest of the payload goes straight into its own buffer; MSG_WAITALL makes that
    // one receive unless a signal or the end of the connection cuts it short.
    const std::int64_t count = socket.receive(receiveBuffer.span().subspan(received), MSG_WAITALL);
    if (count > 0) {
      received += static_cast<std::size_t>(count);
    } else if (!(count < 0 && errno == EINTR)) {
      return false;
    }
  }
  payload = std::move(receiveBuffer);
  return true;
}

bool FrameReader::next(ByteBuffer& payload) {
  while (staged() < frameHeaderSize) {
    if (!fill(frameHeaderSize - staged(), !largeFrames)) {
      return false;
    }
  }
  const auto length = loadLittleEndian<std::uint32_t>(staging.data() + begin);
  begin += frameHeaderSize;
  if (length == 0 || length > lengthLimit) {
    return false;  // the header is consumed, as receiveMessage consumes it
  }
  largeFrames = length > stagingSize - frameHeaderSize;
  if (largeFrames) {
    return receiveLarge(length, payload);
  }
  while (staged() < length) {
    if (!fill(length - staged(), true)) {
      return false;
    }
  }
  payload = ByteBuffer::copyOf(std::span(staging).subspan(begin, length));
  begin += length;
  return true;
}

}  // namespace quorvex
