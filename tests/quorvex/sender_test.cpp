// Sender over real sockets to a real Manager: one call per message from many threads, large
// payloads among small ones, large frames written by the sending call, flush, a full
// buffer, destruction, and the connection's end.
#include "quorvex/sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/encoding.hpp"
#include "quorvex/manager.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

class Sending : public ::testing::TestWithParam<std::string> {
 protected:
  testing::SocketPair pair = testing::connectedPair(GetParam());
  std::vector<std::shared_ptr<Queue>> queues = {std::make_shared<Queue>(0, noLengthCap),
                                                std::make_shared<Queue>(1, noLengthCap),
                                                std::make_shared<Queue>(2, noLengthCap)};
  Manager manager{pair.first, {.initialQueues = queues}};

  void TearDown() override { manager.shutdown(); }
};

// Each thread sends one message per call to a tag of its own: every message arrives whole
// and in its thread's order, and the frames of different threads never mix.
TEST_P(Sending, MessagesFromManyThreadsArriveWholeAndInOrder) {
  constexpr int perThread = 5000;
  Sender sender(pair.second);
  std::vector<std::jthread> threads;  // joined on every way out of the test
  for (std::uint64_t tag = 0; tag < queues.size(); ++tag) {
    threads.emplace_back([&sender, tag] {
      for (int i = 0; i < perThread; ++i) {
        // Every hundredth payload is larger than the copy limit, so goes out from its own buffer.
        const std::size_t size = i % 100 == 99 ? 100000 : 10 + static_cast<std::size_t>(i % 50);
        std::string payload = std::to_string(i) + ":";
        payload.resize(size, static_cast<char>('a' + tag));
        sender.send(DataMessage(tag, ByteBuffer(payload)));
      }
    });
  }
  for (std::uint64_t tag = 0; tag < queues.size(); ++tag) {
    for (int i = 0; i < perThread; ++i) {
      const auto item = queues[tag]->dequeueFor(20s);
      ASSERT_TRUE(item.has_value()) << "tag " << tag << " message " << i << " never came";
      const std::string text = item->getData().toString();
      ASSERT_EQ(text.substr(0, text.find(':')), std::to_string(i)) << "tag " << tag;
      ASSERT_EQ(text.size(), i % 100 == 99 ? 100000 : 10 + static_cast<std::size_t>(i % 50));
      ASSERT_EQ(text.back(), static_cast<char>('a' + tag)) << "bytes of another thread's frame";
    }
  }
  threads.clear();
  sender.flush();
  EXPECT_EQ(sender.getFramesWritten(), queues.size() * perThread);
  EXPECT_EQ(sender.getFramesSent(), sender.getFramesWritten());
}

TEST_P(Sending, DestructionWritesWhatIsWaitingFirst) {
  {
    Sender sender(pair.second);
    for (int i = 0; i < 1000; ++i) {
      sender.send(DataMessage(1, ByteBuffer(std::to_string(i))));
    }
  }
  for (int i = 0; i < 1000; ++i) {
    const auto item = queues[1]->dequeueFor(20s);
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->getData().toString(), std::to_string(i));
  }
}

// A large frame sent while nothing waits goes out on the sending thread, before send
// returns; the next one, sent while the writer is busy, is written in turn after it.
TEST_P(Sending, ALargeFrameSentWhileNothingWaitsIsWrittenByTheCall) {
  Sender sender(pair.second);
  const std::string large(200000, 'L');
  for (int i = 0; i < 20; ++i) {
    sender.send(DataMessage(1, ByteBuffer(std::to_string(i) + large)));
    EXPECT_EQ(sender.getFramesWritten(), sender.getFramesSent()) << "frame " << i << " was left to the writer";
  }
  sender.send(DataMessage(2, ByteBuffer(std::string("small"))));  // copied, so written by the writer
  sender.flush();
  for (int i = 0; i < 20; ++i) {
    const auto item = queues[1]->dequeueFor(20s);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->getData().toString(), std::to_string(i) + large);
  }
  const auto small = queues[2]->dequeueFor(20s);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->getData().toString(), "small");
}

INSTANTIATE_TEST_SUITE_P(Transports, Sending, ::testing::ValuesIn(testing::transports()));

// A timed send never waits for the socket itself: a large frame nobody reads is queued and
// the call returns.
TEST(Sender, ATimedSendOfALargeFrameLeavesTheWritingToTheWriter) {
  auto [local, peer] = Socket::connectedPair();  // nobody reads `local`
  Sender sender(peer);
  ASSERT_TRUE(sender.sendFor(DataMessage(1, ByteBuffer(std::size_t{16} << 20)), 10s));
  EXPECT_EQ(sender.getFramesSent(), 1U);
  EXPECT_FALSE(sender.flushFor(10ms)) << "16 MiB cannot fit in an unread socket";
  local->close();  // the writer's send fails; the destructor can end
}

TEST(Sender, AFullBufferMakesATimedSendGiveUpWithNothingQueued) {
  auto [local, peer] = Socket::connectedPair();  // nobody reads `local`
  // The connection is full before the Sender writes, so whatever it takes from its buffer
  // stays there: a timed send that gives up has met a buffer that cannot drain, whether or
  // not the writer thread has run yet.
  const std::vector<std::int8_t> filler(std::size_t{1} << 16, 'f');
  while (::send(peer->getDescriptor(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  Sender sender(peer, {.bufferLimit = std::size_t{64} * 1024});
  const DataMessage message(1, ByteBuffer(std::string(1000, 'f')));
  bool gaveUp = false;
  for (int i = 0; i < 100000 && !gaveUp; ++i) {
    gaveUp = !sender.sendFor(message, 10ms);
  }
  ASSERT_TRUE(gaveUp) << "the buffer never filled";
  const std::uint64_t sent = sender.getFramesSent();
  EXPECT_FALSE(sender.flushFor(10ms)) << "frames are still waiting";
  EXPECT_EQ(sender.getFramesSent(), sent);
  local->close();  // the writer's send fails; the destructor can end
}

// Small frames fail on the writer thread, large ones on the sending thread that writes
// them itself: either way the failure is told to every later call.
class SenderEnding : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SenderEnding, TheConnectionsEndFailsLaterSendsAndFlushes) {
  auto [serverFd, clientFd] = testing::tcpConnectedDescriptors();
  const auto client = std::make_shared<Socket>(clientFd);
  Sender sender(client);
  testing::resetConnection(serverFd);
  const DataMessage message(1, ByteBuffer(std::string(GetParam(), 'r')));
  bool failed = false;
  for (int i = 0; i < 100000 && !failed; ++i) {
    try {
      sender.send(message);
      if (i % 100 == 0) {
        std::this_thread::sleep_for(1ms);  // let the writer meet the reset
      }
    } catch (const std::system_error& error) {
      failed = true;
      EXPECT_NE(std::string(error.what()).find("connection failed"), std::string::npos) << error.what();
    }
  }
  ASSERT_TRUE(failed) << "sends to a reset connection went on succeeding";
  EXPECT_THROW(sender.flush(), std::system_error);
  EXPECT_THROW(sender.send(message), std::system_error);
  EXPECT_LT(sender.getFramesWritten(), sender.getFramesSent()) << "what was not written is told, not hidden";
}

INSTANTIATE_TEST_SUITE_P(PayloadSizes, SenderEnding, ::testing::Values(1000, 100000));

// A write cut short on a socket the program made non-blocking leaves part of a frame on
// the wire, by the writer thread (small frames) or by the sending call (large ones): the
// connection is shut down, so the peer reads whole frames and then the end, never a
// frame's start followed by the next one. (A write refused before its first byte leaves
// the stream in step, and it goes on.)
TEST_P(SenderEnding, AWriteCutShortOnANonBlockingSocketEndsTheConnection) {
  auto [local, peer] = Socket::connectedPair();
  ASSERT_EQ(::fcntl(peer->getDescriptor(), F_SETFL, O_NONBLOCK), 0);
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Sender sender(peer);
  const DataMessage message(1, ByteBuffer(std::string(GetParam(), 'n')));
  bool failed = false;
  for (int i = 0; i < 100000 && !failed; ++i) {
    try {
      sender.send(message);
    } catch (const std::system_error& error) {
      failed = true;
      EXPECT_EQ(error.code().value(), EAGAIN) << error.what();
    }
  }
  ASSERT_TRUE(failed) << "a socket nobody reads took every frame";
  Manager manager(local, {.initialQueues = {queue}});
  while (const auto item = queue->dequeueFor(1s, manager.getStopToken())) {
    ASSERT_EQ(item->getData().size(), GetParam());
  }
  if (const auto how = manager.getEnding()) {
    EXPECT_EQ(how->kind, EndingKind::peerClosed) << how->describe();
  } else {
    // Not a byte of the failed write left: the next frame is read as one.
    peer->send(encodeForSend(DataMessage(1, ByteBuffer("in step"))));
    const auto item = queue->dequeueFor(20s);
    ASSERT_TRUE(item) << "the stream is out of step";
    EXPECT_EQ(item->getData().toString(), "in step");
  }
}

// The destructor waits for what is still waiting at most its linger: a peer that never
// reads cannot hold it, and is told of the end (never part of a frame followed by more);
// a peer that reads in time gets everything on a connection that goes on; a peer that
// reset the connection lets it go at once.
enum class LingerPeer { neverReads, readsInTime, resets };

struct LingerCase {
  std::string name;
  std::chrono::milliseconds linger;
  LingerPeer peer;
};

void PrintTo(const LingerCase& c, std::ostream* out) { *out << c.name; }

class SenderLinger : public ::testing::TestWithParam<LingerCase> {};

TEST_P(SenderLinger, BoundsTheDestructorsWait) {
  const LingerCase& c = GetParam();
  auto [localFd, peerFd] = testing::tcpConnectedDescriptors();
  const auto local = std::make_shared<Socket>(localFd);
  const auto peer = std::make_shared<Socket>(peerFd);
  const std::size_t frames = c.peer == LingerPeer::readsInTime ? 200 : 2000;
  const DataMessage message(1, ByteBuffer(std::string(10000, 'l')));  // 20 MB more than the socket holds
  auto sender = std::make_unique<Sender>(local, SenderOptions{.linger = c.linger});
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  std::unique_ptr<Manager> reader;
  if (c.peer == LingerPeer::readsInTime) {
    reader = std::make_unique<Manager>(peer, ManagerOptions{.initialQueues = {queue}});
  }
  std::thread sending([&] {
    for (std::size_t i = 0; i < frames; ++i) {
      if (!sender->sendFor(message, 100ms)) {
        return;  // the buffer is full: the peer does not read
      }
    }
  });
  sending.join();
  if (c.peer == LingerPeer::resets) {
    testing::resetConnection(peerFd);
  }
  const std::uint64_t sent = sender->getFramesSent();
  if (c.peer == LingerPeer::neverReads) {
    EXPECT_GT(sender->getFramesWaiting(), 0U) << "what would be given up is told before destruction";
  }
  sender.reset();  // returns: within the linger, or at once for a reset peer

  if (c.peer == LingerPeer::readsInTime) {
    for (std::uint64_t i = 0; i < sent; ++i) {
      ASSERT_TRUE(queue->dequeueFor(20s)) << "frame " << i << " of " << sent;
    }
    local->send(encodeForSend(DataMessage(1, ByteBuffer("after"))));  // not hung up
    const auto after = queue->dequeueFor(20s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->getData().toString(), "after");
  } else if (c.peer == LingerPeer::neverReads) {
    // The peer reads what was written, then the end.
    const timeval patience{.tv_sec = 20, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(peerFd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)), 0);
    std::vector<std::int8_t> buffer(1 << 16);
    std::int64_t count = 0;
    while ((count = peer->receive(buffer, 0)) > 0) {
    }
    EXPECT_EQ(count, 0) << "the peer was not told of the end";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderLinger,
    ::testing::Values(
        LingerCase{"ZeroGivesUpAtOnce", std::chrono::milliseconds(0), LingerPeer::neverReads},
        LingerCase{"FiniteWithAPeerThatNeverReads", std::chrono::milliseconds(100), LingerPeer::neverReads},
        LingerCase{"APeerThatReadsInTimeGetsEverything", std::chrono::seconds(20), LingerPeer::readsInTime},
        LingerCase{"AResetPeerLetsItGo", std::chrono::seconds(20), LingerPeer::resets}),
    [](const auto& info) { return info.param.name; });

TEST(Sender, RefusesANullSocket) { EXPECT_THROW(Sender(nullptr), std::invalid_argument); }

}  // namespace
}  // namespace quorvex
