// Fuzz target: a Manager fed an arbitrary stream, with queues under tags 0 and 1 drained by
// a consumer while frames arrive and a capped queue under tag 2. Every queue must receive
// exactly what an in-memory parse of the stream says, and shutdown must end in one of the
// documented ways: QuorvexException for the connection's end, std::out_of_range for a frame
// too short for its tag. Anything else escapes and is reported as a crash. Payloads are
// copied for some inputs and sliced from their receive buffers for others.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "streams.hpp"

namespace {

using namespace quorvex;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  auto [local, peer] = Socket::connectedPair();
  // Inputs of odd length are received with sliced payloads, so both ways are fuzzed; the
  // payloads are all kept to the end, so a receive buffer reused too soon would show.
  Manager manager(local, {.sliceReceivedPayloads = size % 2 == 1});
  std::map<std::uint64_t, std::shared_ptr<Queue>> drained = {{0, std::make_shared<Queue>(0, QueuePolicy{0})},
                                                             {1, std::make_shared<Queue>(1, QueuePolicy{0})}};
  const auto capped = std::make_shared<Queue>(2, QueuePolicy::LENGTH_CAP);
  capped->setLengthCap(2);
  for (const auto& [tag, queue] : drained) {
    manager.addQueue(queue);
  }
  manager.addQueue(capped);

  std::map<std::uint64_t, std::vector<ByteBuffer>> received;
  std::atomic<bool> draining{true};
  std::thread consumer([&] {
    while (draining || drained[0]->size() + drained[1]->size() != 0) {
      for (auto& [tag, queue] : drained) {
        if (auto item = queue->tryDequeue()) {
          received[tag].push_back(item->getData());
        }
      }
    }
  });
  std::optional<std::thread> writer = fuzzing::feed(peer, bytes);
  while (manager.isReceiving()) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  draining = false;
  consumer.join();
  if (writer) {
    writer->join();
  }

  // The watcher ended before shutdown, so shutdown must say why.
  enum class End { Normal, ConnectionEnded, ShortFrame };
  End end = End::Normal;
  try {
    manager.shutdown();
  } catch (const QuorvexException& error) {
    require(std::string(error.what()) == "vundle socket error");
    end = End::ConnectionEnded;
  } catch (const std::out_of_range&) {
    end = End::ShortFrame;
  }
  const fuzzing::ParsedStream parsed = fuzzing::parse(bytes);
  require(end == (parsed.endsWithShortFrame ? End::ShortFrame : End::ConnectionEnded));

  std::map<std::uint64_t, std::vector<ByteBuffer>> expected;
  for (const fuzzing::ParsedFrame& frame : parsed.frames) {
    if (frame.tag <= 1 || (frame.tag == 2 && expected[2].size() < 2)) {
      expected[frame.tag].push_back(ByteBuffer::copyOf(frame.data));
    }
  }
  while (auto item = capped->tryDequeue()) {
    received[2].push_back(item->getData());
  }
  for (std::uint64_t tag = 0; tag <= 2; ++tag) {
    require(received[tag] == expected[tag]);
  }
  return 0;
}
