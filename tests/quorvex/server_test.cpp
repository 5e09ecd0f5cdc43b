// Connection and Server over real TCP connections: a pair that sends and receives, a server
// that answers many clients by origin, a half-closed client, stopping by draining, and a
// client that breaks the format.
#include "quorvex/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/connection.hpp"
#include "quorvex/package.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Requests in this file's server tests travel on tag 1 and replies on this one. Each client hands
// over a queue for this tag before it sends, so the first reply already has a place to go.
constexpr std::uint64_t replyTag = 2;

TEST(Connection, SendsReceivesAndClosesInOrder) {
  auto [mine, theirs] = Socket::connectedPair();
  const auto inbox = std::make_shared<Queue>(5, QueuePolicy{0});
  Connection local(mine);
  Connection remote(theirs, {.manager = {.initialQueues = {inbox}}});
  for (int i = 0; i < 100; ++i) {
    local.send(DataMessage(5, ByteBuffer("message " + std::to_string(i))));
  }
  local.flush();
  EXPECT_EQ(local.getFramesSent(), 100U);
  for (int i = 0; i < 100; ++i) {
    const auto item = inbox->dequeueFor(10s);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->getData().toString(), "message " + std::to_string(i));
    // The origin is the id of the connection that received the message, not of the one that sent
    // it. A server handler relies on this when it passes an item's origin to reply.
    EXPECT_EQ(item->getOrigin(), remote.getId());
  }
  local.close();
  // Waiting for the ending first makes the frame count below final, since nothing more can arrive
  // after it.
  const auto ending = remote.waitForEndingUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, EndingKind::peerClosed);
  EXPECT_EQ(remote.getCounters().framesReceived, 100U);
  // Sending after one's own close is misuse, told by logic_error, unlike the system_error of a
  // connection that failed.
  EXPECT_THROW(local.send(DataMessage(5, ByteBuffer("late"))), std::logic_error);
  local.close();  // again: nothing
}

// The endings a server reports through ServerOptions::onConnectionEnded, as they come.
class EndingLog {
 public:
  // The callback captures this log, so the log must outlive the server. The tests declare it
  // before the server, which is therefore destroyed first.
  [[nodiscard]] ServerOptions options() {
    ServerOptions options;
    options.onConnectionEnded = [this](std::uint64_t, const Ending& how) {
      std::scoped_lock guard(lock);
      endings.push_back(how);
    };
    return options;
  }
  // Takes the lock anew at each look, so the callback can add endings in between. The count must
  // match exactly: with two endings, reaches(1) is false.
  [[nodiscard]] bool reaches(std::size_t count) {
    return testing::eventually([&] {
      std::scoped_lock guard(lock);
      return endings.size() == count;
    });
  }
  // Needs at least one ending, as front() on an empty vector is undefined, so callers wait with
  // reaches(1) before. Returns a copy, which stays valid once the lock is released.
  [[nodiscard]] Ending first() {
    std::scoped_lock guard(lock);
    return endings.front();
  }

 private:
  std::mutex lock;
  std::vector<Ending> endings;  // under lock
};

// A server that answers every request with its text in capitals on the reply tag.
Server capitalsServer(ServerOptions options = {}) {
  // Port 0 lets the system pick a free port, so clients must ask getAddress for the real one.
  return Server(
      "tcp://127.0.0.1:0",
      [](Server& self, const QueueItem& request) {
        std::string text = request.getData().toString();
        for (char& c : text) {
          // toupper is undefined for negative values other than EOF, which a plain char may hold,
          // hence the cast to unsigned char first.
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        (void)self.reply(request.getOrigin(), DataMessage(replyTag, ByteBuffer(text)));
      },
      std::move(options));
}

TEST(Server, AnswersEveryClientOnItsOwnConnection) {
  Server server = capitalsServer();
  constexpr int clients = 20;
  constexpr int requests = 50;
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const auto replies = std::make_shared<Queue>(replyTag, QueuePolicy{0});
      Connection client(server.getAddress().toString(), {}, {.manager = {.initialQueues = {replies}}});
      for (int i = 0; i < requests; ++i) {
        const std::string text = "client " + std::to_string(c) + " request " + std::to_string(i);
        client.send(DataMessage(1, ByteBuffer(text)));
        // The stop token lets the wait end with the connection instead of running the full ten
        // seconds.
        const auto reply = replies->dequeueFor(10s, client.getStopToken());
        std::string expected = text;
        for (char& ch : expected) {
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        // Adds 1 for a right reply and 0 for a wrong or missing one; the test on reply comes
        // first, so an empty one is never dereferenced.
        matched += reply && reply->getData().toString() == expected;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(matched.load(), clients * requests);
  // Counts connections, not requests: 20 here, although 1000 requests were answered.
  EXPECT_EQ(server.getServedCount(), static_cast<std::uint64_t>(clients));
  // The clients are gone by now, but the server notices their closing in its own time, so the
  // count is polled.
  EXPECT_TRUE(testing::eventually([&] { return server.getConnectionCount() == 0; }));
}

TEST(Server, AnswersEveryRequestOfAHalfClosedClientAndReportsItsEnd) {
  EndingLog log;
  Server server = capitalsServer(log.options());
  const auto socket = connect(server.getAddress().toString());
  const auto replies = std::make_shared<Queue>(replyTag, QueuePolicy{0});
  // A bare socket with a Manager takes the place of a Connection, because the test shuts down one
  // direction of the socket itself.
  Manager manager(socket, {.initialQueues = {replies}});
  std::vector<DataMessage> batch;
  for (int i = 0; i < 1000; ++i) {
    batch.emplace_back(1, ByteBuffer("request " + std::to_string(i)));
  }
  socket->send(encodeForSend(batch));
  // Ends only the sending direction: the server reads the end after the last request, while its
  // replies can still come back.
  ASSERT_EQ(::shutdown(socket->getDescriptor(), SHUT_WR), 0);
  const auto ending = manager.waitForEndingFor(20s);  // the server closes once it has answered
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, EndingKind::peerClosed);
  // Read after the ending, so the size is final without taking anything out of the queue.
  EXPECT_EQ(replies->size(), 1000U);
  EXPECT_TRUE(log.reaches(1));
  EXPECT_EQ(log.first().kind, EndingKind::peerClosed);
}

TEST(Server, StopsByDrainingWhatItReceived) {
  Server server("tcp://127.0.0.1:0",
                [](Server& self, const QueueItem& request) {
                  std::this_thread::sleep_for(1ms);  // slow enough for requests to wait when stop begins
                  (void)self.reply(request.getOrigin(), DataMessage(replyTag, request.getData()));
                },
                {.workerThreads = 2});
  const auto replies = std::make_shared<Queue>(replyTag, QueuePolicy{0});
  Connection client(server.getAddress().toString(), {}, {.manager = {.initialQueues = {replies}}});
  for (int i = 0; i < 200; ++i) {
    client.send(DataMessage(1, ByteBuffer("request " + std::to_string(i))));
  }
  client.flush();
  // The client can connect and write before the server has accepted it, so stop must wait until
  // the connection is counted.
  EXPECT_TRUE(testing::eventually([&] { return server.getConnectionCount() == 1; }));
  // Two workers that sleep at least 1 ms per request need at least 100 ms for 200 requests, so 20
  // ms leaves plenty waiting.
  std::this_thread::sleep_for(20ms);  // received, most of them not yet answered
  server.stop();
  // Every reply came before the server closed the connection.
  const auto ending = client.waitForEndingUntil(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(replies->size(), 200U);
  EXPECT_THROW((void)connect(server.getAddress().toString()), std::system_error);  // no longer listening
}

TEST(Server, AClientThatBreaksTheFormatEndsOnlyItsOwnConnection) {
  EndingLog log;
  Server server = capitalsServer(log.options());
  const auto replies = std::make_shared<Queue>(replyTag, QueuePolicy{0});
  Connection good(server.getAddress().toString(), {}, {.manager = {.initialQueues = {replies}}});
  {
    const auto hostile = connect(server.getAddress().toString());
    // The first four bytes give a length of 3, low byte first, and three bytes follow. A tag alone
    // takes eight, so the frame is complete yet cannot be valid.
    hostile->send(std::vector<std::int8_t>{3, 0, 0, 0, 1, 2, 3});  // too short for its tag
    // Waits while the socket is still open, so the ending comes from the bad frame and not from
    // this client's closing.
    EXPECT_TRUE(log.reaches(1));
  }
  // This connection was open throughout, so an answer now shows that the other one's ending left
  // it alone.
  good.send(DataMessage(1, ByteBuffer("still here")));
  const auto reply = replies->dequeueFor(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->getData().toString(), "STILL HERE");
  EXPECT_EQ(log.first().kind, EndingKind::frameTooShort);
}

}  // namespace
}  // namespace quorvex
