// Hostile and slow peers over real sockets: a payload budget that pauses the peer or drops
// what does not fit, counters that account for every frame, removed queues that are let go,
// and a trickle of frames that costs the consumer little.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "support/cputime.hpp"
#include "support/receivemode.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

using testing::sendMessage;

// A payload of `size` bytes that starts with its sequence number.
std::string numbered(int sequence, std::size_t size) {
  std::string text = std::to_string(sequence);
  text.resize(size, '.');
  return text;
}

int sequenceOf(const QueueItem& item) { return std::stoi(item.getData().toString()); }

constexpr std::size_t budgetBytes = std::size_t{16} * 1024;
constexpr std::size_t payloadBytes = 1000;

TEST(Budget, PausedReceivingBlocksThePeerAndLosesNothing) {
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(local,
                  testing::inReceiveMode(
                      {.initialQueues = {queue}, .payloadBudget = budgetBytes, .budgetPolicy = BudgetPolicy::pause}));
  // Nobody dequeues yet: the manager takes what fits its budget, then stops reading, the
  // socket's buffers fill, and the peer's sends would block.
  int sent = 0;
  for (;;) {
    const ByteBuffer frame = encodeForSend(DataMessage(1, ByteBuffer(numbered(sent, payloadBytes))));
    const ssize_t count = ::send(peer->getDescriptor(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      break;
    }
    ASSERT_EQ(static_cast<std::size_t>(count), frame.size()) << "a unix socket takes a small frame whole or not at all";
    ++sent;
  }
  ASSERT_TRUE(testing::eventually([&] { return queue->size() == budgetBytes / payloadBytes; }));
  EXPECT_LE(queue->size() * payloadBytes, budgetBytes) << "the queue holds no more than the budget";
  EXPECT_GT(sent, static_cast<int>(budgetBytes / payloadBytes)) << "the peer got ahead into the socket's buffers";

  // Now a consumer takes everything while the peer sends more: every frame, in order.
  constexpr int more = 2000;
  std::thread sender([&, peerEnd = peer] {
    for (int i = 0; i < more; ++i) {
      sendMessage(*peerEnd, 1, numbered(sent + i, payloadBytes));
    }
  });
  for (int expected = 0; expected < sent + more; ++expected) {
    const auto item = queue->dequeueFor(20s);
    ASSERT_TRUE(item.has_value()) << "frame " << expected << " never came";
    ASSERT_EQ(sequenceOf(*item), expected);
  }
  sender.join();
  // Published when the receiving thread next waits for the socket, just after the hand-over.
  ASSERT_TRUE(testing::eventually([&] { return manager.getCounters().framesReceived == std::uint64_t(sent + more); }));
  const ManagerCounters counters = manager.getCounters();
  EXPECT_EQ(counters.droppedByBudget, 0U);
  manager.shutdown();
}

TEST(Budget, ShutdownEndsAPausedReceivingAndDeliversTheFrameItHeld) {
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode(
                             {.initialQueues = {queue}, .payloadBudget = 2000, .budgetPolicy = BudgetPolicy::pause}));
  for (int i = 0; i < 3; ++i) {
    sendMessage(*peer, 1, numbered(i, payloadBytes));
  }
  // The third has been read (nothing waits in the socket) and waits for room.
  const int descriptor = local->getDescriptor();
  ASSERT_TRUE(testing::eventually([&] {
    int unread = 0;
    return queue->size() == 2 && ::ioctl(descriptor, FIONREAD, &unread) == 0 && unread == 0;
  }));
  EXPECT_NO_THROW(manager.shutdown());
  EXPECT_EQ(queue->size(), 3U) << "a frame received whole is delivered";
}

TEST(Budget, DroppingAccountsForEveryFrameAndFreesRoomAsItemsAreTaken) {
  const auto [local, peerEnd] = Socket::connectedPair();
  const std::shared_ptr<Socket> peer = peerEnd;  // a plain variable, for the lambda below
  const auto data = std::make_shared<Queue>(1, QueuePolicy{0});
  const auto marker = std::make_shared<Queue>(2, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {data, marker}, .payloadBudget = budgetBytes}));
  const auto sendThenMark = [&](int count) {
    for (int i = 0; i < count; ++i) {
      sendMessage(*peer, 1, numbered(i, payloadBytes));
    }
    sendMessage(*peer, 2, "");  // empty: always fits; routed after the frames before it
    ASSERT_TRUE(marker->dequeueFor(20s).has_value());
  };
  // The counters are published just after the marker is handed over.
  const auto countersAfter = [&](std::uint64_t frames) {
    EXPECT_TRUE(testing::eventually([&] { return manager.getCounters().framesReceived == frames; }));
    return manager.getCounters();
  };
  sendThenMark(100);
  EXPECT_EQ(data->size(), 16U);
  ManagerCounters counters = countersAfter(101);
  EXPECT_EQ(counters.droppedByBudget, 84U);
  EXPECT_EQ(counters.droppedByCap + counters.droppedUnknownTag, 0U);

  for (int i = 0; i < 8; ++i) {
    (void)data->dequeue();
  }
  sendThenMark(10);  // room for 8 of them
  EXPECT_EQ(data->size(), 16U);
  counters = countersAfter(112);
  EXPECT_EQ(counters.droppedByBudget, 86U);
  EXPECT_EQ(data->getCounters().enqueued, 24U);

  // A queue taken out of the manager takes its bytes with it.
  manager.removeQueue(data);
  const auto other = std::make_shared<Queue>(3, QueuePolicy{0});
  manager.addQueue(other);
  for (int i = 0; i < 16; ++i) {
    sendMessage(*peer, 3, numbered(i, payloadBytes));
  }
  sendMessage(*peer, 2, "");
  ASSERT_TRUE(marker->dequeueFor(20s).has_value());
  EXPECT_EQ(other->size(), 16U);
  manager.shutdown();
}

// Small payloads copied in groups and larger ones copied alone, in bursts longer than one
// hand-over: the bytes that reach the queue never exceed the budget, what the drops leave
// out is counted, and once everything is taken the next burst finds the whole budget free.
TEST(Budget, PayloadsOfChangingSizesAreChargedAndReleasedExactly) {
  const std::vector<std::size_t> sizes = {40, 40, 40, 600, 40, 900, 16, 16, 3000, 200};
  constexpr std::size_t frames = 3000;
  auto [local, peer] = Socket::connectedPair();
  const auto data = std::make_shared<Queue>(1, noLengthCap);
  const auto marker = std::make_shared<Queue>(2, noLengthCap);
  Manager manager(local, testing::inReceiveMode({.initialQueues = {data, marker}, .payloadBudget = budgetBytes}));
  std::vector<std::int8_t> burst;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto frame = testing::handMadeFrame(1, numbered(static_cast<int>(i), sizes[i % sizes.size()]));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  const auto marked = testing::handMadeFrame(2, "");  // empty: always fits
  burst.insert(burst.end(), marked.begin(), marked.end());
  std::size_t queued = 0;
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round));
    peer->send(ByteBuffer::copyOf(burst));
    ASSERT_TRUE(marker->dequeueFor(20s).has_value());
    std::vector<QueueItem> items;
    (void)data->tryDequeueMany(items, frames);
    std::size_t bytes = 0;
    int previous = -1;
    for (const QueueItem& item : items) {
      bytes += item.getData().size();
      EXPECT_GT(sequenceOf(item), previous);
      previous = sequenceOf(item);
    }
    EXPECT_LE(bytes, budgetBytes);
    EXPECT_GE(bytes, budgetBytes - 3000) << "room left that a payload would have fitted";
    queued += items.size();
    // The counters are published just after the marker is handed over.
    ASSERT_TRUE(
        testing::eventually([&] { return manager.getCounters().framesReceived == (round + 1) * (frames + 1); }));
    EXPECT_EQ(manager.getCounters().droppedByBudget, (round + 1) * frames - queued);
  }
  manager.shutdown();
}

// Every frame sent is counted once: delivered, or dropped for a reason.
TEST(Counters, AccountForEveryFrame) {
  auto [local, peer] = Socket::connectedPair();
  const auto open = std::make_shared<Queue>(1, QueuePolicy{0});
  const auto capped = std::make_shared<Queue>(2, QueuePolicy::LENGTH_CAP);
  capped->setLengthCap(2);
  Manager manager(local, testing::inReceiveMode({.initialQueues = {open, capped}}));
  struct Step {
    std::uint64_t tag;
    int count;
    std::size_t size;
  };
  const std::vector<Step> steps = {{1, 5, 10}, {2, 5, 20}, {9, 3, 30}, {1, 1, 0}};
  std::uint64_t bytes = 0;
  for (const Step& step : steps) {
    for (int i = 0; i < step.count; ++i) {
      sendMessage(*peer, step.tag, std::string(step.size, 'c'));
      bytes += 4 + 8 + step.size;
    }
  }
  ASSERT_TRUE(testing::eventually([&] { return open->size() == 6; }));
  ASSERT_TRUE(testing::eventually([&] { return manager.getCounters().framesReceived == 14; }));
  const ManagerCounters counters = manager.getCounters();
  EXPECT_EQ(counters.bytesReceived, bytes);
  EXPECT_EQ(counters.droppedUnknownTag, 3U);
  EXPECT_EQ(counters.droppedByCap, 3U);
  EXPECT_EQ(counters.droppedByBudget, 0U);
  EXPECT_EQ(open->getCounters().enqueued, 6U);
  EXPECT_EQ(open->getCounters().dropped, 0U);
  EXPECT_EQ(capped->getCounters().enqueued, 2U);
  EXPECT_EQ(capped->getCounters().dropped, 3U);
  manager.shutdown();
}

TEST(Counters, ReadWhileFramesFlowTheyOnlyGrow) {
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  constexpr int frames = 20000;
  std::thread sender([&, peerEnd = peer] {
    std::vector<DataMessage> batch;
    for (int i = 0; i < frames; ++i) {
      batch.emplace_back(i % 2 == 0 ? 1 : 7, ByteBuffer("x"));
      if (batch.size() == 100) {
        peerEnd->send(encodeForSend(batch));
        batch.clear();
      }
    }
  });
  ManagerCounters last;
  while (last.framesReceived < frames) {
    const ManagerCounters now = manager.getCounters();
    ASSERT_GE(now.framesReceived, last.framesReceived);
    ASSERT_GE(now.droppedUnknownTag, last.droppedUnknownTag);
    // One snapshot: the drops never run ahead of the frames they are part of.
    ASSERT_LE(now.droppedUnknownTag, now.framesReceived);
    ASSERT_EQ(now.bytesReceived, now.framesReceived * 13);
    last = now;
  }
  sender.join();
  EXPECT_EQ(last.droppedUnknownTag, frames / 2U);
  manager.shutdown();
}

TEST(RemovedQueue, IsNeitherFedNorKeptAliveAfterRemoveQueueReturns) {
  auto [local, peer] = Socket::connectedPair();
  const auto removed = std::make_shared<Queue>(1, QueuePolicy{0});
  const auto marker = std::make_shared<Queue>(2, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {removed, marker}}));
  for (int i = 0; i < 300; ++i) {
    sendMessage(*peer, 1, "before");
  }
  ASSERT_TRUE(testing::eventually([&] { return removed->size() == 300; }));
  manager.removeQueue(removed);
  // The link is quiet now: nothing in the manager may still hold the queue (and its items).
  EXPECT_TRUE(testing::eventually([&] { return removed.use_count() == 1; }))
      << "references besides this test's: " << removed.use_count() - 1;
  for (int i = 0; i < 300; ++i) {
    sendMessage(*peer, 1, "after");
  }
  sendMessage(*peer, 2, "marker");
  ASSERT_TRUE(marker->dequeueFor(20s).has_value());
  EXPECT_EQ(removed->size(), 300U);
  EXPECT_TRUE(testing::eventually([&] { return manager.getCounters().droppedUnknownTag == 300U; }));
  manager.shutdown();
}

using testing::receivingCpuSeconds;
using testing::threadCpuSeconds;

// The share of a core that the trickle's consumer and the receiving thread together may
// use: a consumer woken by the socket reads the frame itself, so the work moves between
// them. A consumer that learns the gap used 33-36 % with its receiving thread (45-58 %
// under ThreadSanitizer, which multiplies what each sleep and wake-up costs), one that
// spun 50 µs for every frame 90 % (86-91 %), so the bound sits between.
#if defined(__SANITIZE_THREAD__)
constexpr double trickleCpuShare = 0.7;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double trickleCpuShare = 0.7;
#else
constexpr double trickleCpuShare = 0.5;
#endif
#else
constexpr double trickleCpuShare = 0.5;
#endif

// One empty frame every 60 µs: a consumer that spun for every one of them would burn most
// of a core; one that learns the gap sleeps instead.
TEST(Trickle, ACoreIsNotBurntWaitingForSparseFrames) {
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  constexpr int frames = 8000;
  std::atomic<bool> stop{false};
  std::thread sender([&, peerEnd = peer] {
    auto next = std::chrono::steady_clock::now();
    const ByteBuffer frame = encodeForSend(DataMessage(1, ByteBuffer()));
    for (int i = 0; i < frames && !stop; ++i) {
      next += 60us;
      std::this_thread::sleep_until(next);
      peerEnd->send(frame);
    }
  });
  double cpu = 0;
  double wall = 0;
  std::thread consumer([&] {
    for (int i = 0; i < 500; ++i) {  // learn the gap first
      (void)queue->dequeueFor(20s);
    }
    const double cpuBefore = threadCpuSeconds() + receivingCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (int i = 500; i < frames; ++i) {
      if (!queue->dequeueFor(20s)) {
        break;
      }
    }
    cpu = threadCpuSeconds() + receivingCpuSeconds() - cpuBefore;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  });
  consumer.join();
  stop = true;
  sender.join();
  EXPECT_LT(cpu, trickleCpuShare * wall) << "consumer and receiving CPU " << cpu << " s over " << wall << " s";
  manager.shutdown();
}

}  // namespace
}  // namespace quorvex
