// Faults over real TCP connections: the peer closing or resetting at every point of a frame,
// shutdown racing the connection's end, signals during a stream, and descriptor reuse by
// other threads while managers come and go.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "support/memory.hpp"
#include "support/receivemode.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

void sendRaw(int fd, const std::vector<std::int8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

enum class Fault { None, Close, Reset };

struct FaultCase {
  std::string name;
  std::vector<std::int8_t> tail;  // sent after the good frames have been delivered
  Fault fault;
  bool normalEnd;  // shutdown returns normally (otherwise QuorvexException)
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class PeerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PeerFault, DeliversTheWholeFramesAndReportsTheEnd) {
  const FaultCase& c = GetParam();
  const auto [server, client] = testing::tcpConnectedDescriptors();
  const auto local = std::make_shared<Socket>(server);
  Manager manager(local, testing::inReceiveMode());
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  manager.addQueue(queue);

  sendRaw(client, testing::handMadeFrame(1, "first"));
  sendRaw(client, testing::handMadeFrame(1, "second"));
  for (const char* expected : {"first", "second"}) {
    const auto item = queue->dequeueFor(20s);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->getData().toString(), expected);
  }
  if (!c.tail.empty()) {
    sendRaw(client, c.tail);
  }
  testing::resetPeakResident();
  const std::size_t peakBefore = testing::peakResidentBytes();
  switch (c.fault) {
    case Fault::None:
      break;
    case Fault::Close:
      ::close(client);
      break;
    case Fault::Reset:
      testing::resetConnection(client);
      break;
  }
  if (c.fault != Fault::None) {
    ASSERT_TRUE(testing::eventually([&] { return !manager.isReceiving(); }));
  }
  if (c.normalEnd) {
    EXPECT_NO_THROW(manager.shutdown());
  } else {
    try {
      manager.shutdown();
      ADD_FAILURE() << "shutdown returned normally";
    } catch (const QuorvexException& error) {
      EXPECT_STREQ(error.what(), "vundle socket error");
    }
  }
  EXPECT_FALSE(queue->tryDequeue().has_value()) << "something arrived besides the whole frames";
  EXPECT_LT(testing::peakGrowthSince(peakBefore), std::size_t{32} << 20);
  if (c.fault == Fault::None) {
    ::close(client);
  }
}

const std::vector<std::int8_t> halfHeader = {12, 0};
const std::vector<std::int8_t> halfPayload = {20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'p', 'a'};
const std::vector<std::int8_t> hugeHeader = {-1, -1, -1, -1, 1, 0, 0, 0};
// A frame of 1 MiB whose first 600 KiB came: the rest is waited for.
const std::vector<std::int8_t> partOfALargeFrame = [] {
  std::vector<std::int8_t> bytes{8, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  bytes.resize(bytes.size() + (std::size_t{600} << 10), 'l');
  return bytes;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerFault,
    ::testing::Values(FaultCase{"ShutdownWhileTheWatcherIsBlocked", {}, Fault::None, true},
                      FaultCase{"CloseBeforeAFrame", {}, Fault::Close, false},
                      FaultCase{"CloseInsideAHeader", halfHeader, Fault::Close, false},
                      FaultCase{"CloseInsideAPayload", halfPayload, Fault::Close, false},
                      FaultCase{"ResetBeforeAFrame", {}, Fault::Reset, false},
                      FaultCase{"ResetInsideAHeader", halfHeader, Fault::Reset, false},
                      FaultCase{"ResetInsideAPayload", halfPayload, Fault::Reset, false},
                      FaultCase{"CloseInsideALargePayload", partOfALargeFrame, Fault::Close, false},
                      FaultCase{"ResetInsideALargePayload", partOfALargeFrame, Fault::Reset, false},
                      FaultCase{"FourGibibyteHeaderThenClose", hugeHeader, Fault::Close, false},
                      FaultCase{"FourGibibyteHeaderThenReset", hugeHeader, Fault::Reset, false}),
    [](const auto& info) { return info.param.name; });

TEST(Faults, ShutdownRacingTheConnectionsEndReportsOneOfTheTwoEnds) {
  for (int round = 0; round < 50; ++round) {
    auto [local, peer] = Socket::connectedPair();
    Manager manager(local, testing::inReceiveMode());
    std::thread closer([peerEnd = peer] { peerEnd->close(); });
    try {
      manager.shutdown();  // normal when it wins the race, the connection's end when it loses
    } catch (const QuorvexException& error) {
      EXPECT_STREQ(error.what(), "vundle socket error");
    }
    closer.join();
    EXPECT_FALSE(manager.isReceiving());
  }
}

extern "C" void onSignal(int /*signal*/) {}

// Frame i of the signal test: sizes up to 5000 bytes, a letter that changes each frame.
std::string streamed(int i) { return std::string(static_cast<std::size_t>(i % 5000), static_cast<char>('a' + i % 26)); }

TEST(Faults, SignalsWhileFramesStreamNeitherCutNorLoseAFrame) {
  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: blocked receives return EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

  // The watcher inherits this thread's mask: it takes the signals; this thread and the
  // ones it starts afterwards block them.
  auto [local, peer] = testing::tcpConnectedPair();
  Manager manager(local, testing::inReceiveMode());
  const auto queue = std::make_shared<Queue>(3, QueuePolicy{0});
  manager.addQueue(queue);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);

  constexpr int frames = 2000;
  std::atomic<bool> streaming{true};
  std::thread signaller([&] {
    while (streaming) {
      ::kill(::getpid(), SIGUSR2);
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread sender([&, peerEnd = peer] {
    for (int i = 0; i < frames; ++i) {
      // Sizes that cross segment and buffer boundaries, written in two pieces.
      const ByteBuffer frame = encodeForSend(DataMessage(3, ByteBuffer(streamed(i))));
      const std::size_t cut = frame.size() / 2;
      peerEnd->send(frame.slice(0, cut));
      peerEnd->send(frame.slice(cut));
    }
  });
  for (int i = 0; i < frames; ++i) {
    const auto item = queue->dequeueFor(20s);
    ASSERT_TRUE(item.has_value()) << "frame " << i << " never arrived";
    ASSERT_EQ(item->getData().toString(), streamed(i));
  }
  streaming = false;
  signaller.join();
  sender.join();
  EXPECT_NO_THROW(manager.shutdown());
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  ::sigaction(SIGUSR2, &previous, nullptr);
}

// Managers come and go on several threads while bystander threads keep opening, using and
// closing descriptors. A manager that read from or closed a descriptor it no longer owned
// would steal or cut a bystander's bytes.
TEST(Faults, ManagersNeverTouchDescriptorsThatOthersReuse) {
  constexpr int managerThreads = 4;
  constexpr int managersEach = 40;
  constexpr int bystanders = 3;
  std::atomic<bool> running{true};
  std::atomic<int> bystanderFailures{0};
  std::atomic<long> bystanderRounds{0};
  std::vector<std::thread> threads;
  for (int b = 0; b < bystanders; ++b) {
    threads.emplace_back([&, b] {
      while (running) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
          ++bystanderFailures;
          return;
        }
        const timeval patience{5, 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        std::vector<char> sent(64, static_cast<char>('A' + b));
        std::vector<char> got(64, 0);
        const bool ok = ::send(fds[0], sent.data(), sent.size(), MSG_NOSIGNAL) == 64 &&
                        ::recv(fds[1], got.data(), got.size(), MSG_WAITALL) == 64 && got == sent;
        if (!ok || ::close(fds[0]) != 0 || ::close(fds[1]) != 0) {
          ++bystanderFailures;
        }
        ++bystanderRounds;
      }
    });
  }
  std::atomic<int> managerFailures{0};
  std::vector<std::thread> managers;
  for (int m = 0; m < managerThreads; ++m) {
    managers.emplace_back([&, m] {
      for (int i = 0; i < managersEach; ++i) {
        auto [local, peer] = Socket::connectedPair();
        auto manager = std::make_unique<Manager>(local, testing::inReceiveMode());
        const auto queue = manager->generateQueue();
        const std::string text = std::to_string(m) + ":" + std::to_string(i);
        peer->send(encodeForSend(DataMessage(queue->getTag(), ByteBuffer(text))));
        const auto item = queue->dequeueFor(20s);
        if (!item || item->getData().toString() != text) {
          ++managerFailures;
        }
        if (i % 2 == 0) {
          manager->shutdown();
        }
        manager.reset();  // the odd ones stop in the destructor
      }
    });
  }
  for (auto& thread : managers) {
    thread.join();
  }
  running = false;
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(managerFailures.load(), 0);
  EXPECT_EQ(bystanderFailures.load(), 0) << "a bystander's descriptor was read from or closed";
  EXPECT_GT(bystanderRounds.load(), 0);
}

}  // namespace
}  // namespace quorvex
