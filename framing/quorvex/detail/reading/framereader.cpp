// FrameReader: staging, splitting, and the large-payload path.
#include "quorvex/detail/reading/framereader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/detail/reading/receiveall.hpp"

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
  if (!detail::receiveAll(socket, std::span(staging).subspan(end, needed), failure.error)) {
    failure.reason = failure.error == 0 ? StopReason::endOfStream : StopReason::receiveFailed;
    begin = end = 0;
    return false;
  }
  end += needed;
  if (more && end < staging.size()) {
    // An end of stream or an error here is left for the next wait to report.
    const std::int64_t count = socket.receive(std::span(staging).subspan(end), MSG_DONTWAIT);
    if (count > 0) {
      end += static_cast<std::size_t>(count);
    }
  }
  return true;
}

bool FrameReader::receiveLarge(std::uint32_t length, Frame& frame) {
  ByteBuffer receiveBuffer = ByteBuffer::forOverwrite(length);
  const std::size_t have = staged();
  std::memcpy(receiveBuffer.data(), staging.data() + begin, have);
  begin = end = 0;
  // The rest of the payload goes straight into its own buffer.
  if (!detail::receiveAll(socket, receiveBuffer.span().subspan(have), failure.error)) {
    failure.reason = failure.error == 0 ? StopReason::endOfStream : StopReason::receiveFailed;
    return false;
  }
  frame.bytes = receiveBuffer.span();
  frame.buffer = std::move(receiveBuffer);
  return true;
}

bool FrameReader::next(ByteBuffer& payload) {
  Frame frame;
  if (!nextInPlace(frame)) {
    return false;
  }
  payload = frame.buffer.empty() ? ByteBuffer::copyOf(frame.bytes) : std::move(frame.buffer);
  return true;
}

bool FrameReader::nextInPlace(Frame& frame) {
  while (staged() < frameHeaderSize) {
    if (!fill(frameHeaderSize - staged(), !largeFrames)) {
      return false;
    }
  }
  const auto length = loadLittleEndian<std::uint32_t>(staging.data() + begin);
  begin += frameHeaderSize;
  if (length == 0 || length > lengthLimit) {
    // The header is consumed, as receiveMessage consumes it.
    failure = {length == 0 ? StopReason::emptyFrame : StopReason::aboveLimit, 0};
    return false;
  }
  largeFrames = length > stagingSize - frameHeaderSize;
  if (largeFrames) {
    return receiveLarge(length, frame);
  }
  while (staged() < length) {
    if (!fill(length - staged(), true)) {
      return false;
    }
  }
  frame.bytes = std::span(staging).subspan(begin, length);
  frame.buffer = ByteBuffer();
  begin += length;
  return true;
}

}  // namespace quorvex
