// Tagged messages: exact bytes, zero-copy decoding, size limits, and frames across a real socket.
#include "quorvex/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvex/exceptions.hpp"
#include "support/sockets.hpp"

namespace quorvex {
namespace {

using Bytes = std::vector<int>;

Bytes bytesOf(const ByteBuffer& buffer) {
  Bytes bytes;
  for (std::int8_t byte : buffer) {
    // Elements are signed, so the cast to uint8_t comes before widening to int: 0xFF becomes 255,
    // not -1, and the expected bytes can be written as plain hex.
    bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  return bytes;
}

TEST(DataMessage, EncodesTheseExactBytes) {
  struct Case {
    std::uint64_t tag;
    ByteBuffer payload;
    // The tag takes eight bytes, lowest first, and the payload follows: 258 is 2 + 1 * 256, so it
    // starts 2, 1.
    Bytes encoded;
    // Four more bytes, lowest first, give the length of tag and payload without counting
    // themselves: "abc" gives 8 + 3 = 0x0B.
    Bytes framed;
  };
  const std::vector<Case> cases = {
      {1,
       {0x61, 0x62, 0x63},
       {1, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63},
       {0x0B, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63}},
      {258, {}, {2, 1, 0, 0, 0, 0, 0, 0}, {8, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}},
      {UINT64_MAX,
       {0x00},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       {9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
      {0x0102030405060708, {0x7F}, {8, 7, 6, 5, 4, 3, 2, 1, 0x7F}, {9, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tag " + std::to_string(c.tag));
    const DataMessage message(c.tag, c.payload);
    const ByteBuffer encoded = message.encode();
    EXPECT_EQ(bytesOf(encoded), c.encoded);
    EXPECT_EQ(bytesOf(encodeForSend(message)), c.framed);
    // Encoding must copy the payload, since the tag has to stand directly in front of it.
    EXPECT_FALSE(encoded.sharesStorageWith(c.payload));
    EXPECT_FALSE(encodeForSend(message).sharesStorageWith(c.payload));

    const DataMessage decoded = DataMessage::decode(encoded);
    EXPECT_EQ(decoded.getTag(), c.tag);
    EXPECT_EQ(decoded.getData(), c.payload);
  }
}

TEST(DataMessage, HoldsTheVeryBufferItIsGiven) {
  const ByteBuffer payload("payload");
  const DataMessage message(5, payload);
  // Comparing addresses rather than contents is what catches a copy, which would still be equal.
  EXPECT_EQ(message.getData().data(), payload.data());
  EXPECT_TRUE(message.getData().sharesStorageWith(payload));
}

TEST(DataMessage, DecodeViewsThePayloadInPlace) {
  const ByteBuffer bytes{9, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'};
  const DataMessage message = DataMessage::decode(bytes);
  EXPECT_EQ(message.getTag(), 9U);
  // The payload starts right after the eight tag bytes, so a decode without copying points exactly
  // there.
  EXPECT_EQ(message.getData().data(), bytes.data() + 8);
  EXPECT_TRUE(message.getData().sharesStorageWith(bytes));
  EXPECT_EQ(message.getData().size(), 2U);
}

TEST(DataMessage, DecodeOfFewerThanEightBytesIsOutOfRange) {
  for (std::size_t size : {0U, 1U, 7U}) {
    SCOPED_TRACE(size);
    const ByteBuffer bytes(size);
    try {
      (void)DataMessage::decode(bytes);
      ADD_FAILURE() << "decode accepted " << size << " bytes";
    } catch (const QuorvexException&) {
      // This handler has to come first: an error that is both a QuorvexException and an
      // out_of_range must fail the test.
      ADD_FAILURE() << "decode raised the library's own error";
    } catch (const std::out_of_range&) {
    }
  }
  // Eight bytes are the smallest valid input, a tag with an empty payload.
  EXPECT_EQ(DataMessage::decode(ByteBuffer(std::size_t{8})).getData().size(), 0U);
  EXPECT_EQ(DataMessage::decode(ByteBuffer(std::size_t{9})).getData().size(), 1U);
}

TEST(EncodeForSend, ABatchIsTheSingleFramesBackToBack) {
  // The 300-byte payload gives a length of 308, which needs a second length byte (52, 1).
  const std::vector<DataMessage> messages = {
      {1, ByteBuffer("one")}, {UINT64_MAX, ByteBuffer()}, {42, ByteBuffer(std::size_t{300})}};
  std::string concatenated;
  for (const DataMessage& message : messages) {
    concatenated += encodeForSend(message).toString();
  }
  EXPECT_EQ(encodeForSend(messages).toString(), concatenated);
  EXPECT_TRUE(encodeForSend(std::span<const DataMessage>()).empty());
}

TEST(EncodeForSend, RejectsAPayloadTooLargeForOneFrame) {
  // Mapped lazily: costs address space only, and is never read.
  const DataMessage tooLarge(1, ByteBuffer(maxPayloadLength + 1));
  EXPECT_THROW((void)encodeForSend(tooLarge), std::length_error);
  // The oversized message comes second, so checking just the first of a batch would not be enough.
  const std::vector<DataMessage> batch = {{1, ByteBuffer("ok")}, tooLarge};
  EXPECT_THROW((void)encodeForSend(batch), std::length_error);
}

TEST(EncodeForSend, FramesSentOnASocketDecodeToTheSameMessages) {
  auto [local, peer] = Socket::connectedPair();
  const std::vector<DataMessage> sent = {
      {7, ByteBuffer("first")}, {0, ByteBuffer()}, {UINT64_MAX, ByteBuffer(std::size_t{100000})}};
  // The sends run on their own thread because the 100,000-byte frame may not fit in the socket's
  // buffers, and a blocked send would leave nobody reading.
  std::thread writer([&, peerEnd = peer] {
    peerEnd->send(encodeForSend(sent[0]));
    // The last two messages go out as one batch, yet the reader must still get them one frame at a
    // time.
    peerEnd->send(encodeForSend(std::span(sent).subspan(1)));
  });
  for (const DataMessage& expected : sent) {
    ByteBuffer payload;
    ASSERT_TRUE(receiveMessage(*local, payload));
    // receiveMessage has removed the length; the tag is still in front, as decode expects.
    const DataMessage got = DataMessage::decode(payload);
    EXPECT_EQ(got.getTag(), expected.getTag());
    EXPECT_EQ(got.getData(), expected.getData());
  }
  writer.join();
}

}  // namespace
}  // namespace quorvex
