// Benchmark workload: a sender that builds its frames once and only patches sequence numbers.
#include "workload.hpp"

#include <algorithm>
#include <vector>

#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/encoding.hpp"

namespace bench {

std::size_t batchFrames(std::size_t payloadSize) { return std::max<std::size_t>(1, 65536 / (payloadSize + 12)); }

std::size_t messageCount(std::size_t payloadSize) {
  return std::clamp<std::size_t>((std::size_t{256} << 20) / payloadSize, 64, 4000000);
}

void sendFrames(quorvex::Socket& socket, const Workload& work, std::uint64_t tags) {
  // The frames are encoded once; each send only rewrites the sequence numbers, so the
  // sender costs little more than its system calls and the readers are what is measured.
  std::vector<quorvex::DataMessage> messages;
  for (std::size_t i = 0; i < work.perSend; ++i) {
    messages.emplace_back(benchTag, quorvex::ByteBuffer(work.payloadSize));
  }
  const quorvex::ByteBuffer frames = quorvex::encodeForSend(messages);
  const std::size_t frameSize = work.payloadSize + 12;
  for (std::size_t sent = 0; sent < work.count;) {
    const std::size_t now = std::min(work.perSend, work.count - sent);
    for (std::size_t i = 0; i < now; ++i) {
      quorvex::storeLittleEndian(frames.data() + i * frameSize + 12, static_cast<std::uint64_t>(sent + i));
      if (tags > 1) {
        quorvex::storeLittleEndian(frames.data() + i * frameSize + 4, benchTag + (sent + i) % tags);
      }
    }
    socket.send(frames.slice(0, now * frameSize));
    sent += now;
  }
}

void checkPayload(const std::int8_t* payload, std::size_t size, const Workload& work, std::uint64_t expected) {
  if (size != work.payloadSize) {
    throw std::runtime_error("payload of " + std::to_string(size) + " bytes, expected " +
                             std::to_string(work.payloadSize));
  }
  const auto sequence = quorvex::loadLittleEndian<std::uint64_t>(payload);
  if (sequence != expected) {
    throw std::runtime_error("message " + std::to_string(sequence) + " arrived where " + std::to_string(expected) +
                             " was due: lost or reordered");
  }
}

}  // namespace bench
