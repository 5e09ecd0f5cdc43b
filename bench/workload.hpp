// Benchmark workload: the frames a sender writes and the checks every reader makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "quorvex/socket.hpp"

namespace bench {

// Tag every benchmark frame carries.
inline constexpr std::uint64_t benchTag = 1;

struct Workload {
  std::size_t payloadSize;  // at least 8: the payload starts with its sequence number
  std::size_t count;        // messages to send
  std::size_t perSend;      // frames per send call (1: one frame per send)
};

// Frames per send for the batched sender: about 64 KiB of frames, at least one.
std::size_t batchFrames(std::size_t payloadSize);

// A message count that keeps one run short but long enough to measure.
std::size_t messageCount(std::size_t payloadSize);

// Writes `work.count` frames of `work.payloadSize` bytes to `socket`, `work.perSend`
// frames per send, payload i starting with i (8 bytes, little-endian), frame i tagged
// benchTag + i % tags.
void sendFrames(quorvex::Socket& socket, const Workload& work, std::uint64_t tags = 1);

// Throws std::runtime_error unless `payload` is message `expected` of the workload.
void checkPayload(const std::int8_t* payload, std::size_t size, const Workload& work, std::uint64_t expected);

// Seconds since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
