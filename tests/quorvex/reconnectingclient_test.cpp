// The reconnecting client against a real echo server over TCP: a server restarted on the
// same port, a server gone for good, many clients coming back at once, and stopping.
#include "quorvex/reconnectingclient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "support/receivemode.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"
#if QUORVEX_TEST_TLS
#include "support/tlssockets.hpp"
#endif

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Requests and replies use different tags, so the server's queue takes only requests and a
// client's queue only echoes.
constexpr std::uint64_t requestTag = 1;
constexpr std::uint64_t replyTag = 2;

// Answers every request (tag 1) with the same payload on tag 2, until stopped; stopping
// ends every connection, as a server that goes away does.
class EchoServer {
 public:
  explicit EchoServer(const std::string& address = "tcp://127.0.0.1:0", const ListenOptions& options = {})
      : listener(listen(address, options)), acceptor([this] { acceptAll(); }) {}
  ~EchoServer() { stop(); }

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  [[nodiscard]] std::string getAddress() const { return listener->getAddress().toString(); }

  // Closing the listener makes accept return null, which ends acceptAll and lets the join finish.
  // A second call, such as the destructor's after an explicit stop, finds no joinable acceptor and
  // an empty list.
  void stop() {
    listener->close();
    if (acceptor.joinable()) {
      acceptor.join();
    }
    // Taken only after the acceptor is joined: acceptAll needs this lock to store its last
    // connection, so joining while holding it could deadlock. After the join no connection can be
    // added behind the loop's back.
    std::scoped_lock guard(lock);
    for (auto& connection : connections) {
      try {
        connection->manager->shutdown();  // closes the socket: the client sees the end
      } catch (const std::exception&) {   // NOLINT(bugprone-empty-catch): the client left first
      }
      // Outside the try, so that the thread is joined even when shutdown throws. The connection's
      // ending triggers the stop token, on which the replier's dequeue returns empty.
      connection->replier.join();
    }
    connections.clear();
  }

 private:
  // Must stay at one heap address and outlive its replier, which holds a raw pointer to it.
  // Destroying it with the replier still joinable would terminate the process.
  struct Connection {
    std::shared_ptr<Socket> socket;
    std::shared_ptr<Queue> requests = std::make_shared<Queue>(requestTag, QueuePolicy{0});
    std::unique_ptr<Manager> manager;
    std::thread replier;
  };

  // Runs on the acceptor thread until accept returns null.
  void acceptAll() {
    while (const auto socket = listener->accept()) {
      auto connection = std::make_unique<Connection>();
      connection->socket = socket;
      // Made before the replier starts, because that thread reads the manager's stop token at
      // once.
      connection->manager = std::make_unique<Manager>(socket, ManagerOptions{.initialQueues = {connection->requests}});
      // The raw pointer stays valid when the unique_ptr is moved into the list below, since only
      // the pointer moves and not the Connection. stop joins this thread before it clears the
      // list.
      connection->replier = std::thread([raw = connection.get()] {
        while (const auto request = raw->requests->dequeue(raw->manager->getStopToken())) {
          try {
            testing::sendMessage(*raw->socket, replyTag, request->getData().toString());
          } catch (const std::exception&) {
            return;  // the connection is gone
          }
        }
      });
      // Held just for the insertion, never across accept, which may block for as long as no client
      // comes.
      std::scoped_lock guard(lock);
      connections.push_back(std::move(connection));
    }
  }

  std::shared_ptr<Listener> listener;
  std::mutex lock;
  std::vector<std::unique_ptr<Connection>> connections;  // under lock
  // Declared last, so that the listener, the lock and the list are constructed before the thread
  // that uses them starts.
  std::thread acceptor;
};

// Sends `text` and expects it back on `replies`.
void expectEcho(ReconnectingClient& client, Queue& replies, const std::string& text) {
  client.send(DataMessage(requestTag, ByteBuffer(text)));
  const auto reply = replies.dequeueFor(10s);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(reply.has_value()) << "no reply to " << text;
  EXPECT_EQ(reply->getData().toString(), text);
}

ReconnectOptions quickRedial(std::vector<std::shared_ptr<Queue>> queues = {}) {
  // Short backoffs keep the tests quick: a client is at most 200 ms away from its next dial once a
  // server is back.
  ReconnectOptions options{.minBackoff = 20ms, .maxBackoff = 200ms};
  options.manager = testing::inReceiveMode({.initialQueues = std::move(queues)});
  return options;
}

TEST(ReconnectingClient, KeepsItsQueuesReceivingAcrossAServerRestartedOnTheSamePort) {
  auto server = std::make_unique<EchoServer>();
  const std::string address = server->getAddress();
  const auto replies = std::make_shared<Queue>(replyTag, QueuePolicy{0});
  ReconnectingClient client(address, quickRedial({replies}));
  ASSERT_TRUE(client.waitForConnected(10s));
  expectEcho(client, *replies, "before");
  const std::uint64_t firstId = client.getStatus().connectionId;

  server->stop();
  ClientStatus status = client.getStatus();
  // Both conditions are needed: the connection must be down and its ending recorded, as the ending
  // is read right below.
  while (status.connected || !status.lastEnding) {
    status = client.waitForChange(status, std::chrono::steady_clock::now() + 10s);
  }
  EXPECT_EQ(status.lastEnding->kind, EndingKind::peerClosed) << status.lastEnding->describe();
  // Nothing listens on the port until the next server is made, so the client cannot have
  // reconnected in the meantime.
  EXPECT_THROW(client.send(DataMessage(requestTag, ByteBuffer("lost"))), NotConnectedError);

  // The new server is constructed before the assignment destroys the old one, so the port is free
  // only because stop was called first.
  server = std::make_unique<EchoServer>(address);
  ASSERT_TRUE(client.waitForConnected(10s));
  status = client.getStatus();
  // One connection to the first server and one to the second.
  EXPECT_EQ(status.connections, 2U);
  EXPECT_NE(status.connectionId, firstId);
  expectEcho(client, *replies, "after");  // the same queue object, on the new connection
}

#if QUORVEX_TEST_TLS
// Over tls+tcp, the client's connect options carry its TLS settings to every dial: it
// comes back to a restarted TLS server, and a server it does not trust is a dial that
// failed, with the TLS reason, never a connection.
TEST(ReconnectingClient, DialsTlsAndCountsARefusedCertificateAsAFailedDial) {
  const testing::TestPki& pki = testing::testPki();
  const ListenOptions serving{.tls = testing::serverTls(pki.server)};
  auto server = std::make_unique<EchoServer>("tls+tcp://127.0.0.1:0", serving);
  const std::string address = server->getAddress();
  const auto replies = std::make_shared<Queue>(replyTag, QueuePolicy{0});
  ReconnectOptions trusting = quickRedial({replies});
  trusting.connect.tls = testing::clientTls(pki.authority);
  ReconnectingClient client(address, trusting);
  ASSERT_TRUE(client.waitForConnected(10s));
  expectEcho(client, *replies, "before");
  server->stop();
  server = std::make_unique<EchoServer>(address, serving);
  ClientStatus status = client.getStatus();
  // Waits for the second connection by count, because waitForConnected alone could be satisfied by
  // the old one if the client had not yet noticed its end.
  while (status.connections < 2) {
    status = client.waitForChange(status, std::chrono::steady_clock::now() + 10s);
  }
  ASSERT_TRUE(client.waitForConnected(10s));
  expectEcho(client, *replies, "after");

  ReconnectOptions distrustful = quickRedial();
  distrustful.connect.tls = testing::clientTls(testing::TestAuthority::make("stranger CA"));
  ReconnectingClient refused(address, distrustful);
  // A second failure shows that the client dials again after a refused certificate. The server is
  // still running, so these failures don't come from a closed port.
  EXPECT_TRUE(testing::eventually([&] { return refused.getStatus().dialFailures >= 2; }));
  const ClientStatus seen = refused.getStatus();
  EXPECT_FALSE(seen.connected);
  EXPECT_EQ(seen.connections, 0U);
  EXPECT_EQ(seen.lastDialError.category(), tlsCategory()) << seen.lastDialError.message();
}
#endif

TEST(ReconnectingClient, BacksOffBetweenFailedDialsAndFailsSendsClearly) {
  const std::string address = [] {
    const auto probe = listen("tcp://127.0.0.1:0");
    return probe->getAddress().toString();  // nothing listens there once it closes
  }();
  std::mutex lock;
  // Declared before the client, like the lock, because the callback writes to it by reference
  // until the client is gone.
  std::vector<std::chrono::milliseconds> waits;
  ReconnectOptions options = quickRedial();
  options.onEvent = [&](const ClientEvent& event) {
    EXPECT_EQ(event.kind, ClientEventKind::dialFailed);
    EXPECT_EQ(event.error, std::errc::connection_refused);
    std::scoped_lock guard(lock);
    waits.push_back(event.retryIn);
  };
  ReconnectingClient client(address, options);
  // Seven failures take the backoff to its cap and past it: 20, 40, 80, 160, then 200 ms from the
  // fifth on.
  EXPECT_TRUE(testing::eventually([&] { return client.getStatus().dialFailures >= 7; }));
  try {
    client.send(DataMessage(requestTag, ByteBuffer("hello")));
    ADD_FAILURE() << "a send while not connected must fail";
  } catch (const NotConnectedError& error) {
    EXPECT_NE(std::string(error.what()).find(address), std::string::npos) << error.what();
  }
  client.stop();
  const ClientStatus status = client.getStatus();
  EXPECT_TRUE(status.stopped);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.lastDialError, std::errc::connection_refused);
  std::scoped_lock guard(lock);
  ASSERT_GE(waits.size(), 7U);
  // Doubling from 20 ms up to 200 ms, each wait between half the backoff and all of it.
  std::chrono::milliseconds backoff = 20ms;
  for (const auto wait : waits) {
    EXPECT_GE(wait, backoff / 2);
    EXPECT_LE(wait, backoff);
    // The allowed ranges are 10 to 20 ms, 20 to 40, 40 to 80 and 80 to 160; then 320 is cut to
    // 200, giving 100 to 200 ms for every later wait.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(200ms));
  }
}

TEST(ReconnectingClient, ManyClientsComeBackWhenTheirServerDoes) {
  constexpr std::size_t clients = 40;
  auto server = std::make_unique<EchoServer>();
  const std::string address = server->getAddress();
  std::vector<std::shared_ptr<Queue>> replies;
  std::vector<std::unique_ptr<ReconnectingClient>> dialers;
  for (std::size_t i = 0; i < clients; ++i) {
    replies.push_back(std::make_shared<Queue>(replyTag, QueuePolicy{0}));
    dialers.push_back(std::make_unique<ReconnectingClient>(address, quickRedial({replies.back()})));
  }
  // Every client must have connected before the server stops, or it would have no ending for the
  // next loop to find.
  for (std::size_t i = 0; i < clients; ++i) {
    ASSERT_TRUE(dialers[i]->waitForConnected(10s));
  }
  server->stop();
  for (auto& dialer : dialers) {
    EXPECT_TRUE(testing::eventually([&] { return dialer->getStatus().lastEnding.has_value(); }));
  }
  server = std::make_unique<EchoServer>(address);
  for (std::size_t i = 0; i < clients; ++i) {
    ASSERT_TRUE(dialers[i]->waitForConnected(10s));
    // The index in the text shows that each reply reached the client that asked.
    expectEcho(*dialers[i], *replies[i], "client " + std::to_string(i));
  }
}

TEST(ReconnectingClient, CannotBeStoppedFromItsOwnCallbackAndStopsPromptlyOtherwise) {
  const std::string address = [] {
    const auto probe = listen("tcp://127.0.0.1:0");
    return probe->getAddress().toString();
  }();
  // Atomic, as are the client pointer and its accesses, because the callback runs on a thread of
  // the client while the test reads and writes here.
  std::atomic<bool> refused{false};
  std::atomic<ReconnectingClient*> self{nullptr};
  ReconnectOptions options = quickRedial();
  options.onEvent = [&](const ClientEvent& event) {
    // Failed dials come first, while nothing listens and the pointer may still be null, so they
    // are ignored.
    if (event.kind == ClientEventKind::connected) {
      try {
        self.load()->stop();
      } catch (const std::logic_error&) {
        refused = true;
      }
    }
  };
  ReconnectingClient client(address, options);
  self = &client;
  const EchoServer server(address);  // only now: the first connection comes after `self` is set
  ASSERT_TRUE(client.waitForConnected(10s));
  // Polled, because the connected state may be visible before the callback has finished.
  EXPECT_TRUE(testing::eventually([&] { return refused.load(); }));
  const auto began = std::chrono::steady_clock::now();
  client.stop();
  // The bound is far above the 200 ms maximum backoff, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(client.getStatus().stopped);
  EXPECT_FALSE(client.getStatus().connected);
}

}  // namespace
}  // namespace quorvex
