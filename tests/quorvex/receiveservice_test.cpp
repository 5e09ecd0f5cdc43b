// ReceiveService: what only a shared service shows. The manager suites run on one too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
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

// The descriptors of this process's epoll sets.
std::vector<int> epollDescriptors() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[eventpoll]") {
      found.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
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
          testing::sendMessage(*served[static_cast<std::size_t>(c)]->peer, 1,
                               std::to_string(c) + ":" + std::to_string(f));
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
  served.local->close();  // the service lets go of the descriptor at its next turn
  const auto how = served.manager->waitForEndingFor(20s);
  ASSERT_TRUE(how);
  EXPECT_TRUE(how->kind == EndingKind::ioError || how->kind == EndingKind::peerClosed) << toString(how->kind);
  EXPECT_THROW(served.manager->shutdown(), QuorvexException);
  EXPECT_EQ(service->getConnectionCount(), 0U);
}

// Stop callbacks run on the service's thread, and Socket::close may be called from any
// thread: closing another connection's socket there, one the same thread watches, must
// not wait for that thread. The closed connection ends, and the thread reads on.
TEST(ReceiveService, AStopCallbackMayCloseTheSocketOfAnotherConnectionOfItsThread) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  Served ending(service, Socket::connectedPair());
  Served closed(service, Socket::connectedPair());
  Served bystander(service, Socket::connectedPair());
  const std::stop_callback closeAnother(ending.manager->getStopToken(), [&closed] { closed.local->close(); });
  ending.peer->close();

  const auto how = closed.manager->waitForEndingFor(20s);
  ASSERT_TRUE(how) << "the service thread is stuck in the stop callback";
  EXPECT_EQ(how->kind, EndingKind::ioError) << how->describe();
  EXPECT_FALSE(closed.local->isOpen());
  testing::sendMessage(*bystander.peer, 1, "still read");
  EXPECT_EQ(textOf(bystander.queue->dequeueFor(20s)), "still read");
  EXPECT_EQ(service->getConnectionCount(), 1U);
}

// Holds the one thread of `service` inside a stop callback of a connection of its own
// until destroyed (20 s at most), as a program's slow callback would.
class BusyServiceThread {
 public:
  explicit BusyServiceThread(const std::shared_ptr<ReceiveService>& service)
      : blocker(service, Socket::connectedPair()), hold(blocker.manager->getStopToken(), [this] {
          busy.set_value();
          (void)released.wait_for(20s);
        }) {
    blocker.peer->close();
    EXPECT_EQ(busy.get_future().wait_for(20s), std::future_status::ready) << "the service thread never got busy";
  }
  ~BusyServiceThread() { release.set_value(); }
  BusyServiceThread(const BusyServiceThread&) = delete;
  BusyServiceThread& operator=(const BusyServiceThread&) = delete;

 private:
  std::promise<void> busy;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Served blocker;
  std::stop_callback<std::function<void()>> hold;
};

// The name of the calling thread.
std::string threadName() {
  char name[16] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A consumer waiting for an answer reads it from the socket itself: the round trips go on
// while the service's only thread is busy elsewhere, with a receive timeout too, whose
// clock the consumer's reads keep.
class ConsumerReadsItsAnswer : public ::testing::TestWithParam<ManagerOptions> {};

TEST_P(ConsumerReadsItsAnswer, WhileTheServiceThreadIsBusy) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  auto pair = Socket::connectedPair();
  const auto requests = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager answerer(pair.second, {.initialQueues = {requests}});
  Served asker(service, std::move(pair), GetParam());
  std::thread echo([&, socket = asker.peer] {
    while (const auto request = requests->dequeueFor(20s, answerer.getStopToken())) {
      socket->send(encodeForSend(DataMessage(1, request->getData())));
    }
  });
  {
    const BusyServiceThread busy(service);
    for (int i = 0; i < 200; ++i) {
      asker.local->send(encodeForSend(DataMessage(1, ByteBuffer(std::to_string(i)))));
      ASSERT_EQ(textOf(asker.queue->dequeueFor(5s)), std::to_string(i));
    }
    EXPECT_TRUE(asker.manager->isReceiving());
  }
  asker.manager->shutdown();
  EXPECT_EQ(answerer.waitForEndingFor(20s).value_or(Ending{}).kind, EndingKind::peerClosed);
  echo.join();
  EXPECT_THROW(answerer.shutdown(), QuorvexException);  // reports the peer's close
}

INSTANTIATE_TEST_SUITE_P(Options, ConsumerReadsItsAnswer,
                         ::testing::Values(ManagerOptions{}, ManagerOptions{.idleTimeout = 10s, .frameTimeout = 10s}),
                         [](const auto& info) { return info.param.idleTimeout.count() == 0 ? "Untimed" : "Timed"; });

// After a consumer's round trips the service's thread stands aside for a while, as the
// consumer is likely to ask again; once it has not for a stretch, the thread reads again:
// a frame for a queue nobody takes from arrives though the consumer never comes back.
TEST(ReceiveService, TheThreadReadsAgainOnceTheConsumerThatReadForItHasGone) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  auto pair = Socket::connectedPair();
  const auto requests = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager answerer(pair.second, {.initialQueues = {requests}});
  const auto unread = std::make_shared<Queue>(2, QueuePolicy{0});
  Served asker(service, std::move(pair), {.initialQueues = {unread}});
  for (int i = 0; i < 100; ++i) {
    asker.local->send(encodeForSend(DataMessage(1, ByteBuffer(std::to_string(i)))));
    const auto request = requests->dequeueFor(5s);
    ASSERT_TRUE(request);
    asker.peer->send(encodeForSend(DataMessage(1, request->getData())));
    ASSERT_EQ(textOf(asker.queue->dequeueFor(5s)), std::to_string(i));
  }
  asker.peer->send(encodeForSend(DataMessage(2, ByteBuffer("for nobody"))));
  EXPECT_TRUE(testing::eventually([&] { return unread->size() == 1; }));
  asker.manager->shutdown();
  EXPECT_EQ(answerer.waitForEndingFor(20s).value_or(Ending{}).kind, EndingKind::peerClosed);
  EXPECT_THROW(answerer.shutdown(), QuorvexException);  // reports the asker's close
}

// The end of the stream, read by a consumer for itself, is reported by the service's
// thread (where stop callbacks run) once it is free again.
TEST(ReceiveService, AnEndAConsumerReadsIsReportedOnTheServiceThread) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  Served asker(service, Socket::connectedPair());
  std::promise<std::string> endedOn;
  const std::stop_callback noteThread(asker.manager->getStopToken(), [&endedOn] { endedOn.set_value(threadName()); });
  {
    const BusyServiceThread busy(service);
    testing::sendMessage(*asker.peer, 1, "reply");
    asker.peer->close();
    ASSERT_EQ(textOf(asker.queue->dequeueFor(5s)), "reply");
    EXPECT_FALSE(asker.queue->dequeueFor(200ms));  // reads the end, and leaves it
  }
  const auto how = asker.manager->waitForEndingFor(20s);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->kind, EndingKind::peerClosed) << how->describe();
  auto named = endedOn.get_future();
  ASSERT_EQ(named.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(named.get(), "quorvex-service");
  EXPECT_THROW(asker.manager->shutdown(), QuorvexException);
}

// When its epoll set fails, a service thread can read none of its connections any more:
// each ends at once as an ioError with the system's code, so that consumers waiting with
// the stop token return, and the service takes no new connection on that thread. The
// failure is made by putting another file in place of the set's descriptor; the wait in
// progress still watches the set, so bytes wake it and the next wait fails.
TEST(ReceiveService, AFailedEpollSetEndsEachConnectionOfItsThreadAsAnIoError) {
  const std::vector<int> before = epollDescriptors();
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  std::vector<int> made;
  for (const int descriptor : epollDescriptors()) {
    if (std::find(before.begin(), before.end(), descriptor) == before.end()) {
      made.push_back(descriptor);
    }
  }
  ASSERT_EQ(made.size(), 1U);
  Served woken(service, Socket::connectedPair());
  Served paused(service, Socket::connectedPair(), {.payloadBudget = 1, .budgetPolicy = BudgetPolicy::pause});
  testing::sendMessage(*paused.peer, 1, "first");
  testing::sendMessage(*paused.peer, 1, "kept");
  ASSERT_EQ(textOf(paused.queue->dequeueFor(20s)), "first");

  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::dup2(other, made.front()), made.front());
  ::close(other);
  testing::sendMessage(*woken.peer, 1, "wakes the thread");

  for (Served* served : {&woken, &paused}) {
    const auto how = served->manager->waitForEndingFor(20s);
    ASSERT_TRUE(how) << "a connection of the failed thread never ended";
    EXPECT_EQ(how->kind, EndingKind::ioError) << how->describe();
    EXPECT_EQ(how->error, std::errc::invalid_argument) << how->error.message();
    EXPECT_THROW(served->manager->shutdown(), QuorvexException);
  }
  // The bytes that woke it may have come before the failure, or after.
  const auto wakening = woken.queue->dequeueFor(20s, woken.manager->getStopToken());
  EXPECT_TRUE(!wakening || wakening->getData().toString() == "wakes the thread");
  EXPECT_FALSE(woken.queue->dequeueFor(20s, woken.manager->getStopToken()));
  EXPECT_EQ(service->getConnectionCount(), 0U);
  EXPECT_THROW(Served(service, Socket::connectedPair()), std::system_error);
}

}  // namespace
}  // namespace quorvex
