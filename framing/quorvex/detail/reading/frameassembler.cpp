// FrameAssembler: the turn, the split of staged bytes, and frames kept across turns.
#include "quorvex/detail/reading/frameassembler.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvex/detail/memory/littleendian.hpp"

namespace quorvex {

bool FrameAssembler::accepts(std::uint32_t length) noexcept {
  if (length == 0 || length > lengthLimit) {
    failure = {length == 0 ? FrameReader::StopReason::emptyFrame : FrameReader::StopReason::aboveLimit, 0};
    return false;
  }
  return true;
}

void FrameAssembler::keep(std::span<const std::int8_t> rest) {
  // Only after the sink stops, so the copy is not on the path of every frame.
  kept.assign(rest.begin(), rest.end());
}

std::size_t FrameAssembler::Sink::takeStaged(std::span<const std::span<const std::int8_t>> frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Frame frame{frames[i], ByteBuffer()};
    if (!take(frame)) {
      return i;
    }
  }
  return frames.size();
}

FrameAssembler::Turn FrameAssembler::split(std::span<const std::int8_t> bytes, Sink& sink) {
  // Whole frames are gathered and handed over a group at a time. Before anything else
  // happens to the bytes (a refused header, a frame that has not all arrived, the end),
  // the frames gathered before it are handed over, so the sink sees everything in order.
  std::array<std::span<const std::int8_t>, stagedGroup> group;
  std::size_t grouped = 0;
  // Hands the group over; false when the sink stopped, the frame it stopped at and
  // everything after it kept.
  const auto handOverGroup = [&] {
    const std::size_t taken = grouped == 0 ? 0 : sink.takeStaged(std::span(group).first(grouped));
    if (taken < grouped) {
      keep(bytes.subspan(static_cast<std::size_t>(group[taken].data() - bytes.data()) - frameHeaderSize));
      return false;
    }
    grouped = 0;
    return true;
  };
  std::size_t at = 0;
  while (bytes.size() - at >= frameHeaderSize) {
    const auto length = loadLittleEndian<std::uint32_t>(bytes.data() + at);
    if (!accepts(length)) {
      return handOverGroup() ? Turn::ended : Turn::stopped;
    }
    if (bytes.size() - at - frameHeaderSize < length) {
      if (!handOverGroup()) {
        return Turn::stopped;
      }
      // The rest of this frame has not arrived: give it a buffer of its own, into which
      // the rest is read when it comes (a large one in the storage of a large frame its
      // consumer dropped lately). Above 4 MiB only the bytes written commit memory.
      const auto have = bytes.subspan(at + frameHeaderSize);
      partial = frameBuffers.forOverwrite(length);
      std::memcpy(partial.data(), have.data(), have.size());
      partialBytes = have.size();
      return Turn::drained;
    }
    largeFrames = false;
    group[grouped++] = bytes.subspan(at + frameHeaderSize, length);
    at += frameHeaderSize + length;
    if (grouped == stagedGroup && !handOverGroup()) {
      return Turn::stopped;
    }
  }
  if (!handOverGroup()) {
    return Turn::stopped;
  }
  headerBytes = bytes.size() - at;
  std::memcpy(header.data(), bytes.data() + at, headerBytes);
  return Turn::drained;
}

bool FrameAssembler::handOverKept(Sink& sink) {
  if (!keptFrame.buffer.empty()) {
    if (!sink.take(keptFrame)) {
      return false;
    }
    keptFrame = Frame();
  }
  if (kept.empty()) {
    return true;
  }
  // What is split is moved out first: split may keep the rest again, into `kept`.
  const std::vector<std::int8_t> bytes = std::move(kept);
  kept = {};
  return split(bytes, sink) != Turn::stopped;
}

namespace {

// One buffer lent for a turn, reused from its start by every receive.
class OneBuffer final : public FrameAssembler::Staging {
 public:
  explicit OneBuffer(std::span<std::int8_t> buffer) noexcept : buffer(buffer) {}
  OneBuffer(const OneBuffer&) = delete;
  OneBuffer& operator=(const OneBuffer&) = delete;
  virtual ~OneBuffer() = default;  // virtual, as room() is
  std::span<std::int8_t> room() override { return buffer; }
  void used(std::size_t /*bytes*/) noexcept override {}

 private:
  std::span<std::int8_t> buffer;
};

}  // namespace

FrameAssembler::Turn FrameAssembler::turn(Socket& socket, std::span<std::int8_t> staging, std::size_t turnBytes,
                                          Sink& sink, bool waitForFirst) {
  OneBuffer buffer(staging);
  return turn(socket, buffer, turnBytes, sink, waitForFirst);
}

FrameAssembler::Receive FrameAssembler::nextReceive(Staging& staging, std::size_t share, bool wait) {
  Receive next;
  if (!partial.empty()) {
    // The rest of a frame goes straight into its buffer, no more than the turn's share at
    // once, so a large frame does not hold the thread while other connections wait. A
    // thread of its own waits for all of it: one call, woken once.
    next.into = partial.span().subspan(partialBytes);
    if (wait) {
      next.flags = MSG_WAITALL;
    } else {
      next.into = next.into.first(std::min(next.into.size(), share));
    }
    return next;
  }
  next.room = staging.room();
  std::memcpy(next.room.data(), header.data(), headerBytes);
  next.into = next.room.subspan(headerBytes);
  next.flags = wait ? 0 : MSG_DONTWAIT;
  if (wait && largeFrames) {
    // While large frames come, a waiting reader takes the header alone and then waits for
    // the whole rest straight into the frame's buffer: nothing is staged to be copied
    // again, and two calls read the frame.
    next.into = next.into.first(frameHeaderSize - headerBytes);
    next.flags = MSG_WAITALL;
    next.headerAlone = true;
  }
  return next;
}

std::optional<FrameAssembler::Turn> FrameAssembler::received(const Receive& receive, std::size_t count,
                                                             Staging& staging, Sink& sink, bool waitForFirst) {
  if (!partial.empty()) {
    partialBytes += count;
    if (partialBytes == partial.size()) {
      largeFrames = partial.size() > FrameReader::stagingSize - frameHeaderSize;
      Frame frame{partial.span(), std::move(partial)};
      partial = ByteBuffer();
      if (!sink.take(frame)) {
        keptFrame = std::move(frame);
        return Turn::stopped;
      }
      if (waitForFirst && largeFrames) {
        return Turn::drained;  // the next turn waits for the next header alone
      }
    }
    return std::nullopt;
  }
  const std::size_t staged = headerBytes + count;
  headerBytes = 0;
  staging.used(staged);  // first, so that later rooms lie past these bytes even if split throws
  const Turn split = this->split(std::span<const std::int8_t>(receive.room.first(staged)), sink);
  if (split != Turn::drained) {
    return split;
  }
  return std::nullopt;
}

FrameAssembler::Turn FrameAssembler::turn(Socket& socket, Staging& staging, std::size_t turnBytes, Sink& sink,
                                          bool waitForFirst) {
  if (!handOverKept(sink)) {
    return Turn::stopped;
  }
  if (failure.reason != FrameReader::StopReason::none) {
    return Turn::ended;  // a refused header among the kept bytes
  }
  std::size_t taken = 0;
  bool wait = waitForFirst;
  while (taken < turnBytes) {
    const Receive receive = nextReceive(staging, turnBytes - taken, wait);
    // MSG_DONTWAIT unless this call is to wait: an event loop learnt from epoll that there
    // is something to read, and a socket that has nothing (any more) must not hold its
    // thread. The socket stays blocking for the program's own sends.
    const std::int64_t count = socket.receive(receive.into, receive.flags);
    if (count < 0) {
      if (errno == EINTR) {
        wait = false;  // the next call looks without waiting; the caller waits again
        continue;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !wait) {
        return Turn::drained;
      }
      // A receive that was to wait and did not (a socket made non-blocking behind the
      // reader's back) is a failure like any other: it would otherwise be retried at once,
      // forever.
      failure = {FrameReader::StopReason::receiveFailed, errno};
      return Turn::ended;
    }
    if (count == 0) {
      failure = {FrameReader::StopReason::endOfStream, 0};  // also inside a frame
      return Turn::ended;
    }
    const auto bytes = static_cast<std::size_t>(count);
    taken += bytes;
    bytesRead += bytes;
    if (const std::optional<Turn> over = received(receive, bytes, staging, sink, waitForFirst)) {
      return *over;
    }
    if (bytes < receive.into.size()) {
      return Turn::drained;  // a short read emptied the socket's receive queue
    }
    wait = receive.headerAlone;  // the rest of a frame whose header was waited for alone is too
  }
  return Turn::yielded;
}

}  // namespace quorvex
