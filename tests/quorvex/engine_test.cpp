// What every way of receiving must do alike: frames received whole before a pause are
// delivered whatever ends it, a socket closed before its manager stays closed, and a
// queue counts against one manager's payload budget at a time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "quorvex/package.hpp"
#include "support/receivemode.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// A payload of `size` bytes that starts with its number.
std::string numbered(int number, std::size_t size) {
  std::string payload = std::to_string(number) + ':';
  payload.resize(size, '.');
  return payload;
}

// Large frames whose rest comes in pieces, each followed by a small frame, while the peer
// then waits with the connection open: every frame arrives whole, and the small one after
// it too, whether the rest is waited for in one go or in turns, timed or not, over TCP
// and over TLS (whose session holds records the socket no longer shows).
struct LargeFrameCase {
  std::string name;
  std::size_t size;
  std::chrono::milliseconds idleTimeout;
};

void PrintTo(const LargeFrameCase& c, std::ostream* out) { *out << c.name; }

class LargeFrames : public ::testing::TestWithParam<std::tuple<LargeFrameCase, std::string>> {};

TEST_P(LargeFrames, ArriveWholeWhenTheirRestComesInPiecesAndThePeerWaits) {
  const auto& [c, transport] = GetParam();
  const auto [server, client] = testing::connectedPair(transport);
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(server, testing::inReceiveMode({.initialQueues = {queue}, .idleTimeout = c.idleTimeout}));
  std::string payload;
  payload.reserve(c.size);
  for (std::size_t i = 0; payload.size() < c.size; ++i) {
    payload += std::to_string(i) + ',';
  }
  payload.resize(c.size);
  std::thread peer([&, socket = client] {
    for (int round = 0; round < 2; ++round) {
      const std::vector<std::int8_t> frame = testing::handMadeFrame(1, payload);
      for (std::size_t at = 0; at < frame.size(); at += 64 << 10) {
        socket->send(std::span(frame).subspan(at, std::min<std::size_t>(64 << 10, frame.size() - at)));
        std::this_thread::sleep_for(1ms);
      }
      socket->send(testing::handMadeFrame(1, "after"));
    }
  });
  for (int round = 0; round < 2; ++round) {
    const auto large = queue->dequeueFor(20s);
    ASSERT_TRUE(large.has_value()) << "round " << round;
    EXPECT_TRUE(large->getData().toString() == payload) << "round " << round;
    const auto small = queue->dequeueFor(20s);
    ASSERT_TRUE(small.has_value()) << "round " << round;
    EXPECT_EQ(small->getData().toString(), "after");
  }
  peer.join();
  EXPECT_TRUE(manager.isReceiving());
  manager.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFrames,
                         ::testing::Combine(::testing::Values(LargeFrameCase{"Of300KiB", std::size_t{300} << 10, 0ms},
                                                              LargeFrameCase{"Of1MiB", std::size_t{1} << 20, 0ms},
                                                              LargeFrameCase{"Of1MiBTimed", std::size_t{1} << 20, 10s},
                                                              LargeFrameCase{"JustUnder4MiB",
                                                                             (std::size_t{4} << 20) - 8, 0ms},
                                                              LargeFrameCase{"Of6MiB", std::size_t{6} << 20, 0ms}),
                                            ::testing::ValuesIn(testing::tcpTransports())),
                         [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param); });

// Budget 4096, 20 frames of 1,500 bytes already in the socket when the manager starts:
// its first read takes them all, two reach the queue and the rest wait for room. The
// program then closes the socket. Every frame was received whole before the close, so
// all 20 arrive, in order, before the ending.
TEST(PausedReceiving, DeliversEveryFrameReceivedWholeWhenTheSocketClosesDuringThePause) {
  constexpr int frames = 20;
  auto [local, peer] = Socket::connectedPair();
  std::vector<std::int8_t> burst;
  for (int i = 0; i < frames; ++i) {
    const std::vector<std::int8_t> frame = testing::handMadeFrame(1, numbered(i, 1500));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  peer->send(std::span<const std::int8_t>(burst));
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(local, testing::inReceiveMode(
                             {.initialQueues = {queue}, .payloadBudget = 4096, .budgetPolicy = BudgetPolicy::pause}));
  ASSERT_TRUE(testing::eventually([&] { return queue->size() >= 2; }));
  std::this_thread::sleep_for(20ms);  // paused by now, the other frames kept
  EXPECT_EQ(queue->size(), 2U) << "the budget holds two frames";
  local->close();

  for (int i = 0; i < frames; ++i) {
    const auto item = queue->dequeueFor(20s, manager.getStopToken());
    ASSERT_TRUE(item) << "frame " << i << " of " << frames << " was lost";
    EXPECT_EQ(item->getData().toString(), numbered(i, 1500));
  }
  EXPECT_FALSE(queue->dequeueFor(20s, manager.getStopToken())) << "the receiving ends after the last frame";
  const Ending how = manager.waitForEnding();
  EXPECT_EQ(how.kind, EndingKind::ioError) << how.describe();
  EXPECT_EQ(how.framesReceived, static_cast<std::uint64_t>(frames));
  EXPECT_EQ(manager.getCounters().droppedByBudget, 0U);
  EXPECT_THROW(manager.shutdown(), QuorvexException);
}

// A socket closed before its manager is made ends the receiving at once, and stays
// closed: no way of receiving may make it look open again.
TEST(ClosedSocket, StaysClosedWhenAManagerIsMadeForIt) {
  auto [local, peer] = Socket::connectedPair();
  local->close();
  Manager manager(local, testing::inReceiveMode());
  const auto how = manager.waitForEndingFor(20s);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->kind, EndingKind::ioError) << how->describe();
  EXPECT_EQ(how->error, std::errc::bad_file_descriptor) << how->error.message();
  EXPECT_FALSE(local->isOpen());
  EXPECT_EQ(local->getDescriptor(), -1);
  EXPECT_THROW(local->send(ByteBuffer("after")), std::system_error);
  EXPECT_THROW(manager.shutdown(), QuorvexException);
  EXPECT_FALSE(local->isOpen());
}

// A payload is released against the budget it was charged to, so a queue counts against
// one manager's budget at a time: a second manager with a budget refuses it, at once and
// by name, until the first lets go of it (removeQueue, or its shutdown after a
// reconnect). Managers without a budget may share it meanwhile.
TEST(PayloadBudgets, AQueueCountsAgainstOneManagersBudgetAtATime) {
  const ManagerOptions budgeted{.payloadBudget = 4096, .budgetPolicy = BudgetPolicy::pause};
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  auto [firstLocal, firstPeer] = Socket::connectedPair();
  auto [secondLocal, secondPeer] = Socket::connectedPair();
  auto [thirdLocal, thirdPeer] = Socket::connectedPair();
  ManagerOptions withQueue = budgeted;
  withQueue.initialQueues = {queue};
  Manager first(firstLocal, testing::inReceiveMode(withQueue));
  Manager second(secondLocal, testing::inReceiveMode(budgeted));

  try {
    second.addQueue(queue);
    ADD_FAILURE() << "a second budget was accepted";
  } catch (const std::invalid_argument& refused) {
    EXPECT_NE(std::string(refused.what()).find("queue 1"), std::string::npos) << refused.what();
  }
  EXPECT_FALSE(second.isValidTag(1));
  EXPECT_THROW(Manager(thirdLocal, testing::inReceiveMode(withQueue)), std::invalid_argument);
  Manager unbudgeted(thirdLocal, testing::inReceiveMode());
  unbudgeted.addQueue(queue);
  EXPECT_TRUE(unbudgeted.isValidTag(1));

  // The first budget still bounds the queue: a flood pauses it at about four frames.
  constexpr int frames = 200;
  std::thread flood([&peer = firstPeer] {
    for (int i = 0; i < frames; ++i) {
      testing::sendMessage(*peer, 1, numbered(i, 1000));
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return queue->size() >= 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(queue->size(), 5U) << "the first manager's budget no longer counts this queue";
  for (int i = 0; i < frames; ++i) {
    const auto item = queue->dequeueFor(20s);
    ASSERT_TRUE(item) << "frame " << i;
    EXPECT_EQ(item->getData().toString(), numbered(i, 1000));
  }
  flood.join();
  EXPECT_EQ(first.getCounters().droppedByBudget, 0U);

  // Let go by removal, the queue may count against the second budget; and after the
  // second's shutdown, against the first again.
  first.removeQueue(queue);
  second.addQueue(queue);
  EXPECT_TRUE(second.isValidTag(1));
  EXPECT_THROW(first.addQueue(queue), std::invalid_argument);
  second.shutdown();
  first.addQueue(queue);
  EXPECT_TRUE(first.isValidTag(1));
  testing::sendMessage(*firstPeer, 1, "after the move");
  const auto moved = queue->dequeueFor(20s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->getData().toString(), "after the move");
}

}  // namespace
}  // namespace quorvex
