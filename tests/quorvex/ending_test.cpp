// Endings over real sockets: each way a manager's receiving ends, as a waiting consumer,
// getEnding, waitForEnding, shutdown and the peer see it; queues moved to a new manager
// after a reconnect; options that cannot be misread.
#include "quorvex/ending.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvex/encoding.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/manager.hpp"
#include "support/receivemode.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

using testing::sendMessage;

// The trigger also decides the setup: a reset needs a TCP pair, and the non-blocking flag is set
// before the manager starts.
enum class Trigger {
  ShutdownHere,   // this side calls shutdown while the consumer waits
  PeerCloses,     // the peer closes in order
  PeerResets,     // the peer resets (TCP, SO_LINGER 0)
  NonBlocking,    // the manager's socket is non-blocking: its receive fails with EAGAIN
  PeerSendsBytes  // the peer sends `bytes` and stays connected
};

// What shutdown must throw once the receiving has ended.
enum class Thrown { Nothing, QuorvexError, OutOfRange };

struct EndingCase {
  std::string name;
  Trigger trigger;
  // Used by PeerSendsBytes alone.
  std::vector<int> bytes;
  EndingKind kind;
  // Left empty for an orderly end. Its category also tells whether the ending counts as a protocol
  // violation.
  std::error_code error;
  Thrown thrown;
  bool peerSeesTheEnd;  // the connection is hung up on the peer
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

// The peer as a bare descriptor, so that it can close, reset and read exactly as asked.
struct RawPeer {
  std::shared_ptr<Socket> local;
  // Owned here; -1 once it has been closed or given away.
  int fd = -1;

  explicit RawPeer(bool tcp) {
    int fds[2] = {-1, -1};
    if (tcp) {
      std::tie(fds[0], fds[1]) = testing::tcpConnectedDescriptors();
    } else if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    local = std::make_shared<Socket>(fds[0]);
    fd = fds[1];
  }
  ~RawPeer() { closeIt(); }
  // A copy would close the same descriptor number a second time.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // MSG_NOSIGNAL turns a send to a closed connection into a failed assertion instead of a SIGPIPE
  // that kills the test program. A partial send fails too.
  void send(const std::vector<std::int8_t>& bytes) const {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The member becomes -1 before the close, so a later call or the destructor cannot close a
  // number that has since been reused.
  void closeIt() {
    if (fd >= 0) {
      ::close(std::exchange(fd, -1));
    }
  }
  // Gives the descriptor up, so the destructor leaves it alone.
  void reset() { testing::resetConnection(std::exchange(fd, -1)); }
};

class Endings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Endings, AWaitingConsumerGetsEveryItemThenTheEnd) {
  const EndingCase& c = GetParam();
  RawPeer peer(c.trigger == Trigger::PeerResets);
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  // The good frames are there before the manager starts, so even a non-blocking socket reads them.
  peer.send(testing::handMadeFrame(1, "first"));
  peer.send(testing::handMadeFrame(1, "second"));
  if (c.trigger == Trigger::NonBlocking) {
    if (testing::onReceiveService()) {
      // A service always reads without waiting and waits in epoll instead: EAGAIN is no
      // failure there. Its I/O errors are shown by closing the socket behind its back.
      GTEST_SKIP() << "a receive service reads without waiting: EAGAIN does not end it";
    }
    ASSERT_EQ(::fcntl(peer.local->getDescriptor(), F_SETFL, O_NONBLOCK), 0);
    ASSERT_TRUE(testing::eventually([&] {
      int waiting = 0;
      // Wait for all 35 bytes, 17 for "first" and 18 for "second": a manager started earlier could
      // meet EAGAIN before it has read both frames.
      return ::ioctl(peer.local->getDescriptor(), FIONREAD, &waiting) == 0 && waiting == 2 * (4 + 8 + 6) - 1;
    }));
  }
  // The limit of 1024 is what the FrameTooLong case exceeds by one.
  Manager manager(peer.local, testing::inReceiveMode({.frameLengthLimit = 1024, .initialQueues = {queue}}));

  std::vector<std::string> taken;
  // The main thread watches this counter while the consumer runs; the vector itself is read only
  // after the join.
  std::atomic<int> takenCount{0};
  std::thread consumer([&] {
    while (auto item = queue->dequeue(manager.getStopToken())) {
      taken.push_back(item->getData().toString());
      ++takenCount;
    }
  });
  // Both items must be out before the trigger: a reset may discard bytes that were not yet read,
  // and the consumer should be waiting on an empty queue when the end comes.
  ASSERT_TRUE(testing::eventually([&] { return takenCount == 2; }));
  switch (c.trigger) {
    case Trigger::ShutdownHere:
      EXPECT_TRUE(manager.isReceiving());
      EXPECT_FALSE(manager.getEnding().has_value());
      // While the connection lives, the timed wait must run out and return nothing.
      EXPECT_FALSE(manager.waitForEndingFor(10ms).has_value());
      break;
    case Trigger::PeerCloses:
      peer.closeIt();
      break;
    case Trigger::PeerResets:
      peer.reset();
      break;
    case Trigger::NonBlocking:
      break;
    case Trigger::PeerSendsBytes: {
      std::vector<std::int8_t> bytes;
      for (int byte : c.bytes) {
        bytes.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>(byte)));
      }
      peer.send(bytes);
      break;
    }
  }
  // Shutdown comes before the join here, because nothing else would end the receiving and release
  // the consumer.
  if (c.trigger == Trigger::ShutdownHere) {
    EXPECT_NO_THROW(manager.shutdown());
  }
  consumer.join();  // ends only through the stop token
  EXPECT_EQ(taken, (std::vector<std::string>{"first", "second"}));

  const Ending ending = manager.waitForEnding();
  EXPECT_EQ(ending.kind, c.kind) << ending.describe();
  EXPECT_EQ(ending.error, c.error) << ending.describe();
  EXPECT_EQ(ending.framesReceived, 2U);
  // Length and tag bytes count as well: 2 * 12 + 5 + 6 = 35. The bytes of a refused frame are not
  // included.
  EXPECT_EQ(ending.bytesReceived, 2U * (4 + 8) + 5 + 6);
  EXPECT_EQ(ending.isProtocolViolation(), c.error.category() == protocolCategory());
  EXPECT_FALSE(manager.isReceiving());
  ASSERT_TRUE(manager.getEnding().has_value());
  EXPECT_EQ(manager.getEnding()->kind, c.kind);

  if (c.peerSeesTheEnd) {
    char buffer[16];
    // This runs before the shutdown below, so the hang-up must come from the receiving side's own
    // ending. Zero means end of stream; an open connection would block here.
    EXPECT_EQ(::recv(peer.fd, buffer, sizeof(buffer), 0), 0) << "the peer reads the end of the stream";
  }

  switch (c.thrown) {
    case Thrown::Nothing:
      // For ShutDown this is the second call, which must be as quiet as the first.
      EXPECT_NO_THROW(manager.shutdown());
      break;
    case Thrown::QuorvexError:
      try {
        manager.shutdown();
        ADD_FAILURE() << "shutdown returned normally";
      } catch (const QuorvexException& error) {
        EXPECT_STREQ(error.what(), "vundle socket error");
        // The exception carries the ending, so a caller who catches it need not ask the manager.
        ASSERT_TRUE(error.getEnding().has_value());
        EXPECT_EQ(error.getEnding()->kind, c.kind);
        EXPECT_EQ(error.getEnding()->framesReceived, 2U);
      }
      break;
    case Thrown::OutOfRange:
      try {
        manager.shutdown();
        ADD_FAILURE() << "shutdown returned normally";
      } catch (const std::out_of_range& error) {
        try {
          (void)DataMessage::decode(ByteBuffer(3));
        } catch (const std::out_of_range& fromDecode) {
          // The text is compared with what decode really throws for three bytes, the size of the
          // frame sent, so that both ways of meeting a short message read alike.
          EXPECT_STREQ(error.what(), fromDecode.what());
        }
        // Callers can catch a plain out_of_range, while the object's real type still gives access
        // to the ending.
        const auto* detailed = dynamic_cast<const FrameTooShortError*>(&error);
        ASSERT_NE(detailed, nullptr);
        EXPECT_EQ(detailed->getEnding().kind, EndingKind::frameTooShort);
      }
      break;
  }
}

// The bad frames are chosen by their length field: 0 is empty, 3 is less than the eight-byte tag,
// and 0x01, 0x04 is 1 + 4 * 256 = 1025, one over the limit. That last case sends no payload, so
// the length alone must be enough to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Endings,
    ::testing::Values(
        EndingCase{"ShutDown", Trigger::ShutdownHere, {}, EndingKind::shutDown, {}, Thrown::Nothing, false},
        EndingCase{"PeerClosed", Trigger::PeerCloses, {}, EndingKind::peerClosed, {}, Thrown::QuorvexError, false},
        EndingCase{"ConnectionReset",
                   Trigger::PeerResets,
                   {},
                   EndingKind::connectionReset,
                   std::error_code(ECONNRESET, std::system_category()),
                   Thrown::QuorvexError,
                   false},
        EndingCase{"IoError",
                   Trigger::NonBlocking,
                   {},
                   EndingKind::ioError,
                   std::error_code(EAGAIN, std::system_category()),
                   Thrown::QuorvexError,
                   false},
        EndingCase{"EmptyFrame",
                   Trigger::PeerSendsBytes,
                   {0, 0, 0, 0},
                   EndingKind::emptyFrame,
                   ProtocolError::emptyFrame,
                   Thrown::QuorvexError,
                   true},
        EndingCase{"FrameTooShort",
                   Trigger::PeerSendsBytes,
                   {3, 0, 0, 0, 1, 2, 3},
                   EndingKind::frameTooShort,
                   ProtocolError::frameTooShort,
                   Thrown::OutOfRange,
                   true},
        EndingCase{"FrameTooLong",
                   Trigger::PeerSendsBytes,
                   {0x01, 0x04, 0, 0},
                   EndingKind::frameTooLong,
                   ProtocolError::frameTooLong,
                   Thrown::QuorvexError,
                   true}),
    [](const auto& info) { return info.param.name; });

// After a reconnect the same queues serve the new connection; what the first left queued
// is still there, ahead of what the second brings.
TEST(Endings, QueuesMoveToTheManagerOfANewConnectionAndLoseNothing) {
  const auto replies = std::make_shared<Queue>(3, QueuePolicy{0});
  std::vector<std::string> taken;
  {
    auto [local, peer] = Socket::connectedPair();
    Manager first(local, testing::inReceiveMode({.initialQueues = {replies}}));
    for (const char* text : {"a", "b", "c"}) {
      sendMessage(*peer, 3, text);
    }
    // Taking one item leaves "b" and "c" to be carried over.
    taken.push_back(replies->dequeue().getData().toString());
    peer->close();
    // Once the ending is known, the frames sent before the close are in the queue, so the size
    // check below does not race with delivery.
    EXPECT_EQ(first.waitForEnding().kind, EndingKind::peerClosed);
    EXPECT_THROW(first.shutdown(), QuorvexException);
  }
  EXPECT_EQ(replies->size(), 2U);
  auto [local, peer] = Socket::connectedPair();
  Manager second(local, testing::inReceiveMode({.initialQueues = {replies}}));
  sendMessage(*peer, 3, "d");
  peer->close();
  // The stop token ends the loop only when the queue is empty, so "d" is delivered even if the
  // peer's close is noticed first.
  while (auto item = replies->dequeue(second.getStopToken())) {
    taken.push_back(item->getData().toString());
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_THROW(second.shutdown(), QuorvexException);
}

TEST(ManagerOptions, MisuseIsRefusedAtOnce) {
  auto [local, peer] = Socket::connectedPair();
  EXPECT_THROW(Manager(nullptr), std::invalid_argument);
  // Seven bytes cannot hold the eight-byte tag, so no frame could ever be accepted.
  EXPECT_THROW(Manager(local, testing::inReceiveMode({.frameLengthLimit = 7})), std::invalid_argument);
  // The null stands behind a valid queue, so every entry has to be checked.
  EXPECT_THROW(Manager(local, testing::inReceiveMode({.initialQueues = {std::make_shared<Queue>(1), nullptr}})),
               std::invalid_argument);
  EXPECT_THROW(Manager(local, testing::inReceiveMode({.payloadBudget = 4096, .sliceReceivedPayloads = true})),
               std::invalid_argument);
  // Checked after all the refusals, since the same socket serves the working manager below.
  EXPECT_TRUE(local->isOpen()) << "a refused construction leaves the socket alone";

  Manager manager(local, testing::inReceiveMode({.frameLengthLimit = 8}));  // the smallest limit: a tag and no data
  EXPECT_THROW(manager.addQueue(nullptr), std::invalid_argument);
  EXPECT_THROW(manager.removeQueue(nullptr), std::invalid_argument);
  const auto queue = manager.generateQueue();
  sendMessage(*peer, queue->getTag(), "");
  EXPECT_TRUE(queue->dequeueFor(20s).has_value());
  // One byte of data makes the length 9, just over the limit of 8, whereas the empty message
  // before it fitted exactly.
  sendMessage(*peer, queue->getTag(), "x");
  EXPECT_EQ(manager.waitForEnding().kind, EndingKind::frameTooLong);
  EXPECT_THROW(manager.shutdown(), QuorvexException);
}

TEST(ManagerOptions, EmptyOptionsMeanTheDefaults) {
  auto [local, peer] = Socket::connectedPair();
  Manager manager(local, testing::inReceiveMode({}));
  const auto queue = manager.generateQueue();
  // Large enough to show that leaving the limit unset does not mean a limit of zero: the frame's
  // length is 100,008.
  const std::string large(100000, 'q');
  sendMessage(*peer, queue->getTag(), large);
  const auto item = queue->dequeueFor(20s);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->getData().size(), large.size());
  // The peer is still connected, so this is an orderly end and must not throw.
  manager.shutdown();
}

}  // namespace
}  // namespace quorvex
