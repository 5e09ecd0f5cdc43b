// Frame codec over real socket pairs: exact bytes, frame boundaries, every way a read fails,
// signals, limits, and the memory a huge announced length costs.
#include "quorvex/framecodec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/detail/memory/littleendian.hpp"
#include "support/memory.hpp"
#include "support/sockets.hpp"

namespace quorvex {
namespace {

using Bytes = std::vector<int>;

// Elements widen with their sign, so a byte of 0x80 or more comes back negative: 0xFF as -1. The
// literal lists compared with the result stay at or below 0x7F, where this makes no difference.
Bytes bytesOf(const ByteBuffer& buffer) { return {buffer.begin(), buffer.end()}; }

// Going through an unsigned byte lets the tests write values from 0 to 255: 0x80 is stored as
// -128, its bits unchanged. An empty list gives a buffer of size zero.
ByteBuffer bufferOf(const Bytes& bytes) {
  ByteBuffer buffer(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    buffer[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(bytes[i]));
  }
  return buffer;
}

TEST(EncodeVundle, WritesTheLittleEndianLengthThenThePayload) {
  struct Case {
    Bytes payload;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {{}, {0, 0, 0, 0}},
      {{0x61, 0x62, 0x63}, {3, 0, 0, 0, 0x61, 0x62, 0x63}},
  };
  for (const Case& c : cases) {
    const ByteBuffer payload = bufferOf(c.payload);
    const ByteBuffer frame = encodeVundle(payload);
    EXPECT_EQ(bytesOf(frame), c.frame);
    EXPECT_FALSE(frame.sharesStorageWith(payload));
  }
  // 300 is 0x012C, more than one byte can hold, so it shows the byte order: 0x2C first, then 0x01.
  // The frame is 304 bytes, four of header and 300 of payload.
  const ByteBuffer frame300 = encodeVundle(ByteBuffer(std::size_t{300}));
  ASSERT_EQ(frame300.size(), 304U);
  EXPECT_EQ(bytesOf(frame300.slice(0, 4)), bytesOf(ByteBuffer{0x2C, 0x01, 0x00, 0x00}));
}

TEST(EncodeVundle, RejectsAPayloadTooLargeForTheHeader) {
  // Mapped lazily: this costs address space, not memory, and is never read.
  const ByteBuffer huge((std::size_t{1} << 32) + 1);
  // Four bytes count up to 4294967295 and this payload has 4294967297. Cut to 32 bits its length
  // would read as 1, so encoding has to throw before it writes a header.
  EXPECT_THROW((void)encodeVundle(huge), std::length_error);
}

TEST(FrameHeader, IsReadAsUnsignedLittleEndian) {
  const ByteBuffer header{0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(header.data()), 2147483648U);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(ByteBuffer{0x2C, 0x01, 0, 0}.data()), 300U);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(ByteBuffer{-1, -1, -1, -1}.data()), 0xFFFFFFFFU);
}

// What one receiveMessage call gives: a payload, or nullopt for false.
using Result = std::optional<Bytes>;

struct StreamCase {
  std::string name;
  Bytes stream;                  // everything the peer writes before it closes
  // A bare {} here is nullopt, not an empty payload. A frame of length zero also gives false, yet
  // its header is consumed: EmptyFrameThenAGoodOne expects false, then 0x41, then false at the
  // close.
  std::vector<Result> expected;  // successive receiveMessage results
  std::uint32_t limit = maxFrameLength;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class ReceiveMessageStream : public ::testing::TestWithParam<std::tuple<StreamCase, std::string>> {};

TEST_P(ReceiveMessageStream, GivesTheseResultsInOrder) {
  const StreamCase& c = std::get<0>(GetParam());
  auto [local, peer] = testing::connectedPair(std::get<1>(GetParam()));
  std::thread writer([&, peerEnd = peer] {
    peerEnd->send(bufferOf(c.stream));
    peerEnd->close();
  });
  const ByteBuffer before{0x55};
  ByteBuffer out = before;
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    // The copy shares its storage with out, so an equal data pointer after a failure proves that
    // out was left alone. Holding it also keeps the old storage alive, so a new payload cannot
    // land at the same address.
    const ByteBuffer previous = out;
    const bool ok = receiveMessage(*local, out, c.limit);
    ASSERT_EQ(ok, c.expected[i].has_value());
    if (ok) {
      EXPECT_EQ(bytesOf(out), *c.expected[i]);
      EXPECT_FALSE(out.sharesStorageWith(previous));
    } else {
      EXPECT_EQ(out.data(), previous.data()) << "the out-parameter changed on failure";
    }
  }
  EXPECT_EQ(before, ByteBuffer{0x55}) << "a buffer held before was written into";
  writer.join();
}

const std::vector<StreamCase> streamCases = {
    {"TwoFramesBackToBack", {1, 0, 0, 0, 0x41, 2, 0, 0, 0, 0x42, 0x43}, {Bytes{0x41}, Bytes{0x42, 0x43}, {}}},
    {"EmptyFrameThenAGoodOne", {0, 0, 0, 0, 1, 0, 0, 0, 0x41}, {{}, Bytes{0x41}, {}}},
    {"CloseBeforeAnything", {}, {{}, {}}},
    {"CloseInsideAHeader", {0x02, 0x00}, {{}}},
    {"CloseInsideAPayload", {5, 0, 0, 0, 0x41, 0x42}, {{}}},
    {"CloseAfterAGoodFrameThenHalfAHeader", {1, 0, 0, 0, 0x7F, 9}, {Bytes{0x7F}, {}}},
    {"LengthAtTheLimit", {3, 0, 0, 0, 1, 2, 3}, {Bytes{1, 2, 3}}, 3},
    {"LengthAboveTheLimit", {4, 0, 0, 0, 1, 2, 3, 4}, {{}}, 3},
    {"HighBitLengthThenClose", {0, 0, 0, 0x80, 1, 2}, {{}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveMessageStream,
                         ::testing::Combine(::testing::ValuesIn(streamCases), ::testing::ValuesIn(testing::transports())),
                         [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param); });

TEST(ReceiveMessage, FailsOnAClosedSocket) {
  auto [local, peer] = Socket::connectedPair();
  peer->send(encodeVundle(ByteBuffer{1}));
  local->close();
  ByteBuffer out;
  EXPECT_FALSE(receiveMessage(*local, out));
}

TEST(ReceiveMessage, FailsOnANonBlockingSocketWithNoData) {
  auto [local, peer] = Socket::connectedPair();
  // With this flag a receive on the empty socket fails at once instead of blocking. The peer stays
  // open, so the failure below comes from missing data and not from the end of the stream.
  ASSERT_EQ(::fcntl(local->getDescriptor(), F_SETFL, O_NONBLOCK), 0);
  ByteBuffer out{9};
  EXPECT_FALSE(receiveMessage(*local, out));
  EXPECT_EQ(out, ByteBuffer{9});
}

TEST(ReceiveMessage, AHugeAnnouncedLengthThatNeverArrivesCommitsAlmostNothing) {
  auto [local, peer] = Socket::connectedPair();
  peer->send(ByteBuffer{-1, -1, -1, -1, 1, 2, 3});  // announces 4 GiB - 1, sends 3 bytes
  peer->close();
  // The peak is reset after the sends, so the growth measured is that of the receive. The bound is
  // 16 MiB against an announced 4294967295 bytes: memory may follow what arrives, not what the
  // header claims.
  testing::resetPeakResident();
  const std::size_t before = testing::peakResidentBytes();
  ByteBuffer out;
  EXPECT_FALSE(receiveMessage(*local, out));
  EXPECT_LT(testing::peakGrowthSince(before), std::size_t{16} << 20);
}

TEST(ReceiveMessage, AMultiMebibyteFrameArrivesIntact) {
  auto [local, peer] = Socket::connectedPair();
  ByteBuffer payload(std::size_t{24} << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The first term repeats every 256 bytes; the second adds one per 4096, so a block put in the
    // wrong place shows. Byte 0 holds 0 and byte 4096 holds 1.
    payload[i] = static_cast<std::int8_t>(i * 7 + i / 4096);
  }
  std::thread writer([&, peerEnd = peer] { peerEnd->send(encodeVundle(payload)); });
  ByteBuffer out;
  ASSERT_TRUE(receiveMessage(*local, out));
  writer.join();
  EXPECT_EQ(out.size(), payload.size());
  EXPECT_TRUE(out == payload);
}

// The empty body is enough. What matters is that a handler is installed: the default action of
// SIGUSR1 would end the process, and an ignored signal would not interrupt the receive.
extern "C" void ignoreSignal(int /*signal*/) {}

TEST(ReceiveMessage, SignalsWhileWaitingNeitherFailNorCutTheFrame) {
  // A handler without SA_RESTART makes a blocked recv return EINTR, or a short count
  // once part of the frame is in.
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  auto [local, peer] = Socket::connectedPair();
  std::atomic<bool> done{false};
  ByteBuffer out;
  bool ok = false;
  std::thread reader([&, localEnd = local] {
    ok = receiveMessage(*localEnd, out);
    // Set last, and on failure too, so the loop below ends with ok and out already written.
    done = true;
  });
  const ByteBuffer frame = encodeVundle(ByteBuffer(std::string(1000, 'q')));
  std::size_t sent = 0;
  for (int round = 0; !done; ++round) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (sent < frame.size() && round % 3 == 2) {
      // Every third round sends a piece, so signals also hit a reader that is waiting. The four
      // header bytes go singly, then 97 at a time: the 1004 bytes take 15 pieces, the last of 30,
      // and the reader is interrupted within header and payload alike.
      const std::size_t piece = std::min<std::size_t>(frame.size() - sent, sent < 4 ? 1 : 97);
      peer->send(frame.slice(sent, piece));
      sent += piece;
    }
  }
  // The reader is joined before the old action returns, so no signal meant for it can meet the
  // default action.
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out.toString(), std::string(1000, 'q'));
}

}  // namespace
}  // namespace quorvex
