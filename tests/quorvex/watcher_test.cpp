// Manager and watcher over real sockets: routing by tag, every way the watcher ends, and
// many threads sending, consuming and changing the registry at once.
#include "quorvex/watcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/detail/memory/bufferpool.hpp"
#include "quorvex/detail/system/thread.hpp"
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

std::string next(Queue& queue) {
  const auto item = queue.dequeueFor(20s);
  return item ? item->getData().toString() : "<nothing within 20 s>";
}

class Routing : public ::testing::TestWithParam<std::string> {
 protected:
  testing::SocketPair pair = testing::connectedPair(GetParam());
  Socket& peer = *pair.second;
  Manager manager{pair.first, testing::inReceiveMode()};
  std::shared_ptr<Queue> one = std::make_shared<Queue>(1, QueuePolicy{0});
  std::shared_ptr<Queue> two = std::make_shared<Queue>(2, QueuePolicy{0});

  void SetUp() override {
    manager.addQueue(one);
    manager.addQueue(two);
  }
  void TearDown() override { manager.shutdown(); }
};

TEST_P(Routing, EachTagKeepsItsOrderWhenTagsInterleave) {
  for (int i = 0; i < 200; ++i) {
    sendMessage(peer, i % 3 == 0 ? 2 : 1, std::to_string(i));
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(next(i % 3 == 0 ? *two : *one), std::to_string(i));
  }
}

TEST_P(Routing, AFrameForAnUnregisteredTagIsDroppedAndTheNextDelivered) {
  sendMessage(peer, 9, "lost");
  sendMessage(peer, 1, "kept");
  sendMessage(peer, 2, "marker");
  EXPECT_EQ(next(*one), "kept");
  EXPECT_EQ(next(*two), "marker");
  EXPECT_FALSE(one->tryDequeue().has_value());
}

TEST_P(Routing, AnEmptyPayloadArrivesAsAnEmptyItem) {
  sendMessage(peer, 1, "");
  const auto item = one->dequeueFor(20s);
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->getData().empty());
}

TEST_P(Routing, ACappedQueueDropsWhileFull) {
  const auto capped = std::make_shared<Queue>(3);  // LENGTH_CAP, cap 1
  manager.addQueue(capped);
  sendMessage(peer, 3, "first");
  sendMessage(peer, 3, "second");
  sendMessage(peer, 2, "marker");  // routed after both frames for tag 3
  EXPECT_EQ(next(*two), "marker");
  EXPECT_EQ(next(*capped), "first");
  EXPECT_FALSE(capped->tryDequeue().has_value());
}

TEST_P(Routing, ARemovedQueueGetsNothingMore) {
  sendMessage(peer, 1, "before");
  EXPECT_EQ(next(*one), "before");
  manager.removeQueue(one);
  sendMessage(peer, 1, "after");
  sendMessage(peer, 2, "marker");
  EXPECT_EQ(next(*two), "marker");
  EXPECT_FALSE(one->tryDequeue().has_value());
}

TEST_P(Routing, ALargePayloadArrivesWhole) {
  const std::string large(100000, 'z');
  sendMessage(peer, 1, large);
  const auto item = one->dequeueFor(20s);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->getData().toString(), large);
}

INSTANTIATE_TEST_SUITE_P(Transports, Routing, ::testing::ValuesIn(testing::transports()));

// How a watcher can end, and what shutdown then reports.
enum class Outcome { Normal, SocketError, OutOfRange };

struct EndingCase {
  std::string name;
  std::vector<int> bytes;  // written by the peer
  bool peerCloses;         // then the peer closes its end
  std::uint32_t limit;     // the manager's frame length limit
  bool deliversAfter;      // a good frame sent after those bytes still arrives
  bool endsOnItsOwn;       // the watcher ends before shutdown is called
  Outcome outcome;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class Ending : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Ending, ShutdownReportsHowTheWatcherEnded) {
  const EndingCase& c = GetParam();
  auto [local, peer] = Socket::connectedPair();
  Manager manager(local, testing::inReceiveMode({.frameLengthLimit = c.limit}));
  const auto one = std::make_shared<Queue>(1, QueuePolicy{0});
  manager.addQueue(one);
  // The bytes and a good frame after them go in one send: a watcher they end hangs up,
  // which would make a second send fail.
  const ByteBuffer after = encodeForSend(DataMessage(1, ByteBuffer("after")));
  ByteBuffer bytes(c.bytes.size() + after.size());
  for (std::size_t i = 0; i < c.bytes.size(); ++i) {
    bytes[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.bytes[i]));
  }
  std::copy(after.begin(), after.end(), bytes.begin() + c.bytes.size());
  peer->send(bytes);  // "after" is never read when the bytes before it end the watcher
  if (c.peerCloses) {
    peer->close();
  }
  if (c.deliversAfter) {
    EXPECT_EQ(next(*one), "after");
  }
  if (c.endsOnItsOwn) {
    ASSERT_TRUE(testing::eventually([&] { return !manager.isReceiving(); }));
  } else {
    EXPECT_TRUE(manager.isReceiving());
  }
  EXPECT_FALSE(one->tryDequeue().has_value());

  switch (c.outcome) {
    case Outcome::Normal:
      EXPECT_NO_THROW(manager.shutdown());
      break;
    case Outcome::SocketError:
      try {
        manager.shutdown();
        ADD_FAILURE() << "shutdown returned normally";
      } catch (const QuorvexException& error) {
        EXPECT_STREQ(error.what(), "vundle socket error");
      }
      break;
    case Outcome::OutOfRange:
      try {
        manager.shutdown();
        ADD_FAILURE() << "shutdown returned normally";
      } catch (const QuorvexException&) {
        ADD_FAILURE() << "a short frame must not be reported as a socket error";
      } catch (const std::out_of_range&) {
      }
      break;
  }
  EXPECT_FALSE(local->isOpen());
  EXPECT_FALSE(manager.isReceiving());
  EXPECT_NO_THROW(manager.shutdown());  // a second call does nothing
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ending,
    ::testing::Values(
        EndingCase{"PeerConnectedAndSilent", {}, false, maxFrameLength, true, false, Outcome::Normal},
        EndingCase{"PeerClosed", {}, true, maxFrameLength, true, true, Outcome::SocketError},
        EndingCase{"EmptyFrame", {0, 0, 0, 0}, false, maxFrameLength, false, true, Outcome::SocketError},
        EndingCase{
            "FrameTooShortForATag", {3, 0, 0, 0, 1, 2, 3}, false, maxFrameLength, false, true, Outcome::OutOfRange},
        EndingCase{"FrameAboveTheLimit", {0x01, 0x04, 0, 0}, false, 1024, false, true, Outcome::SocketError},
        EndingCase{"FrameAtTheLimit",
                   {0x0C, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
                   false,
                   13,
                   true,
                   false,
                   Outcome::Normal},
        EndingCase{
            "PeerClosedInsideAFrame", {50, 0, 0, 0, 1, 0}, true, maxFrameLength, false, true, Outcome::SocketError}),
    [](const auto& info) { return info.param.name; });

TEST(Routing, InitialQueuesReceiveFramesThatArriveBeforeConstructionEnds) {
  auto [local, peer] = Socket::connectedPair();
  sendMessage(*peer, 4, "early");  // already waiting when the manager starts
  const auto four = std::make_shared<Queue>(4, QueuePolicy{0});
  const auto duplicate = std::make_shared<Queue>(4, QueuePolicy{0});
  const auto five = std::make_shared<Queue>(5, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {four, duplicate, five}}));
  EXPECT_EQ(next(*four), "early");
  EXPECT_EQ(manager.getQueues(), (std::vector<std::shared_ptr<Queue>>{four, five}));  // as addQueue would
  EXPECT_EQ(manager.generateQueue()->getTag(), 0U);
  manager.shutdown();
}

TEST(Ending, DestroyingAManagerWithoutShutdownStopsItsWatcher) {
  std::shared_ptr<Socket> local;
  std::shared_ptr<Socket> peer;
  {
    std::tie(local, peer) = Socket::connectedPair();
    Manager manager(local, testing::inReceiveMode());
    manager.addQueue(std::make_shared<Queue>(1));
  }
  EXPECT_FALSE(local->isOpen());
  {
    std::tie(local, peer) = Socket::connectedPair();
    Manager failed(local, testing::inReceiveMode());
    peer->close();
    ASSERT_TRUE(testing::eventually([&] { return !failed.isReceiving(); }));
  }  // its error is discarded, nothing thrown
}

TEST(Ending, ShutdownFromAConsumerThreadWhileTheWatcherIsBlocked) {
  auto [local, peer] = Socket::connectedPair();
  Manager manager(local, testing::inReceiveMode());
  const auto one = manager.generateQueue();
  sendMessage(*peer, one->getTag(), "stop");
  std::thread consumer([&] {
    if (one->dequeue().getData().toString() == "stop") {
      manager.shutdown();
    }
  });
  consumer.join();
  EXPECT_FALSE(manager.isReceiving());
  EXPECT_FALSE(local->isOpen());
}

// Several senders, a consumer per tag, registry churn while frames arrive: every frame for
// a queue that stays registered arrives exactly once and in order; frames for queues that
// come and go arrive at most once and in order.
TEST(Stress, SendersConsumersAndRegistryChurnTogether) {
  constexpr int senders = 3;
  constexpr int tagsPerSender = 2;
  constexpr int framesPerTag = 3000;
  constexpr std::uint64_t churnTag = 1000;
  const testing::SocketPair pair = testing::tcpConnectedPair();
  Socket& peer = *pair.second;
  Manager manager(pair.first, testing::inReceiveMode());

  std::vector<std::shared_ptr<Queue>> queues;
  for (int t = 0; t < senders * tagsPerSender; ++t) {
    queues.push_back(std::make_shared<Queue>(static_cast<std::uint64_t>(t), QueuePolicy{0}));
    manager.addQueue(queues.back());
  }
  std::vector<std::vector<int>> received(queues.size());
  std::vector<std::thread> consumers;
  for (std::size_t t = 0; t < queues.size(); ++t) {
    consumers.emplace_back([&, t] {
      for (;;) {
        const std::string payload = queues[t]->dequeue().getData().toString();
        if (payload == "end") {
          return;
        }
        received[t].push_back(std::stoi(payload));
      }
    });
  }

  std::atomic<bool> sending{true};
  std::vector<int> churnReceived;
  std::thread churn([&] {
    while (sending) {
      const auto queue = std::make_shared<Queue>(churnTag, QueuePolicy{0});
      manager.addQueue(queue);
      (void)manager.getQueues();
      std::this_thread::sleep_for(100us);
      manager.removeQueue(queue);
      while (auto item = queue->tryDequeue()) {
        churnReceived.push_back(std::stoi(item->getData().toString()));
      }
    }
  });

  // Sender s owns the tags s * tagsPerSender + k.
  const auto tagOf = [](int s, int k) {
    return static_cast<std::uint64_t>(s) * tagsPerSender + static_cast<std::uint64_t>(k);
  };
  std::vector<std::thread> sendersThreads;
  for (int s = 0; s < senders; ++s) {
    sendersThreads.emplace_back([&, s] {
      std::vector<DataMessage> batch;
      for (int i = 0; i < framesPerTag; ++i) {
        batch.clear();
        for (int k = 0; k < tagsPerSender; ++k) {
          batch.emplace_back(tagOf(s, k), ByteBuffer(std::to_string(i)));
        }
        if (s == 0) {
          batch.emplace_back(churnTag, ByteBuffer(std::to_string(i)));
        }
        peer.send(encodeForSend(batch));
      }
      for (int k = 0; k < tagsPerSender; ++k) {
        sendMessage(peer, tagOf(s, k), "end");
      }
    });
  }
  for (auto& thread : sendersThreads) {
    thread.join();
  }
  for (auto& thread : consumers) {
    thread.join();
  }
  sending = false;
  churn.join();
  manager.shutdown();

  for (std::size_t t = 0; t < queues.size(); ++t) {
    ASSERT_EQ(received[t].size(), static_cast<std::size_t>(framesPerTag)) << "tag " << t;
    for (int i = 0; i < framesPerTag; ++i) {
      ASSERT_EQ(received[t][static_cast<std::size_t>(i)], i) << "tag " << t;
    }
  }
  for (std::size_t i = 1; i < churnReceived.size(); ++i) {
    ASSERT_LT(churnReceived[i - 1], churnReceived[i]);
  }
}

TEST(Stress, ShutdownWhileFramesAreInFlight) {
  auto [local, peer] = Socket::connectedPair();
  Manager manager(local, testing::inReceiveMode());
  const auto queue = manager.generateQueue();
  std::thread sender([&, peerEnd = peer] {
    try {
      for (int i = 0;; ++i) {
        sendMessage(*peerEnd, 0, std::to_string(i));
      }
    } catch (const std::system_error&) {  // the manager's end went away
    }
  });
  ASSERT_EQ(next(*queue), "0");
  EXPECT_NO_THROW(manager.shutdown());
  peer->close();
  sender.join();
  int expected = 1;
  while (auto item = queue->tryDequeue()) {
    ASSERT_EQ(item->getData().toString(), std::to_string(expected++));
  }
}

// A consumer that would sleep on a queue fed by one manager waits on the socket instead
// (beside the receiving thread); whatever else can bring an item or end the wait must
// still reach it there.
TEST(WaitingConsumer, WakesForAnItemThatDoesNotComeFromTheSocket) {
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  std::optional<QueueItem> item;
  std::chrono::steady_clock::duration waited{};
  std::thread consumer([&] {
    const auto start = std::chrono::steady_clock::now();
    item = queue->dequeueFor(60s);
    waited = std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(20ms);  // long past any spin: the consumer is waiting
  queue->enqueue(QueueItem(ByteBuffer("from the program")));
  consumer.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->getData().toString(), "from the program");
  EXPECT_LT(waited, 30s) << "woken by its deadline, not by the item";
  manager.shutdown();
}

TEST(WaitingConsumer, ADeadlineAStopAndShutdownEachEndTheWait) {
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  EXPECT_FALSE(queue->dequeueFor(30ms).has_value());

  // True when a consumer waiting with `token` still got an item after `end` ran.
  const auto gotAnItem = [&](const std::stop_token& token, const std::function<void()>& end) {
    std::optional<QueueItem> got = QueueItem(ByteBuffer("unchanged"));
    std::thread consumer([&] { got = queue->dequeue(token); });
    std::this_thread::sleep_for(20ms);  // long past any spin: the consumer is waiting
    end();
    consumer.join();
    return got.has_value();
  };
  std::stop_source stop;
  EXPECT_FALSE(gotAnItem(stop.get_token(), [&] { stop.request_stop(); }));
  EXPECT_FALSE(gotAnItem(manager.getStopToken(), [&] { manager.shutdown(); }));
  // After the end nothing waits on the closed socket: a later wait sleeps and times out.
  EXPECT_FALSE(queue->dequeueFor(10ms).has_value());
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Each queue whose consumer waits on the socket holds a descriptor: many waiting at once
// must not use up the program's own.
TEST(WaitingConsumer, ManyWaitingQueuesHoldABoundedNumberOfDescriptors) {
  auto [local, peer] = Socket::connectedPair();
  Manager manager(local, testing::inReceiveMode());
  constexpr int queues = 300;
  std::vector<std::shared_ptr<Queue>> waited;
  for (int i = 0; i < queues; ++i) {
    waited.push_back(manager.generateQueue());
  }
  const std::size_t before = openDescriptors();
  std::atomic<int> received{0};
  std::vector<std::thread> consumers;
  for (const auto& queue : waited) {
    consumers.emplace_back([&, queue] {
      if (queue->dequeueFor(60s)) {
        ++received;
      }
    });
  }
  std::this_thread::sleep_for(200ms);  // every consumer is past its spin and waiting
  EXPECT_LE(openDescriptors(), before + 256);
  for (const auto& queue : waited) {
    queue->enqueue(QueueItem(ByteBuffer("item")));
  }
  for (auto& consumer : consumers) {
    consumer.join();
  }
  EXPECT_EQ(received.load(), queues);
  manager.shutdown();
}

// Request and reply through two managers, each consumer waiting between its items: a
// wake-up lost between a consumer's last look and its wait would stall the exchange.
TEST(WaitingConsumer, EveryRoundTripCompletes) {
  auto [asking, answering] = Socket::connectedPair();
  const auto requests = std::make_shared<Queue>(1, QueuePolicy{0});
  const auto replies = std::make_shared<Queue>(2, QueuePolicy{0});
  Manager answerer(answering, testing::inReceiveMode({.initialQueues = {requests}}));
  Manager asker(asking, testing::inReceiveMode({.initialQueues = {replies}}));
  constexpr int trips = 10000;
  std::thread echo([&, socket = answering] {
    for (int i = 0; i < trips; ++i) {
      const auto request = requests->dequeueFor(20s);
      if (!request) {
        return;
      }
      socket->send(encodeForSend(DataMessage(2, request->getData())));
    }
  });
  int completed = 0;
  for (; completed < trips; ++completed) {
    asking->send(encodeForSend(DataMessage(1, ByteBuffer(std::to_string(completed)))));
    const auto reply = replies->dequeueFor(20s);
    if (!reply) {
      break;
    }
    ASSERT_EQ(reply->getData().toString(), std::to_string(completed));
  }
  echo.join();
  EXPECT_EQ(completed, trips);
  asker.shutdown();
  try {
    answerer.shutdown();
  } catch (const QuorvexException&) {  // the asker's end closed first
  }
}

// While a consumer's round trips have it read the socket itself (the receiving thread
// then leaves the socket to it), frames for other queues still arrive: for a consumer
// that sleeps between its items, for a queue nobody takes from, and once the round trips
// stop; and the peer's close is still reported.
TEST(WaitingConsumer, OtherQueuesAreFedWhileAConsumerReadsForItself) {
  auto [local, peer] = Socket::connectedPair();
  const auto replies = std::make_shared<Queue>(1, QueuePolicy{0});
  const auto events = std::make_shared<Queue>(2, QueuePolicy{0});
  const auto unread = std::make_shared<Queue>(3, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {replies, events, unread}}));
  const auto requests = std::make_shared<Queue>(9, QueuePolicy{0});
  Manager answerer(peer, testing::inReceiveMode({.initialQueues = {requests}}));
  constexpr int trips = 3000;
  constexpr int eventsAfterTrips = 50;
  std::thread peerSide([&, socket = peer] {
    // Echoes each request as a reply, with an event and a frame nobody reads before it
    // now and then; after the last trip, more events with pauses between.
    for (int i = 0; i < trips; ++i) {
      const auto request = requests->dequeueFor(20s);
      if (!request) {
        return;
      }
      if (i % 10 == 0) {
        sendMessage(*socket, 2, "event " + std::to_string(i / 10));
        sendMessage(*socket, 3, "unread " + std::to_string(i / 10));
      }
      socket->send(encodeForSend(DataMessage(1, request->getData())));
    }
    for (int i = 0; i < eventsAfterTrips; ++i) {
      std::this_thread::sleep_for(2ms);
      sendMessage(*socket, 2, "late " + std::to_string(i));
    }
  });
  std::vector<std::string> seen;
  std::thread eventConsumer([&] {
    while (seen.size() < trips / 10 + eventsAfterTrips) {
      const auto event = events->dequeueFor(20s);
      if (!event) {
        return;
      }
      seen.push_back(event->getData().toString());
    }
  });
  int completed = 0;
  for (; completed < trips; ++completed) {
    local->send(encodeForSend(DataMessage(9, ByteBuffer(std::to_string(completed)))));
    const auto reply = replies->dequeueFor(20s);
    if (!reply || reply->getData().toString() != std::to_string(completed)) {
      break;
    }
  }
  if (completed < trips) {
    answerer.shutdown();  // ends the peer's wait for the next request
  }
  peerSide.join();
  eventConsumer.join();
  ASSERT_EQ(completed, trips);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(trips / 10 + eventsAfterTrips));
  for (int i = 0; i < trips / 10; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], "event " + std::to_string(i));
  }
  for (int i = 0; i < eventsAfterTrips; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(trips / 10 + i)], "late " + std::to_string(i));
  }
  EXPECT_TRUE(testing::eventually([&] { return unread->size() == trips / 10; }));
  answerer.shutdown();  // closes the peer's end
  const auto how = manager.waitForEndingFor(20s);
  ASSERT_TRUE(how.has_value());
  EXPECT_EQ(how->kind, EndingKind::peerClosed);
  try {
    manager.shutdown();
  } catch (const QuorvexException&) {  // the peer closed: shutdown reports it
  }
}

// Consumers that wait on the socket read and route for each other: four queues with a
// consumer each and one without, frames interleaved in short bursts with gaps between,
// so that consumers are often waiting when the next burst comes. Every frame arrives once,
// in order, in its own queue, whichever thread read it.
// Consumers that read the socket for each other, with payloads copied or sliced from the
// buffers they were received into; every payload is kept and only looked at once all have
// come, so that a receive buffer written again while a slice of it is held would show.
class ConsumersReadingForEachOther : public ::testing::TestWithParam<bool> {};

TEST_P(ConsumersReadingForEachOther, LoseNothing) {
  auto [local, peer] = Socket::connectedPair();
  constexpr std::uint64_t consumed = 4;
  constexpr int perQueue = 3000;
  std::vector<std::shared_ptr<Queue>> queues;
  for (std::uint64_t tag = 0; tag <= consumed; ++tag) {
    queues.push_back(std::make_shared<Queue>(tag, QueuePolicy{0}));
  }
  Manager manager(local, testing::inReceiveMode({.initialQueues = queues, .sliceReceivedPayloads = GetParam()}));
  std::vector<std::vector<QueueItem>> received(consumed);
  std::vector<std::thread> consumers;
  for (std::uint64_t tag = 0; tag < consumed; ++tag) {
    consumers.emplace_back([&, tag] {
      for (int i = 0; i < perQueue; ++i) {
        auto item = queues[tag]->dequeueFor(20s);
        if (!item) {
          return;  // missing: the count below shows where
        }
        received[tag].push_back(std::move(*item));
      }
    });
  }
  std::thread sender([&, peerEnd = peer] {
    std::vector<std::int8_t> burst;
    for (int i = 0; i < perQueue; ++i) {
      for (std::uint64_t tag = 0; tag <= consumed; ++tag) {
        const auto frame = testing::handMadeFrame(tag, std::to_string(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
      }
      if (i % 7 == 6) {
        peerEnd->send(ByteBuffer::copyOf(burst));
        burst.clear();
        std::this_thread::sleep_for(100us);
      }
    }
    peerEnd->send(ByteBuffer::copyOf(burst));
  });
  sender.join();
  for (auto& consumer : consumers) {
    consumer.join();
  }
  EXPECT_TRUE(testing::eventually([&] { return queues[consumed]->size() == static_cast<std::size_t>(perQueue); }));
  manager.shutdown();
  for (std::uint64_t tag = 0; tag < consumed; ++tag) {
    ASSERT_EQ(received[tag].size(), static_cast<std::size_t>(perQueue)) << "queue " << tag;
    for (int i = 0; i < perQueue; ++i) {
      ASSERT_EQ(received[tag][static_cast<std::size_t>(i)].getData().toString(), std::to_string(i)) << "queue " << tag;
    }
  }
  for (int i = 0; i < perQueue; ++i) {
    ASSERT_EQ(next(*queues[consumed]), std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Payloads, ConsumersReadingForEachOther, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sliced" : "Copied"; });

// Small payloads received together share a buffer: sliced, the one they were received
// into; copied, a block they were copied into together. A large one keeps its own buffer,
// and all of them outlive the manager.
TEST(SlicedPayloads, ShareTheirReceiveBufferAndOutliveTheManager) {
  for (const bool sliced : {false, true}) {
    SCOPED_TRACE(sliced ? "sliced" : "copied");
    auto [local, peer] = Socket::connectedPair();
    const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
    std::vector<QueueItem> items;
    {
      Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}, .sliceReceivedPayloads = sliced}));
      std::vector<std::int8_t> burst;
      for (const std::string& payload : {std::string("first"), std::string("second"), std::string(100000, 'L')}) {
        const auto frame = testing::handMadeFrame(1, payload);
        burst.insert(burst.end(), frame.begin(), frame.end());
      }
      peer->send(ByteBuffer::copyOf(burst));  // one send: the small frames are received together
      for (int i = 0; i < 3; ++i) {
        auto item = queue->dequeueFor(20s);
        ASSERT_TRUE(item.has_value());
        items.push_back(std::move(*item));
      }
      manager.shutdown();
    }
    EXPECT_EQ(items[0].getData().toString(), "first");
    EXPECT_EQ(items[1].getData().toString(), "second");
    EXPECT_EQ(items[2].getData().toString(), std::string(100000, 'L'));
    EXPECT_TRUE(items[0].getData().sharesStorageWith(items[1].getData()));
    EXPECT_FALSE(items[1].getData().sharesStorageWith(items[2].getData()));
  }
}

// Copied payloads of frames received together share blocks, which bounds what a kept one
// holds: with their frames' headers a block's payloads fit in 1 KiB and in 8 times the block
// one of them would take alone. Payloads too large for that keep a buffer of their own.
// Every payload arrives whole and in order, whatever its size, empty ones too.
TEST(CopiedPayloads, ReceivedTogetherShareABoundedBlock) {
  struct Case {
    std::size_t payload;
    bool shared;  // whether any two payloads share a block (empty ones have no storage)
  };
  for (const Case& c : {Case{0, false}, Case{16, true}, Case{48, true}, Case{200, true}, Case{1000, false},
                        Case{3000, false}, Case{70000, false}}) {
    SCOPED_TRACE("payload of " + std::to_string(c.payload));
    constexpr std::size_t frames = 300;
    auto [local, peer] = Socket::connectedPair();
    const auto queue = std::make_shared<Queue>(1, noLengthCap);
    Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
    std::vector<std::int8_t> burst;
    for (std::size_t i = 0; i < frames; ++i) {
      std::string payload(c.payload, static_cast<char>('a' + i % 26));
      if (c.payload >= 3) {
        payload.replace(0, 3, std::to_string(100 + i % 900));
      }
      const auto frame = testing::handMadeFrame(1, payload);
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    peer->send(ByteBuffer::copyOf(burst));
    std::vector<QueueItem> items;
    while (items.size() < frames && queue->dequeueManyFor(items, frames, 20s) != 0) {
    }
    ASSERT_EQ(items.size(), frames);
    const std::size_t alone = BufferPool::blockFor(c.payload);
    const std::size_t most = std::min<std::size_t>(1024, 8 * alone);
    std::size_t together = 1;
    bool anyShared = false;
    for (std::size_t i = 0; i < frames; ++i) {
      const std::string got = items[i].getData().toString();
      ASSERT_EQ(got.size(), c.payload) << "item " << i;
      if (c.payload >= 3) {
        ASSERT_EQ(got.substr(0, 3), std::to_string(100 + i % 900)) << "item " << i;
      }
      if (i > 0 && c.payload > 0 && items[i].getData().sharesStorageWith(items[i - 1].getData())) {
        anyShared = true;
        ++together;
        // The block's head, then each frame: its length, its tag and its payload.
        ASSERT_LE(detail::storageHeadSize + together * (4 + 8 + c.payload), most) << "item " << i;
      } else {
        together = 1;
      }
    }
    EXPECT_EQ(anyShared, c.shared);
    manager.shutdown();
  }
}

// Payloads whose sizes change from frame to frame, so that groups of several, frames on
// their own and frames too large to share a block follow each other in one burst, in both
// ways of receiving: every payload arrives whole and in order.
TEST(CopiedPayloads, OfChangingSizesArriveWholeAndInOrder) {
  const std::vector<std::size_t> sizes = {500, 500, 16, 16, 16, 0, 1000, 48, 600, 2, 3000, 200, 200, 700, 8};
  constexpr std::size_t frames = 600;
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  std::vector<std::string> sent;
  std::vector<std::int8_t> burst;
  for (std::size_t i = 0; i < frames; ++i) {
    std::string payload(sizes[i % sizes.size()], static_cast<char>('a' + i % 26));
    payload.replace(0, std::min<std::size_t>(payload.size(), 3), std::to_string(100 + i % 900), 0,
                    std::min<std::size_t>(payload.size(), 3));
    const auto frame = testing::handMadeFrame(1, payload);
    burst.insert(burst.end(), frame.begin(), frame.end());
    sent.push_back(std::move(payload));
  }
  peer->send(ByteBuffer::copyOf(burst));
  std::vector<QueueItem> items;
  while (items.size() < frames && queue->dequeueManyFor(items, frames, 20s) != 0) {
  }
  ASSERT_EQ(items.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(items[i].getData().toString(), sent[i]) << "item " << i;
  }
  manager.shutdown();
}

// Frames of one tag read together reach their queue as runs (of the receive chunk, sliced,
// or of blocks they were copied into together), whose payloads are made as they are
// taken. A length cap still applies to each item: a burst into a capped queue keeps
// exactly its first items (a run cut where the cap falls), counts the rest as dropped, and
// hands the kept ones out whole and in order, empty payloads too, however a consumer
// takes them. Frames left in a queue that goes are given back with it (the
// sanitizer builds see a block that is never freed).
struct CappedBurst {
  std::string name;
  std::uint64_t cap;
};

void PrintTo(const CappedBurst& c, std::ostream* out) { *out << c.name; }

class RunsOfABurst : public ::testing::TestWithParam<CappedBurst> {};

TEST_P(RunsOfABurst, ACappedQueueKeepsItsFirstItemsOfABurst) {
  for (const bool sliced : {false, true}) {
    SCOPED_TRACE(sliced ? "sliced" : "copied");
    constexpr std::size_t frames = 300;
    const auto payloadOf = [](std::size_t i) { return i % 10 == 9 ? std::string() : "payload " + std::to_string(i); };
    auto [local, peer] = Socket::connectedPair();
    const auto capped = std::make_shared<Queue>(1);
    capped->setLengthCap(GetParam().cap);
    const auto left = std::make_shared<Queue>(2, QueuePolicy{0});  // dropped with frames waiting
    Manager manager(local, testing::inReceiveMode({.initialQueues = {capped, left}, .sliceReceivedPayloads = sliced}));
    std::vector<std::int8_t> burst;
    constexpr std::size_t together = 5;  // frames of one tag in a row
    for (std::size_t first = 0; first < frames; first += together) {
      for (const std::uint64_t tag : {std::uint64_t{1}, std::uint64_t{2}}) {
        for (std::size_t i = first; i < first + together; ++i) {
          const auto frame = testing::handMadeFrame(tag, payloadOf(i));
          burst.insert(burst.end(), frame.begin(), frame.end());
        }
      }
    }
    peer->send(ByteBuffer::copyOf(burst));
    ASSERT_TRUE(testing::eventually([&] { return manager.getCounters().framesReceived == 2 * frames; }));
    const std::size_t kept = std::min<std::size_t>(GetParam().cap, frames);
    EXPECT_EQ(capped->size(), kept);
    EXPECT_EQ(capped->getCounters().enqueued, kept);
    EXPECT_EQ(capped->getCounters().dropped, frames - kept);
    EXPECT_EQ(manager.getCounters().droppedByCap, frames - kept);
    EXPECT_EQ(left->size(), frames);
    manager.removeQueue(left);
    std::vector<QueueItem> taken;
    while (capped->tryDequeueMany(taken, 7) != 0) {
    }
    ASSERT_EQ(taken.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) {
      ASSERT_EQ(taken[i].getData().toString(), payloadOf(i)) << "item " << i;
      EXPECT_EQ(taken[i].getOrigin(), manager.getConnectionId());
    }
    manager.shutdown();
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, RunsOfABurst,
                         ::testing::Values(CappedBurst{"CapZero", 0}, CappedBurst{"CapOne", 1},
                                           CappedBurst{"CapWithinTheBurst", 137},
                                           CappedBurst{"CapAboveTheBurst", 1000}),
                         [](const auto& info) { return info.param.name; });

// While consumers hold a queue's lock, the reading thread reads on and hands the runs it
// gathered over later: a long burst into a capped queue, whose lock other threads take
// over and over meanwhile, still keeps exactly its first items, in order, and counts the
// rest as dropped, both ways of receiving.
TEST(RunsOfABurst, ReachABusyQueueWholeAndInOrder) {
  for (const bool sliced : {false, true}) {
    SCOPED_TRACE(sliced ? "sliced" : "copied");
    constexpr std::size_t frames = 40000;
    constexpr std::size_t cap = 30000;
    auto [local, peer] = Socket::connectedPair();
    const auto queue = std::make_shared<Queue>(1);
    queue->setLengthCap(cap);
    Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}, .sliceReceivedPayloads = sliced}));
    std::atomic<bool> done{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
      holders.emplace_back([&] {
        while (!done.load()) {
          (void)queue->size();  // takes the queue's lock
        }
      });
    }
    std::vector<std::int8_t> burst;
    for (std::size_t i = 0; i < frames; ++i) {
      const auto frame = testing::handMadeFrame(1, std::to_string(i));
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    peer->send(ByteBuffer::copyOf(burst));
    const bool received = testing::eventually([&] { return manager.getCounters().framesReceived == frames; });
    done = true;
    for (auto& holder : holders) {
      holder.join();
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(queue->getCounters().enqueued, cap);
    EXPECT_EQ(queue->getCounters().dropped, frames - cap);
    EXPECT_EQ(manager.getCounters().droppedByCap, frames - cap);
    std::vector<QueueItem> taken;
    while (queue->tryDequeueMany(taken, 1000) != 0) {
    }
    ASSERT_EQ(taken.size(), cap);
    for (std::size_t i = 0; i < cap; ++i) {
      ASSERT_EQ(taken[i].getData().toString(), std::to_string(i)) << "item " << i;
    }
    manager.shutdown();
  }
}

// Frames of many tags interleaved in one burst, payloads copied or sliced.
class ManyTagsInOneBurst : public ::testing::TestWithParam<bool> {};

// Frames are handed over in the order they arrived across queues too: when a consumer
// has a frame, every frame that came ahead of it, for any queue, is already in its queue.
TEST_P(ManyTagsInOneBurst, NoFrameIsVisibleBeforeOneThatCameAheadOfIt) {
  constexpr std::uint64_t tags = 4;
  constexpr std::uint64_t rounds = 2000;
  auto [local, peer] = Socket::connectedPair();
  std::vector<std::shared_ptr<Queue>> queues;
  for (std::uint64_t tag = 0; tag < tags; ++tag) {
    queues.push_back(std::make_shared<Queue>(tag, noLengthCap));
  }
  Manager manager(local, testing::inReceiveMode({.initialQueues = queues, .sliceReceivedPayloads = GetParam()}));
  std::vector<std::int8_t> burst;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    for (std::uint64_t tag = 0; tag < tags; ++tag) {
      const auto frame = testing::handMadeFrame(tag, std::to_string(i));
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
  }
  peer->send(ByteBuffer::copyOf(burst));
  // Round i of the first tag comes after round i - 1 of every tag, round i of the last
  // tag after round i of every tag.
  for (const std::uint64_t taken : {std::uint64_t{0}, tags - 1}) {
    for (std::uint64_t i = 0; i < rounds; ++i) {
      const auto item = queues[taken]->dequeueFor(20s);
      ASSERT_TRUE(item.has_value());
      for (std::uint64_t tag = 0; tag < tags; ++tag) {
        const std::uint64_t ahead = tag < taken ? i + 1 : i;
        ASSERT_GE(queues[tag]->getCounters().enqueued, ahead) << "tag " << taken << " round " << i << ", tag " << tag;
      }
    }
  }
  manager.shutdown();
}

// More tags than the reader keeps looked up, with runs of one tag among them, a tag nobody
// registered and a capped queue: every queue gets exactly its frames, in order, and the
// drops are counted.
TEST_P(ManyTagsInOneBurst, EachQueueGetsItsOwnFramesInOrder) {
  constexpr std::uint64_t registered = 13;
  constexpr std::uint64_t unknownTag = 99;
  constexpr std::uint64_t cappedTag = 5;
  constexpr std::uint64_t cap = 10;
  auto [local, peer] = Socket::connectedPair();
  std::vector<std::shared_ptr<Queue>> queues;
  for (std::uint64_t tag = 0; tag < registered; ++tag) {
    queues.push_back(tag == cappedTag ? std::make_shared<Queue>(tag) : std::make_shared<Queue>(tag, noLengthCap));
  }
  queues[cappedTag]->setLengthCap(cap);
  Manager manager(local, testing::inReceiveMode({.initialQueues = queues, .sliceReceivedPayloads = GetParam()}));
  std::vector<std::int8_t> burst;
  std::map<std::uint64_t, std::vector<std::string>> sent;
  std::uint64_t frames = 0;
  const auto add = [&](std::uint64_t tag) {
    const std::string payload = std::to_string(tag) + "/" + std::to_string(sent[tag].size());
    const auto frame = testing::handMadeFrame(tag, payload);
    burst.insert(burst.end(), frame.begin(), frame.end());
    sent[tag].push_back(payload);
    ++frames;
  };
  for (std::uint64_t i = 0; i < 3000; ++i) {
    // Mostly a tag per frame in a changing order, every hundredth frame a run of one tag.
    add(i % 100 == 0 ? unknownTag : (i * 7 + i / registered) % registered);
    for (std::uint64_t j = 0; i % 100 == 50 && j < 30; ++j) {
      add(i % registered);
    }
  }
  peer->send(ByteBuffer::copyOf(burst));
  ASSERT_TRUE(testing::eventually([&] { return manager.getCounters().framesReceived == frames; }));
  for (std::uint64_t tag = 0; tag < registered; ++tag) {
    const std::vector<std::string>& expected = sent[tag];
    const std::size_t kept = tag == cappedTag ? cap : expected.size();
    std::vector<QueueItem> taken;
    while (queues[tag]->tryDequeueMany(taken, 64) != 0) {
    }
    ASSERT_EQ(taken.size(), kept) << "tag " << tag;
    for (std::size_t i = 0; i < kept; ++i) {
      ASSERT_EQ(taken[i].getData().toString(), expected[i]) << "tag " << tag;
    }
  }
  EXPECT_EQ(manager.getCounters().droppedUnknownTag, sent[unknownTag].size());
  EXPECT_EQ(manager.getCounters().droppedByCap, sent[cappedTag].size() - cap);
  manager.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Payloads, ManyTagsInOneBurst, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sliced" : "Copied"; });

// A stream that ends or breaks while a consumer waits on the socket may be read by that
// consumer; the ending is still reported by the receiving thread, not thrown into the
// consumer's dequeue: the consumer just sees the stop, the stop callbacks run on a
// receiving thread, and shutdown reports the ending as it always does.
struct WaitedEnding {
  std::string name;
  std::vector<int> bytes;  // sent while the consumer waits; empty: the peer closes
  EndingKind kind;
};

void PrintTo(const WaitedEnding& c, std::ostream* out) { *out << c.name; }

class WaitedEndings : public ::testing::TestWithParam<WaitedEnding> {};

std::string currentThreadName() {
  char name[16] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

TEST_P(WaitedEndings, AreReportedByTheReceivingThread) {
  const WaitedEnding& c = GetParam();
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  std::mutex nameLock;
  std::string stoppedOn;
  const std::stop_callback recordThread(manager.getStopToken(), [&] {
    std::scoped_lock guard(nameLock);
    stoppedOn = currentThreadName();
  });
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    Thread::nameCurrent("test-consumer");
    while (queue->dequeue(manager.getStopToken())) {
      ++taken;
    }
  });
  // A few items with gaps, each waited for on the socket.
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(5ms);
    sendMessage(*peer, 1, "item");
    ASSERT_TRUE(testing::eventually([&] { return taken == i; }));
  }
  std::this_thread::sleep_for(5ms);
  if (c.bytes.empty()) {
    peer->close();
  } else {
    std::vector<std::int8_t> bytes;
    for (int byte : c.bytes) {
      bytes.push_back(static_cast<std::int8_t>(byte));
    }
    peer->send(ByteBuffer::copyOf(bytes));
  }
  consumer.join();  // ends only through the stop
  const quorvex::Ending ending = manager.waitForEnding();
  EXPECT_EQ(ending.kind, c.kind) << ending.describe();
  EXPECT_EQ(ending.framesReceived, 3U);
  // The stop is requested after the ending is recorded, and its callbacks run after that.
  ASSERT_TRUE(testing::eventually([&] {
    std::scoped_lock guard(nameLock);
    return !stoppedOn.empty();
  }));
  {
    std::scoped_lock guard(nameLock);
    EXPECT_TRUE(stoppedOn == "quorvex-watcher" || stoppedOn == "quorvex-service") << stoppedOn;
  }
  if (c.kind == EndingKind::frameTooShort) {
    EXPECT_THROW(manager.shutdown(), FrameTooShortError);
  } else {
    EXPECT_THROW(manager.shutdown(), QuorvexException);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitedEndings,
                         ::testing::Values(WaitedEnding{"TooShort", {3, 0, 0, 0, 1, 2, 3}, EndingKind::frameTooShort},
                                           WaitedEnding{"EmptyFrame", {0, 0, 0, 0}, EndingKind::emptyFrame},
                                           WaitedEnding{"PeerCloses", {}, EndingKind::peerClosed}),
                         [](const auto& info) { return info.param.name; });

// A consumer waiting on the socket that reads frames for another queue until the budget
// is full leaves the pause to the receiving thread: once that queue is drained, the
// frames behind it arrive, the waiting consumer's among them, and nothing is dropped.
TEST(WaitingConsumer, APauseMetByAWaitingConsumerEndsWhenThereIsRoom) {
  auto [local, peer] = Socket::connectedPair();
  const auto waited = std::make_shared<Queue>(1, QueuePolicy{0});
  const auto filled = std::make_shared<Queue>(2, QueuePolicy{0});
  Manager manager(local,
                  testing::inReceiveMode(
                      {.initialQueues = {waited, filled}, .payloadBudget = 4096, .budgetPolicy = BudgetPolicy::pause}));
  std::atomic<bool> got{false};
  std::thread consumer([&] {
    // Two items first, so that the receiving thread shares the socket with this consumer.
    for (int i = 0; i < 3; ++i) {
      if (!waited->dequeueFor(20s)) {
        return;
      }
    }
    got = true;
  });
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(5ms);
    sendMessage(*peer, 1, "warm");
  }
  std::this_thread::sleep_for(5ms);
  constexpr int frames = 40;
  std::thread sender([&, peerEnd = peer] {
    std::vector<std::int8_t> all;
    for (int i = 0; i < frames; ++i) {
      const auto frame = testing::handMadeFrame(2, std::to_string(i) + std::string(1000, '.'));
      all.insert(all.end(), frame.begin(), frame.end());
    }
    const auto last = testing::handMadeFrame(1, "behind the pause");
    all.insert(all.end(), last.begin(), last.end());
    peerEnd->send(ByteBuffer::copyOf(all));  // blocks while the receiving is paused
  });
  EXPECT_TRUE(testing::eventually([&] { return filled->size() > 0; }));
  EXPECT_FALSE(got);
  for (int i = 0; i < frames; ++i) {
    ASSERT_EQ(next(*filled).substr(0, std::to_string(i).size() + 1), std::to_string(i) + ".");
  }
  sender.join();
  consumer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(manager.getCounters().droppedByBudget, 0U);
  manager.shutdown();
}

}  // namespace
}  // namespace quorvex
