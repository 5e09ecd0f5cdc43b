// Fuzzing helpers: socket feeding and the reference parse.
#include "streams.hpp"

#include "quorvex/detail/memory/littleendian.hpp"

namespace quorvex::fuzzing {

std::optional<std::thread> feed(const std::shared_ptr<Socket>& peer, std::span<const std::uint8_t> bytes) {
  const auto send = [peer, bytes] {
    try {
      peer->send(std::span(reinterpret_cast<const std::int8_t*>(bytes.data()), bytes.size()));
    } catch (const std::system_error&) {
      // the reader stopped early and closed its end; what it read is what counts
    }
    peer->close();
  };
  if (bytes.size() <= std::size_t{64} * 1024) {  // fits an AF_UNIX socket buffer: no thread needed
    send();
    return std::nullopt;
  }
  return std::thread(send);
}

ParsedStream parse(std::span<const std::uint8_t> bytes) {
  ParsedStream stream;
  const auto* base = reinterpret_cast<const std::int8_t*>(bytes.data());
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const auto length = loadLittleEndian<std::uint32_t>(base + at);
    if (length == 0 || bytes.size() - at - 4 < length) {
      break;  // an empty frame or one cut short ends the reading as the connection's end does
    }
    if (length < 8) {
      stream.endsWithShortFrame = true;
      break;
    }
    const std::int8_t* message = base + at + 4;
    stream.frames.push_back({loadLittleEndian<std::uint64_t>(message), {message + 8, message + length}});
    at += 4 + length;
  }
  return stream;
}

}  // namespace quorvex::fuzzing
