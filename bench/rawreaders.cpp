// Raw readers over POSIX recv, with the same checks the quorvex consumers make.
#include "rawreaders.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "quorvex/detail/memory/littleendian.hpp"

namespace bench {
namespace {

// Moves length-prefixed frames over a stream socket with plain recv and send: two ways to read a
// one-way stream, and the two ends of a round trip. A frame is a 4-byte little-endian length, then
// that many bytes, made up of an 8-byte tag and the payload. The readers check each message
// against the workload in order, while the asking end checks only a counter in the reply. The
// caller keeps ownership of the descriptor.
void receiveAll(int fd, std::int8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // MSG_WAITALL can still return short, for instance after a signal, so the loop asks for what
    // is left. Zero means the other end closed.
    const ssize_t count = ::recv(fd, into + got, size - got, MSG_WAITALL);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) {
        continue;
      }
      throw std::runtime_error("connection ended early");
    }
    got += static_cast<std::size_t>(count);
  }
}

void sendAll(int fd, const std::int8_t* bytes, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    // With MSG_NOSIGNAL a closed connection gives an error to throw instead of a SIGPIPE that
    // would end the process.
    const ssize_t count = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (count < 0) {
      throw std::system_error(errno, std::generic_category(), "send");
    }
    sent += static_cast<std::size_t>(count);
  }
}

// Checks one tagged message (tag then payload) against the workload.
void checkMessage(const std::int8_t* message, std::size_t length, const Workload& work, std::uint64_t expected) {
  if (length < 8 || quorvex::loadLittleEndian<std::uint64_t>(message) != benchTag) {
    throw std::runtime_error("frame without the benchmark tag");
  }
  checkPayload(message + 8, length - 8, work, expected);
}

}  // namespace

void readTwoCalls(int fd, const Workload& work) {
  for (std::uint64_t i = 0; i < work.count; ++i) {
    std::int8_t header[4];
    receiveAll(fd, header, sizeof(header));
    const auto length = quorvex::loadLittleEndian<std::uint32_t>(header);
    // The buffer is left unzeroed because recv overwrites all of it.
    const auto message = std::make_unique_for_overwrite<std::int8_t[]>(length);
    receiveAll(fd, message.get(), length);
    checkMessage(message.get(), length, work, i);
  }
}

void readStaged(int fd, const Workload& work) {
  constexpr std::size_t stagingSize = std::size_t{256} * 1024;
  std::vector<std::int8_t> staging(stagingSize);
  std::size_t begin = 0;
  std::size_t end = 0;
  for (std::uint64_t i = 0; i < work.count;) {
    // Split every whole frame already staged.
    while (end - begin >= 4) {
      const auto length = quorvex::loadLittleEndian<std::uint32_t>(staging.data() + begin);
      if (length + 4 > stagingSize) {
        // Too large to stage: its own buffer, the staged part copied, the rest received in place.
        const auto message = std::make_unique_for_overwrite<std::int8_t[]>(length);
        // A frame larger than the staging buffer cannot lie wholly in it, so all staged bytes
        // after the header belong to this message and the buffer is empty afterwards.
        const std::size_t have = end - begin - 4;
        std::memcpy(message.get(), staging.data() + begin + 4, have);
        receiveAll(fd, message.get() + have, length - have);
        checkMessage(message.get(), length, work, i++);
        begin = end = 0;
        continue;
      }
      if (end - begin < 4 + length) {
        break;
      }
      checkMessage(staging.data() + begin + 4, length, work, i++);
      begin += 4 + length;
    }
    // Another recv after the last message could block, since no further frame is due.
    if (i == work.count) {
      break;
    }
    // Move a partial frame to the front, then fill the rest with one recv.
    std::memmove(staging.data(), staging.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    // What remains is less than one frame that fits, so there is room here; a zero-sized recv
    // would return 0 and look like a closed connection.
    const ssize_t count = ::recv(fd, staging.data() + end, stagingSize - end, 0);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) {
        continue;
      }
      throw std::runtime_error("connection ended early");
    }
    end += static_cast<std::size_t>(count);
  }
}

void echoTwoCalls(int fd, std::size_t count) {
  std::vector<std::int8_t> frame;
  for (std::size_t i = 0; i < count; ++i) {
    std::int8_t header[4];
    receiveAll(fd, header, sizeof(header));
    const auto length = quorvex::loadLittleEndian<std::uint32_t>(header);
    // Header and body share one buffer so that the reply goes out in one send call when the socket
    // takes it whole.
    frame.resize(4 + length);
    std::memcpy(frame.data(), header, 4);
    receiveAll(fd, frame.data() + 4, length);
    sendAll(fd, frame.data(), frame.size());
  }
}

void askTwoCalls(int fd, std::size_t payloadSize, std::size_t count, std::vector<double>& each) {
  // The 12 bytes are the length field and the tag. A payload of 100 makes a 112-byte request whose
  // length field says 108, as it does not count itself.
  std::vector<std::int8_t> request(12 + payloadSize);
  quorvex::storeLittleEndian(request.data(), static_cast<std::uint32_t>(8 + payloadSize));
  quorvex::storeLittleEndian(request.data() + 4, benchTag);
  std::vector<std::int8_t> reply(request.size());
  each.reserve(each.size() + count);  // no allocation between the timed calls
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The round's number fills the first 8 payload bytes, so `payloadSize` must be at least 8. A
    // stale or reordered echo then shows up as a mismatch.
    quorvex::storeLittleEndian(request.data() + 12, static_cast<std::uint64_t>(i));
    sendAll(fd, request.data(), request.size());
    receiveAll(fd, reply.data(), 4);
    receiveAll(fd, reply.data() + 4, reply.size() - 4);
    if (quorvex::loadLittleEndian<std::uint64_t>(reply.data() + 12) != i) {
      throw std::runtime_error("reply out of step");
    }
    // Stored in microseconds.
    each.push_back(secondsSince(start) * 1e6);
  }
}

}  // namespace bench
