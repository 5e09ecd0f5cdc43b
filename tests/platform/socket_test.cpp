// Socket: one recv per receive, whole sends that never interleave, and a close that is safe
// against calls blocked on the socket and against descriptor reuse.
#include "quorvex/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvex/deadline.hpp"
#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/receiving/socketaccess.hpp"
#include "support/sockets.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

class SocketTest : public ::testing::TestWithParam<std::string> {
 protected:
  testing::SocketPair pair = testing::connectedPair(GetParam());
  Socket& local = *pair.first;
  Socket& peer = *pair.second;
};

TEST_P(SocketTest, ReceiveReturnsWhatOneRecvReturns) {
  std::vector<std::int8_t> buffer(8);
  peer.send(ByteBuffer{1, 2, 3});
  EXPECT_EQ(local.receive(std::span(buffer).first(3), MSG_WAITALL), 3);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(local.receive({}, 0), 0);  // empty buffer: 0 at once
  peer.close();
  EXPECT_EQ(local.receive(buffer, 0), 0);  // orderly end of stream
}

TEST_P(SocketTest, ReceiveOnAClosedSocketFailsWithoutTouchingTheDescriptor) {
  local.close();
  EXPECT_FALSE(local.isOpen());
  EXPECT_EQ(local.getDescriptor(), -1);
  std::vector<std::int8_t> buffer(4);
  errno = 0;
  EXPECT_EQ(local.receive(buffer, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(local.receive({}, 0), 0);
  local.close();  // again: nothing happens
}

TEST_P(SocketTest, CloseEndsAReceiveBlockedInAnotherThread) {
  std::atomic<std::int64_t> result{1};
  std::thread reader([&] {
    std::vector<std::int8_t> buffer(16);
    result = local.receive(buffer, MSG_WAITALL);
  });
  // Give the reader time to block; the close must end its receive whenever it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  local.close();
  reader.join();
  EXPECT_LE(result.load(), 0);
}

TEST_P(SocketTest, CloseEndsASendBlockedOnAFullConnection) {
  std::atomic<bool> threw{false};
  std::thread writer([&] {
    const ByteBuffer chunk(std::size_t{1} << 20);
    try {
      for (;;) {
        local.send(chunk);  // nobody reads: the connection fills and send blocks
      }
    } catch (const std::system_error&) {
      threw = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  local.close();
  writer.join();
  EXPECT_TRUE(threw);
}

// Fills the connection from `local` until the kernel takes no more; returns the bytes sent.
std::size_t fillConnection(Socket& local) {
  std::size_t sent = 0;
  for (const std::size_t chunk : {std::size_t{1} << 16, std::size_t{1}}) {
    const std::vector<std::int8_t> bytes(chunk, 'f');
    for (;;) {
      const ssize_t count = ::send(local.getDescriptor(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(count);
    }
  }
  return sent;
}

TEST_P(SocketTest, ATimedSendThatCannotStartLeavesTheConnectionAsItWas) {
  std::size_t sent = 0;
  const std::vector<std::int8_t> one{'x'};
  bool gaveUp = false;
  // TCP may find more room as acknowledgements come in and its buffers grow: fill again
  // until a timed send finds none.
  for (int attempt = 0; attempt < 200 && !gaveUp; ++attempt) {
    sent += fillConnection(local);
    if (local.sendFor(std::span(one), std::chrono::milliseconds(20))) {
      ++sent;
    } else {
      gaveUp = true;
    }
  }
  ASSERT_TRUE(gaveUp) << "the connection never filled";
  // The peer reads everything; then the connection carries on, with no stray byte.
  std::thread reader([&] {
    std::vector<std::int8_t> buffer(sent + 2);
    ASSERT_EQ(peer.receive(buffer, MSG_WAITALL), static_cast<std::int64_t>(sent + 2));
    EXPECT_EQ(std::string(buffer.end() - 2, buffer.end()), "ok");
  });
  const std::vector<std::int8_t> ok{'o', 'k'};
  EXPECT_TRUE(local.sendFor(std::span(ok), std::chrono::hours::max()));
  reader.join();
}

TEST_P(SocketTest, ATimedSendCutShortEndsTheConnection) {
  const std::vector<std::int8_t> large(std::size_t{32} << 20, 'l');  // more than the buffers hold
  try {
    (void)local.sendFor(std::span(large), std::chrono::milliseconds(50));
    ADD_FAILURE() << "a send of 32 MiB that nobody reads finished";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ETIMEDOUT) << error.what();
  }
  // The peer reads what was sent and then the end: never the start of another frame.
  std::vector<std::int8_t> buffer(1 << 16);
  std::int64_t count = 0;
  while ((count = peer.receive(buffer, 0)) > 0) {
  }
  EXPECT_EQ(count, 0);
  EXPECT_THROW(local.send(ByteBuffer("more")), std::system_error);
}

// On a descriptor the program made non-blocking, a full connection fails a send with
// EAGAIN. Cut short after some of its bytes left, the peer would read the next send as
// their rest: the connection is shut down, as for a timed send cut short.
TEST_P(SocketTest, ANonBlockingSendCutShortEndsTheConnection) {
  ASSERT_EQ(::fcntl(local.getDescriptor(), F_SETFL, O_NONBLOCK), 0);
  const std::vector<std::int8_t> large(std::size_t{32} << 20, 'l');  // more than the buffers hold
  try {
    local.send(std::span<const std::int8_t>(large));
    ADD_FAILURE() << "a send of 32 MiB that nobody reads finished";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EAGAIN) << error.what();
  }
  const timeval patience{.tv_sec = 20, .tv_usec = 0};  // a peer never told of the end fails, not hangs
  ASSERT_EQ(::setsockopt(peer.getDescriptor(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)), 0);
  std::vector<std::int8_t> buffer(1 << 16);
  std::int64_t count = 0;
  while ((count = peer.receive(buffer, 0)) > 0) {
  }
  EXPECT_EQ(count, 0) << "the peer reads what was sent and then the end";
  EXPECT_THROW(local.send(ByteBuffer("more")), std::system_error);
}

// When not a byte of it left, the stream is still in step: the connection goes on.
TEST_P(SocketTest, ANonBlockingSendThatCannotStartLeavesTheConnectionAsItWas) {
  ASSERT_EQ(::fcntl(local.getDescriptor(), F_SETFL, O_NONBLOCK), 0);
  std::size_t sent = 0;
  bool refused = false;
  for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
    sent += fillConnection(local);
    try {
      local.send(ByteBuffer("x"));
      ++sent;
    } catch (const std::system_error& error) {
      ASSERT_EQ(error.code().value(), EAGAIN) << error.what();
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the connection never filled";
  std::vector<std::int8_t> buffer(sent + 2);
  ASSERT_EQ(peer.receive(std::span(buffer).first(sent), MSG_WAITALL), static_cast<std::int64_t>(sent));
  local.send(ByteBuffer("ok"));
  ASSERT_EQ(peer.receive(std::span(buffer).first(2), MSG_WAITALL), 2);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "ok");
}

TEST_P(SocketTest, ATimedSendWaitingBehindABlockedSenderGivesUp) {
  (void)fillConnection(local);  // so that the writer below blocks at once, holding the send turn
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    try {
      // Larger than a send buffer can be made, so it blocks however large a unit makes it.
      const ByteBuffer chunk(std::size_t{16} << 20);
      writing = true;
      local.send(chunk);  // nobody reads: blocks until the close below
    } catch (const std::system_error&) {
    }
  });
  while (!writing) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<std::int8_t> one{'x'};
  EXPECT_FALSE(local.sendFor(std::span(one), std::chrono::milliseconds(20)));
  local.close();
  writer.join();
}

TEST_P(SocketTest, SendToAPeerThatHasGoneThrowsInsteadOfRaisingSigpipe) {
  peer.close();
  const ByteBuffer chunk(std::size_t{1} << 16);
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) {
          local.send(chunk);
        }
      },
      std::system_error);
}

// The receiving thread waits this way while consumers read the socket for it: bytes must
// not end the wait, while the bell, the peer's end and a close must.
TEST_P(SocketTest, AWaitForHangUpIgnoresBytesButNotTheBellThePeersEndOrAClose) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Doorbell bell;
  peer.send(ByteBuffer{1, 2, 3});
  EXPECT_FALSE(detail::SocketAccess::waitForHangUp(local, bell, deadlineAfter(milliseconds(20))));
  bell.ring();
  EXPECT_FALSE(detail::SocketAccess::waitForHangUp(local, bell, deadlineAfter(seconds(20))));
  bell.clear();
  peer.close();
  EXPECT_TRUE(detail::SocketAccess::waitForHangUp(local, bell, deadlineAfter(seconds(20))));

  // A close from another thread ends the wait (and only then can the close finish).
  auto [other, otherPeer] = testing::connectedPair(GetParam());
  std::thread waiter([&bell, socket = other] {
    (void)detail::SocketAccess::waitForHangUp(*socket, bell, deadlineAfter(seconds(60)));
  });
  std::this_thread::sleep_for(milliseconds(20));  // the waiter is waiting
  other->close();
  waiter.join();
  EXPECT_FALSE(other->isOpen());
}

TEST_P(SocketTest, ConcurrentSendsNeverInterleave) {
  constexpr int senders = 4;
  constexpr int chunksEach = 16;
  constexpr std::size_t chunkSize = std::size_t{256} * 1024;  // far above one socket buffer
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      ByteBuffer chunk(chunkSize);
      for (auto& byte : chunk) {
        byte = static_cast<std::int8_t>(s + 1);
      }
      for (int i = 0; i < chunksEach; ++i) {
        peer.send(chunk);
      }
    });
  }
  std::vector<std::int8_t> chunk(chunkSize);
  for (int i = 0; i < senders * chunksEach; ++i) {
    std::size_t got = 0;
    while (got < chunkSize) {
      const auto count = local.receive(std::span(chunk).subspan(got), 0);
      ASSERT_GT(count, 0);
      got += static_cast<std::size_t>(count);
    }
    for (std::int8_t byte : chunk) {
      ASSERT_EQ(byte, chunk[0]) << "bytes of two sends interleaved in chunk " << i;
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketTest, ::testing::Values("unix", "tcp"));

// Receives of many bytes that wait for all of them sleep until the rest has come (over TCP
// the kernel's low-water mark is raised for the wait), and end as any such receive does.
class LargeReceives : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr std::size_t size = std::size_t{1} << 20;
  static constexpr std::size_t part = std::size_t{300} << 10;
  testing::SocketPair pair = testing::connectedPair(GetParam());
  Socket& local = *pair.first;
  Socket& peer = *pair.second;
  std::vector<std::int8_t> pattern = [] {
    std::vector<std::int8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<std::int8_t>((i * 31) >> 5);
    }
    return bytes;
  }();

  // `local` receives `into` with MSG_WAITALL on another thread, while `meanwhile` runs here.
  // A receive still waiting 10 s later fails the test, and a close ends it.
  std::int64_t receiveAll(
      std::span<std::int8_t> into, const std::function<void()>& meanwhile = [] {}) {
    std::promise<std::int64_t> result;
    std::future<std::int64_t> done = result.get_future();
    std::thread reader([&] { result.set_value(local.receive(into, MSG_WAITALL)); });
    meanwhile();
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a receive of " << into.size() << " bytes still waits";
      local.close();
    }
    reader.join();
    return done.get();
  }

  int lowWaterMark() {
    int mark = 0;
    socklen_t length = sizeof mark;
    EXPECT_EQ(::getsockopt(local.getDescriptor(), SOL_SOCKET, SO_RCVLOWAT, &mark, &length), 0);
    return mark;
  }
};

TEST_P(LargeReceives, ARestSentInPiecesArrivesWholeWhileThePeerWaitsAndTheMarkIsPutBack) {
  const int mark = 7;  // the program's own, kept
  ASSERT_EQ(::setsockopt(local.getDescriptor(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
  std::vector<std::int8_t> received(size);
  // The peer then waits, the connection open: no byte but the last ends the wait.
  EXPECT_EQ(receiveAll(received,
                       [&] {
                         for (std::size_t at = 0; at < size; at += 100 << 10) {
                           peer.send(std::span(pattern).subspan(at, std::min<std::size_t>(100 << 10, size - at)));
                           std::this_thread::sleep_for(2ms);
                         }
                       }),
            static_cast<std::int64_t>(size));
  EXPECT_TRUE(received == pattern);
  EXPECT_EQ(lowWaterMark(), mark);
  peer.send(ByteBuffer{1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<std::int8_t> small(8);
  EXPECT_EQ(local.receive(small, MSG_WAITALL), 8);
  EXPECT_EQ(small[7], 8);
}

TEST_P(LargeReceives, ThePeersEndPartWayEndsTheWaitWithWhatCame) {
  std::vector<std::int8_t> received(size);
  EXPECT_EQ(receiveAll(received,
                       [&] {
                         peer.send(std::span(pattern).first(part));
                         peer.close();
                       }),
            static_cast<std::int64_t>(part));
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(part), received.begin()));
  EXPECT_EQ(local.receive(received, MSG_WAITALL), 0);
  EXPECT_EQ(lowWaterMark(), 1);
}

TEST_P(LargeReceives, AResetPartWayEndsTheWaitWithWhatCame) {
  std::vector<std::int8_t> received(size);
  const std::int64_t count = receiveAll(received, [&] {
    peer.send(std::span(pattern).first(part));
    std::this_thread::sleep_for(100ms);  // read, and the rest waited for
    const linger immediately{1, 0};
    ASSERT_EQ(::setsockopt(peer.getDescriptor(), SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately), 0);
    peer.close();
  });
  EXPECT_EQ(count, static_cast<std::int64_t>(part));
  // The end, as a receive that waits for all meets it after bytes (over TLS, the
  // close_notify that went before the reset).
  EXPECT_LE(local.receive(received, MSG_WAITALL), 0);
}

TEST_P(LargeReceives, CloseEndsTheWait) {
  std::vector<std::int8_t> received(size);
  EXPECT_LE(receiveAll(received,
                       [&] {
                         peer.send(std::span(pattern).first(part));
                         std::this_thread::sleep_for(50ms);
                         local.close();
                       }),
            static_cast<std::int64_t>(part));
}

INSTANTIATE_TEST_SUITE_P(Transports, LargeReceives, ::testing::ValuesIn(testing::tcpTransports()));

TEST(Socket, AClosedSocketNeverReadsADescriptorNumberReusedByAnother) {
  auto [local, peer] = Socket::connectedPair();
  const int number = local->getDescriptor();
  local->close();
  // Put a new connection under the old number, with a byte waiting on it.
  int fresh[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
  if (fresh[0] != number) {
    ASSERT_EQ(::dup2(fresh[0], number), number);
    ::close(fresh[0]);
  }
  ASSERT_EQ(::write(fresh[1], "x", 1), 1);

  std::int8_t byte = 0;
  EXPECT_EQ(local->receive(std::span(&byte, 1), MSG_DONTWAIT), -1);
  char waiting = 0;
  EXPECT_EQ(::recv(number, &waiting, 1, MSG_DONTWAIT), 1) << "the closed Socket read another connection's byte";
  ::close(number);
  ::close(fresh[1]);
}

TEST(Socket, DestructorClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  { const Socket adopted(fds[0]); }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(fds[1]);
}

TEST(Socket, RejectsANegativeDescriptor) { EXPECT_THROW(Socket(-1), std::invalid_argument); }

}  // namespace
}  // namespace quorvex
