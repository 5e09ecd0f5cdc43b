// ReceiveService: what only a shared service shows. The manager suites run on one too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

std::string textOf(const std::optional<QueueItem>& item) {
  return item ? item->getData().toString() : "<nothing within 20 s>";
}

// One connection served by the service: the manager's end, the peer's end and its queue.
struct Served {
  Served(const std::shared_ptr<ReceiveService>& service, testing::SocketPair pair, ManagerOptions options = {})
      : local(std::move(pair.first)), peer(std::move(pair.second)) {
    options.initialQueues.push_back(queue);
    options.service = service;
    manager = std::make_unique<Manager>(local, options);
  }
  std::shared_ptr<Socket> local;
  std::shared_ptr<Socket> peer;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(1, QueuePolicy{0});
  std::unique_ptr<Manager> manager;
};

TEST(ReceiveService, NeedsAThread) {
  EXPECT_THROW(ReceiveService(ReceiveServiceOptions{.threads = 0}), std::invalid_argument);
}

TEST(ReceiveService, ManyTcpConnectionsOnTwoThreadsEachGetEveryFrameInOrder) {
  constexpr int connections = 200;
  constexpr int frames = 50;
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 2});
  const std::size_t threadsBefore = threadsOfThisProcess();
  const auto listener = listen("tcp://127.0.0.1:0");
  std::vector<std::unique_ptr<Served>> served;
  for (int i = 0; i < connections; ++i) {
    auto client = connect(listener->getAddress().toString());
    served.push_back(std::make_unique<Served>(service, testing::SocketPair{listener->accept(), client}));
  }
  EXPECT_EQ(service->getConnectionCount(), static_cast<std::size_t>(connections));
  EXPECT_EQ(threadsOfThisProcess(), threadsBefore) << "a connection on a service costs no thread";

  // Four peers send on every connection at once, interleaved across connections.
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int f = 0; f < frames; ++f) {
        for (int c = s; c < connections; c += 4) {
          testing::sendMessage(*served[static_cast<std::size_t>(c)]->peer, 1, std::to_string(c) + ":" + std::to_string(f));
        }
      }
    });
  }
  for (auto& sender : senders) {
    sender.join();
  }
  for (int c = 0; c < connections; ++c) {
    const Served& one = *served[static_cast<std::size_t>(c)];
    for (int f = 0; f < frames; ++f) {
      const auto item = one.queue->dequeueFor(20s);
      ASSERT_EQ(textOf(item), std::to_string(c) + ":" + std::to_string(f));
      EXPECT_EQ(item->getOrigin(), one.manager->getConnectionId());
    }
  }
  for (auto& one : served) {
    one->manager->shutdown();
  }
  EXPECT_EQ(service->getConnectionCount(), 0U);
}

TEST(ReceiveService, AConnectionStreamingFlatOutDoesNotStarveAnotherOnItsThread) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  // Frames of one byte for a queue capped at nothing: each one is received, copied and
  // offered to the queue, which drops it, so the reader is the slower side and the busy
  // socket never runs dry, while nothing piles up.
  const auto full = std::make_shared<Queue>(2, QueuePolicy::LENGTH_CAP);
  full->setLengthCap(0);
  Served busy(service, Socket::connectedPair(), {.initialQueues = {full}});
  Served quiet(service, Socket::connectedPair());
  const ByteBuffer burst = [] {
    std::vector<std::int8_t> bytes;
    const auto frame = testing::handMadeFrame(2, "x");
    for (int i = 0; i < 20000; ++i) {
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return ByteBuffer::copyOf(bytes);
  }();
  std::atomic<bool> streaming{true};
  std::vector<std::thread> streams;
  for (int s = 0; s < 2; ++s) {
    streams.emplace_back([&] {
      try {
        while (streaming.load()) {
          busy.peer->send(burst);
        }
      } catch (const std::system_error&) {
        // the manager's end was closed under a blocked send
      }
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return busy.manager->getCounters().droppedByCap > 100000; }));
  // The quiet connection's frame is read while the other one still streams.
  testing::sendMessage(*quiet.peer, 1, "heard");
  EXPECT_EQ(textOf(quiet.queue->dequeueFor(20s)), "heard");
  streaming.store(false);
  busy.manager->shutdown();  // the peer's blocked sends fail: the loops end
  for (auto& stream : streams) {
    stream.join();
  }
}

TEST(ReceiveService, ALargeFrameArrivingSlowlyDoesNotHoldTheThread) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  Served large(service, Socket::connectedPair());
  Served quiet(service, Socket::connectedPair());
  const std::string payload(std::size_t{4} << 20, 'L');
  const auto frame = testing::handMadeFrame(1, payload);
  const std::size_t firstPart = frame.size() / 3;
  large.peer->send(std::span(frame).first(firstPart));
  // The large frame is a third here and no more is coming for now.
  testing::sendMessage(*quiet.peer, 1, "heard");
  EXPECT_EQ(textOf(quiet.queue->dequeueFor(20s)), "heard");
  large.peer->send(std::span(frame).subspan(firstPart));
  EXPECT_EQ(textOf(large.queue->dequeueFor(20s)), payload);
}

TEST(ReceiveService, APausedConnectionStopsBeingReadWhileTheOthersGoOn) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  Served paused(service, Socket::connectedPair(), {.payloadBudget = 4096, .budgetPolicy = BudgetPolicy::pause});
  Served other(service, Socket::connectedPair());
  constexpr int frames = 2000;
  std::thread flood([&] {
    for (int i = 0; i < frames; ++i) {
      testing::sendMessage(*paused.peer, 1, std::to_string(i) + std::string(1000, '.'));
    }
  });
  // The budget holds about four frames; the rest wait in the kernel, the peer blocked.
  ASSERT_TRUE(testing::eventually([&] { return paused.queue->size() >= 4; }));
  for (int i = 0; i < 100; ++i) {
    testing::sendMessage(*other.peer, 1, std::to_string(i));
    ASSERT_EQ(textOf(other.queue->dequeueFor(20s)), std::to_string(i));
  }
  EXPECT_LE(paused.queue->size(), 5U);
  for (int i = 0; i < frames; ++i) {
    const auto item = paused.queue->dequeueFor(20s);
    ASSERT_TRUE(item) << "frame " << i;
    ASSERT_EQ(std::stoi(item->getData().toString()), i);
  }
  flood.join();
  EXPECT_EQ(paused.manager->getCounters().droppedByBudget, 0U);
}

TEST(ReceiveService, ASocketClosedBehindItsManagersBackEndsTheReceiving) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  Served served(service, Socket::connectedPair());
  testing::sendMessage(*served.peer, 1, "before");
  EXPECT_EQ(textOf(served.queue->dequeueFor(20s)), "before");
  served.local->close();  // returns once the service has let go of the descriptor
  const auto how = served.manager->waitForEndingFor(20s);
  ASSERT_TRUE(how);
  EXPECT_TRUE(how->kind == EndingKind::ioError || how->kind == EndingKind::peerClosed) << toString(how->kind);
  EXPECT_THROW(served.manager->shutdown(), QuorvexException);
  EXPECT_EQ(service->getConnectionCount(), 0U);
}

}  // namespace
}  // namespace quorvex
