// Fuzz target: an arbitrary byte stream through a real socket pair, read frame by frame with
// receiveMessage and with FrameReader, each payload decoded. Both readers must agree call
// for call, and with an in-memory parse of the same bytes.
#include <cstdlib>
#include <stdexcept>

#include "quorvex/encoding.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/detail/reading/framereader.hpp"
#include "streams.hpp"

namespace {

using namespace quorvex;

void require(bool condition) {
  if (!condition) {
    std::abort();  // the fuzzer reports it with the input that caused it
  }
}

struct Outcome {
  bool received = false;
  bool decoded = false;
  std::uint64_t tag = 0;
  ByteBuffer data;
};

template <class Read>
std::vector<Outcome> readAll(std::span<const std::uint8_t> bytes, Read&& makeReader) {
  auto [local, peer] = Socket::connectedPair();
  std::optional<std::thread> writer = fuzzing::feed(peer, bytes);
  auto read = makeReader(*local);
  std::vector<Outcome> outcomes;
  // Every call consumes at least a header, so this many calls reach the end of the stream.
  for (std::size_t call = 0; call <= bytes.size() / 4 + 1; ++call) {
    Outcome outcome;
    ByteBuffer payload;
    outcome.received = read(payload);
    if (outcome.received) {
      try {
        const DataMessage message = DataMessage::decode(payload);
        outcome.decoded = true;
        outcome.tag = message.getTag();
        outcome.data = message.getData();
      } catch (const std::out_of_range&) {
        require(payload.size() < 8);
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  local->close();
  if (writer) {
    writer->join();
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto single =
      readAll(bytes, [](Socket& socket) { return [&socket](ByteBuffer& out) { return receiveMessage(socket, out); }; });
  std::unique_ptr<FrameReader> reader;
  const auto staged = readAll(bytes, [&reader](Socket& socket) {
    reader = std::make_unique<FrameReader>(socket);
    return [&reader](ByteBuffer& out) { return reader->next(out); };
  });
  require(single.size() == staged.size());
  for (std::size_t i = 0; i < single.size(); ++i) {
    require(single[i].received == staged[i].received);
    require(single[i].decoded == staged[i].decoded);
    require(single[i].tag == staged[i].tag);
    require(single[i].data == staged[i].data);
  }
  // Up to the first frame the watcher would stop at, both match the in-memory parse.
  const fuzzing::ParsedStream parsed = fuzzing::parse(bytes);
  for (std::size_t i = 0; i < parsed.frames.size(); ++i) {
    require(single[i].decoded && single[i].tag == parsed.frames[i].tag);
    require(single[i].data == ByteBuffer::copyOf(parsed.frames[i].data));
  }
  return 0;
}
