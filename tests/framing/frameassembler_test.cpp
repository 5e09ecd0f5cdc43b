// FrameAssembler over a real socket: streams of small and large frames, written in pieces
// of every size, read by turns that wait for their first bytes (a thread of its own) and
// by turns that never wait (an event loop, told by poll that bytes are there), through one
// staging buffer or through receive chunks whose frames are kept as slices to the end.
#include "quorvex/detail/reading/frameassembler.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/detail/reading/receivechunks.hpp"

namespace quorvex {
namespace {

using Bytes = std::vector<std::int8_t>;

// Byte `index` of frame `frame`: every frame's bytes differ from every other's.
std::int8_t patternByte(std::size_t frame, std::size_t index) {
  return static_cast<std::int8_t>((frame * 131) ^ (index * 7) ^ (index >> 9));
}

// Keeps every frame: a copy, or with `chunks` the frame itself (a slice of its chunk, or
// its own buffer), looked at only once the stream has ended, so that a chunk whose bytes
// were received into again would show.
struct Collector final : FrameAssembler::Sink {
  explicit Collector(detail::ReceiveChunks* chunks) noexcept : chunks(chunks) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  virtual ~Collector() = default;  // virtual, as take() is

  detail::ReceiveChunks* chunks;
  std::vector<ByteBuffer> frames;
  std::size_t sliced = 0;
  bool take(FrameAssembler::Frame& frame) override {
    if (chunks == nullptr) {
      frames.push_back(ByteBuffer::copyOf(frame.bytes));
    } else if (frame.buffer.empty()) {
      EXPECT_TRUE(chunks->holds(frame.bytes));
      frames.push_back(chunks->slice(frame.bytes));
      ++sliced;
    } else {
      frames.push_back(frame.buffer);
    }
    return true;
  }
};

struct AssemblyCase {
  std::string name;
  std::vector<std::size_t> sizes;  // frame lengths, in order
  std::size_t piece;               // bytes per send
  bool waitForFirst;
  bool sliced = false;  // through receive chunks
};

void PrintTo(const AssemblyCase& c, std::ostream* out) { *out << c.name; }

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, EveryFrameArrivesWholeAndInOrder) {
  const AssemblyCase& c = GetParam();
  Bytes stream;
  for (std::size_t frame = 0; frame < c.sizes.size(); ++frame) {
    std::int8_t header[4];
    storeLittleEndian(header, static_cast<std::uint32_t>(c.sizes[frame]));
    stream.insert(stream.end(), header, header + 4);
    for (std::size_t i = 0; i < c.sizes[frame]; ++i) {
      stream.push_back(patternByte(frame, i));
    }
  }
  auto [local, peer] = Socket::connectedPair();
  std::thread writer([&, peerEnd = peer] {
    for (std::size_t at = 0; at < stream.size(); at += c.piece) {
      const std::size_t length = std::min(c.piece, stream.size() - at);
      peerEnd->send(ByteBuffer::copyOf(std::span(stream).subspan(at, length)));
    }
    peerEnd->hangUp();
  });
  FrameAssembler assembler(16U << 20);
  std::vector<std::int8_t> staging(FrameReader::stagingSize);
  auto chunks = std::make_unique<detail::ReceiveChunks>();
  Collector sink(c.sliced ? chunks.get() : nullptr);
  for (;;) {
    if (!c.waitForFirst) {
      pollfd readable{local->getDescriptor(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 20000), 1);
    }
    const FrameAssembler::Turn turn = c.sliced ? assembler.turn(*local, *chunks, 256U << 10, sink, c.waitForFirst)
                                               : assembler.turn(*local, staging, 256U << 10, sink, c.waitForFirst);
    if (turn == FrameAssembler::Turn::ended) {
      break;
    }
  }
  chunks.reset();  // the slices outlive their chunks' reader
  if (c.sliced) {
    EXPECT_GT(sink.sliced, 0U);
  }
  writer.join();
  EXPECT_EQ(assembler.getFailure().reason, FrameReader::StopReason::endOfStream);
  ASSERT_EQ(sink.frames.size(), c.sizes.size());
  for (std::size_t frame = 0; frame < c.sizes.size(); ++frame) {
    ASSERT_EQ(sink.frames[frame].size(), c.sizes[frame]) << "frame " << frame;
    for (std::size_t i = 0; i < c.sizes[frame]; ++i) {
      ASSERT_EQ(sink.frames[frame].data()[i], patternByte(frame, i)) << "frame " << frame << ", byte " << i;
    }
  }
}

const std::vector<std::size_t> mixed = {100, 1U << 20, 300000, 8, 70000, 12, 1U << 20, 1U << 20, 9, 65531, 65532, 20};

INSTANTIATE_TEST_SUITE_P(
    Streams, Assembly,
    ::testing::Values(AssemblyCase{"SmallWaiting", std::vector<std::size_t>(3000, 60), 997, true},
                      AssemblyCase{"SmallPolled", std::vector<std::size_t>(3000, 60), 997, false},
                      AssemblyCase{"LargeWaitingWhole", std::vector<std::size_t>(4, 1U << 20), 1U << 22, true},
                      AssemblyCase{"MixedWaitingInPieces", mixed, 4093, true},
                      AssemblyCase{"MixedWaitingByteByByte", {9, 70000, 10, 9}, 1, true},
                      AssemblyCase{"MixedWaitingWhole", mixed, 1U << 23, true},
                      AssemblyCase{"MixedPolledInPieces", mixed, 4093, false},
                      AssemblyCase{"MixedPolledWhole", mixed, 1U << 23, false},
                      AssemblyCase{"SmallWaitingSliced", std::vector<std::size_t>(30000, 60), 997, true, true},
                      AssemblyCase{"SmallPolledSliced", std::vector<std::size_t>(30000, 60), 1U << 16, false, true},
                      AssemblyCase{"MixedWaitingInPiecesSliced", mixed, 4093, true, true},
                      AssemblyCase{"MixedPolledWholeSliced", mixed, 1U << 23, false, true}),
    [](const auto& info) { return info.param.name; });

// A sink that stops now and then, inside a group of small frames, at a group's first
// frame and at its last: the next turn hands over the frame it stopped at first, and every
// frame arrives once, in order.
TEST(FrameAssembler, ASinkThatStopsInsideAGroupGetsTheRestNextTurn) {
  struct Stopping final : FrameAssembler::Sink {
    Stopping() noexcept = default;
    Stopping(const Stopping&) = delete;
    Stopping& operator=(const Stopping&) = delete;
    virtual ~Stopping() = default;  // virtual, as take() is
    std::set<std::size_t> stopAt{0, 37, 63, 64, 65, 130, 199};
    std::vector<std::size_t> seen;
    bool take(FrameAssembler::Frame& frame) override {
      const std::size_t index = seen.size();
      if (stopAt.erase(index) != 0) {
        return false;  // once each
      }
      EXPECT_EQ(frame.bytes.size(), 10U + index % 7);
      EXPECT_EQ(frame.bytes[0], patternByte(index, 0));
      seen.push_back(index);
      return true;
    }
  };
  constexpr std::size_t frames = 200;
  Bytes stream;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::int8_t header[4];
    storeLittleEndian(header, static_cast<std::uint32_t>(10 + frame % 7));
    stream.insert(stream.end(), header, header + 4);
    for (std::size_t i = 0; i < 10 + frame % 7; ++i) {
      stream.push_back(patternByte(frame, i));
    }
  }
  auto [local, peer] = Socket::connectedPair();
  peer->send(ByteBuffer::copyOf(stream));  // read in one receive: the groups lie in one staging
  peer->hangUp();
  FrameAssembler assembler(1U << 20);
  std::vector<std::int8_t> staging(FrameReader::stagingSize);
  Stopping sink;
  int stops = 0;
  for (;;) {
    const FrameAssembler::Turn turn = assembler.turn(*local, staging, 256U << 10, sink, true);
    if (turn == FrameAssembler::Turn::ended) {
      break;
    }
    stops += turn == FrameAssembler::Turn::stopped ? 1 : 0;
    ASSERT_LT(stops, 100) << "the same frame stops every turn";
  }
  EXPECT_EQ(stops, 7);
  ASSERT_EQ(sink.seen.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(sink.seen[i], i);
  }
  EXPECT_EQ(assembler.getFailure().reason, FrameReader::StopReason::endOfStream);
}

// Large frames whose consumer is done with each before the next arrives are received into
// one buffer in turn, not into fresh memory every time.
TEST(FrameAssembler, LargeFramesDroppedAtOnceTakeTurnsInOneBuffer) {
  struct Pointers final : FrameAssembler::Sink {
    Pointers() noexcept = default;
    Pointers(const Pointers&) = delete;
    Pointers& operator=(const Pointers&) = delete;
    virtual ~Pointers() = default;  // virtual, as take() is
    std::vector<const std::int8_t*> seen;
    std::size_t wrong = 0;
    bool take(FrameAssembler::Frame& frame) override {
      seen.push_back(frame.bytes.data());
      for (std::size_t i = 0; i < frame.bytes.size(); i += 1000) {
        wrong += frame.bytes[i] == patternByte(seen.size() - 1, i) ? 0U : 1U;
      }
      return true;  // the frame's buffer goes when the turn lets go of it
    }
  };
  constexpr std::size_t frames = 4;
  constexpr std::size_t length = std::size_t{1} << 20;
  auto [local, peer] = Socket::connectedPair();
  std::thread writer([&, peerEnd = peer] {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      ByteBuffer bytes = ByteBuffer::forOverwrite(4 + length);
      storeLittleEndian(bytes.data(), static_cast<std::uint32_t>(length));
      for (std::size_t i = 0; i < length; ++i) {
        bytes[4 + i] = patternByte(frame, i);
      }
      peerEnd->send(bytes);
    }
    peerEnd->hangUp();
  });
  FrameAssembler assembler(16U << 20);
  std::vector<std::int8_t> staging(FrameReader::stagingSize);
  Pointers sink;
  while (assembler.turn(*local, staging, 256U << 10, sink, true) != FrameAssembler::Turn::ended) {
  }
  writer.join();
  ASSERT_EQ(sink.seen.size(), frames);
  EXPECT_EQ(sink.wrong, 0U);
  for (std::size_t frame = 1; frame < frames; ++frame) {
    EXPECT_EQ(sink.seen[frame], sink.seen[0]) << "frame " << frame;
  }
}

}  // namespace
}  // namespace quorvex
