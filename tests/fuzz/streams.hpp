// Fuzzing helpers: feeding bytes through a real socket pair, and a reference parse of a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quorvex/socket.hpp"

namespace quorvex::fuzzing {

// Writes `bytes` into `peer` and then closes it: at once when they fit the socket's
// buffer, from a thread otherwise (returned, to be joined).
std::optional<std::thread> feed(const std::shared_ptr<Socket>& peer, std::span<const std::uint8_t> bytes);

// One frame of a stream as an in-memory parse sees it.
struct ParsedFrame {
  std::uint64_t tag;
  std::vector<std::int8_t> data;
};

// How a stream's reading ends, parsed in memory: the whole frames before the end, and
// whether the end is a frame too short for its tag (decode's out-of-range error) rather
// than the end of the connection, an empty frame or a frame cut short.
struct ParsedStream {
  std::vector<ParsedFrame> frames;
  bool endsWithShortFrame = false;
};

ParsedStream parse(std::span<const std::uint8_t> bytes);

}  // namespace quorvex::fuzzing
