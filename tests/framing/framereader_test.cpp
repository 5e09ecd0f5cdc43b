// FrameReader against receiveMessage: the same byte streams, written in the same pieces,
// must give the same results call for call.
#include "quorvex/detail/reading/framereader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/detail/memory/littleendian.hpp"
#include "support/memory.hpp"
#include "support/sockets.hpp"

namespace quorvex {
namespace {

using Bytes = std::vector<std::int8_t>;

// A stream under construction.
struct Stream {
  Bytes bytes;
  // The header carries `announced` while `actual` bytes follow, so a smaller `actual` leaves a
  // truncated frame. Values depend on the position in the whole stream, headers included, and on
  // the 256-byte block of the payload: in a first frame, byte 0 sits at position 4 and holds 124,
  // byte 256 at position 260 holds 125.
  Stream& frame(std::uint32_t announced, std::size_t actual) {
    std::int8_t header[4];
    storeLittleEndian(header, announced);
    bytes.insert(bytes.end(), header, header + 4);
    for (std::size_t i = 0; i < actual; ++i) {
      bytes.push_back(static_cast<std::int8_t>((bytes.size() * 31) ^ (i >> 8)));
    }
    return *this;
  }
  Stream& frame(std::uint32_t size) { return frame(size, size); }
  Stream& raw(std::initializer_list<int> values) {
    for (int v : values) {
      bytes.push_back(static_cast<std::int8_t>(v));
    }
    return *this;
  }
};

struct ReaderCase {
  std::string name;
  Bytes stream;
  std::vector<std::size_t> pieces;  // sizes of successive writes; the rest goes in one
  std::uint32_t limit = maxFrameLength;
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

using Result = std::optional<ByteBuffer>;

// Writes the stream in its pieces (each its own send, a pause between them so that the
// reader sees them apart), closes, and records `calls` results of `read`.
template <class Read>
std::vector<Result> readBack(const ReaderCase& c, std::size_t calls, Read read) {
  auto [local, peer] = Socket::connectedPair();
  std::thread writer([&c, peerEnd = peer] {
    std::size_t at = 0;
    for (std::size_t piece : c.pieces) {
      // The pieces may add up to more than the stream, and this keeps them inside it.
      // EveryByteWrittenAlone has 35 bytes and 60 pieces, so its last 25 sends are empty.
      piece = std::min(piece, c.stream.size() - at);
      peerEnd->send(std::span(c.stream).subspan(at, piece));
      at += piece;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    peerEnd->send(std::span(c.stream).subspan(at));
    peerEnd->close();
  });
  std::vector<Result> results;
  // `read` is a factory, called once per stream. A FrameReader can hold bytes beyond the frame it
  // returns, so the same one has to serve every call; a new one per call would lose them.
  auto reader = read(*local, c.limit);
  for (std::size_t i = 0; i < calls; ++i) {
    ByteBuffer payload{0x5A};
    // Shares storage with payload, so the pointer comparison below detects any replacement of it
    // by a failed read.
    const ByteBuffer before = payload;
    if (reader(payload)) {
      results.emplace_back(payload);
    } else {
      EXPECT_EQ(payload.data(), before.data()) << "the out-parameter changed on failure";
      results.emplace_back(std::nullopt);
    }
  }
  writer.join();
  return results;
}

class FrameReaderMatchesReceiveMessage : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FrameReaderMatchesReceiveMessage, CallForCall) {
  const ReaderCase& c = GetParam();
  // The longest case has seven frames, so at least 17 calls come after the last of them. The
  // readers must therefore also agree on what follows the end of a stream or a refused length.
  constexpr std::size_t calls = 24;
  const auto expected = readBack(c, calls, [](Socket& socket, std::uint32_t limit) {
    return [&socket, limit](ByteBuffer& out) { return receiveMessage(socket, out, limit); };
  });
  // Owns the reader while readBack runs, since the lambda handed back holds just a plain pointer
  // to it.
  std::unique_ptr<FrameReader> keep;
  const auto actual = readBack(c, calls, [&keep](Socket& socket, std::uint32_t limit) {
    keep = std::make_unique<FrameReader>(socket, limit);
    return [reader = keep.get()](ByteBuffer& out) { return reader->next(out); };
  });
  // nextInPlace, its bytes copied before the next call, must read the same.
  const auto inPlace = readBack(c, calls, [&keep](Socket& socket, std::uint32_t limit) {
    keep = std::make_unique<FrameReader>(socket, limit);
    return [reader = keep.get()](ByteBuffer& out) {
      FrameReader::Frame frame;
      if (!reader->nextInPlace(frame)) {
        return false;
      }
      EXPECT_FALSE(frame.bytes.empty());
      // A frame may come with a buffer of its own, and then its bytes must be exactly that buffer.
      // Otherwise buffer is empty and bytes alone says where the payload lies.
      if (!frame.buffer.empty()) {
        EXPECT_EQ(frame.bytes.data(), frame.buffer.data());
        EXPECT_EQ(frame.bytes.size(), frame.buffer.size());
      }
      out = ByteBuffer::copyOf(frame.bytes);
      return true;
    };
  });
  for (const auto* reads : {&actual, &inPlace}) {
    SCOPED_TRACE(reads == &actual ? "next" : "nextInPlace");
    ASSERT_EQ(reads->size(), expected.size());
    for (std::size_t i = 0; i < calls; ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      ASSERT_EQ((*reads)[i].has_value(), expected[i].has_value());
      if (expected[i]) {
        ASSERT_EQ((*reads)[i]->size(), expected[i]->size());
        EXPECT_TRUE(*(*reads)[i] == *expected[i]);
      }
    }
  }
}

std::vector<std::size_t> everyByte(std::size_t n) { return std::vector<std::size_t>(n, 1); }

std::vector<std::size_t> randomPieces(std::size_t total, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::size_t> pieces;
  // Pieces are added until they cover the total, so the last may overrun it; readBack cuts it. The
  // fixed seed repeats the same split on every run with the same library. The 71065 bytes of
  // `mixed` need at least 24 pieces.
  for (std::size_t at = 0; at < total;) {
    const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 3000)(random);
    pieces.push_back(piece);
    at += piece;
  }
  return pieces;
}

// The header takes four bytes, so a payload of staging - 4 makes a frame that is exactly as long
// as the staging size. The cases around it are one byte shorter, one byte longer, and a payload
// that alone has that size.
const std::size_t staging = FrameReader::stagingSize;
const Bytes mixed = Stream().frame(8).frame(0).frame(9).frame(1000).frame(8).frame(70000).frame(12).bytes;

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameReaderMatchesReceiveMessage,
    ::testing::Values(
        ReaderCase{"Empty", {}, {}},
        ReaderCase{"SmallFramesBackToBack", Stream().frame(8).frame(9).frame(20).frame(8).bytes, {}},
        ReaderCase{"EmptyFramesBetweenOthers", Stream().frame(0).frame(10).frame(0).frame(0).frame(11).bytes, {}},
        ReaderCase{"ShortFramesThatDecodeWouldRefuse", Stream().frame(1).frame(7).frame(3).bytes, {}},
        ReaderCase{"TruncatedHeaderAtTheEnd", Stream().frame(10).raw({5, 0}).bytes, {}},
        ReaderCase{"TruncatedPayloadAtTheEnd", Stream().frame(10).frame(100, 40).bytes, {}},
        ReaderCase{"TruncatedLargePayloadAtTheEnd", Stream().frame(10).frame(300000, 200000).bytes, {}},
        ReaderCase{"SeveralMebibyteFrameBetweenSmallOnes", Stream().frame(9).frame(3 << 20).frame(10).bytes, {}},
        ReaderCase{"FramesAroundTheStagingSize",
                   Stream()
                       .frame(static_cast<std::uint32_t>(staging - 5))
                       .frame(static_cast<std::uint32_t>(staging - 4))
                       .frame(static_cast<std::uint32_t>(staging - 3))
                       .frame(static_cast<std::uint32_t>(staging))
                       .frame(9)
                       .bytes,
                   {}},
        ReaderCase{"LengthAboveTheLimitThenMore", Stream().frame(10).frame(200).frame(10).bytes, {}, 100},
        ReaderCase{"LengthAtTheLimit", Stream().frame(100).frame(100).bytes, {}, 100},
        ReaderCase{"EveryByteWrittenAlone", Stream().frame(9).frame(0).frame(12).raw({3, 0}).bytes, everyByte(60)},
        ReaderCase{"HeaderSplitAcrossWrites", Stream().frame(20).frame(20).bytes, {2, 2, 25, 3}},
        ReaderCase{"RandomPieces", mixed, randomPieces(mixed.size(), 7)},
        ReaderCase{"OtherRandomPieces", mixed, randomPieces(mixed.size(), 99)}),
    [](const auto& info) { return info.param.name; });

TEST(FrameReader, AHugeAnnouncedLengthThatNeverArrivesCommitsAlmostNothing) {
  auto [local, peer] = Socket::connectedPair();
  peer->send(ByteBuffer{-1, -1, -1, -1, 1, 2, 3});
  peer->close();
  testing::resetPeakResident();
  const std::size_t before = testing::peakResidentBytes();
  // Built after the first measurement, so whatever the reader allocates for itself counts towards
  // the 16 MiB as well.
  FrameReader reader(*local);
  ByteBuffer out;
  EXPECT_FALSE(reader.next(out));
  EXPECT_LT(testing::peakGrowthSince(before), std::size_t{16} << 20);
}

TEST(FrameReader, EachPayloadIsABufferOfItsOwnExactSize) {
  auto [local, peer] = Socket::connectedPair();
  // Both frames go in one send, and the peer stays open: next must return as soon as a frame is
  // whole, without waiting for the end of the stream.
  peer->send(Stream().frame(10).frame(20).bytes);
  FrameReader reader(*local);
  ByteBuffer first;
  ByteBuffer second;
  ASSERT_TRUE(reader.next(first));
  ASSERT_TRUE(reader.next(second));
  EXPECT_EQ(first.size(), 10U);
  EXPECT_EQ(second.size(), 20U);
  EXPECT_FALSE(first.sharesStorageWith(second));
}

TEST(FrameReader, HasStagedFrameTellsWhetherNextWouldWait) {
  auto [local, peer] = Socket::connectedPair();
  FrameReader reader(*local);
  // Nothing has been sent and the socket blocks, so the question has to be answered from what is
  // already staged; a receive here would hang the test.
  EXPECT_FALSE(reader.hasStagedFrame());
  peer->send(Stream().frame(10).frame(10).frame(50, 5).bytes);
  ByteBuffer out;
  ASSERT_TRUE(reader.next(out));  // one receive stages all three
  EXPECT_TRUE(reader.hasStagedFrame());
  ASSERT_TRUE(reader.next(out));
  // The stream has 37 bytes and the two frames read took 14 each. The 9 left are a header
  // announcing 50 and 5 bytes of payload, so another next would have to wait.
  EXPECT_FALSE(reader.hasStagedFrame());  // the third is incomplete
}

}  // namespace
}  // namespace quorvex
