// The example programs, run as processes: the demo's report, client against server over TCP,
// and the server against clients that break every rule.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#if QUORVEX_TEST_TLS
#include "support/tlssockets.hpp"
#endif

namespace {

using quorvex::testing::BackgroundProcess;
using quorvex::testing::runProcess;

// Starts the example programs as child processes and judges them by their output, exit status and
// effect on live connections. TCP servers get port 0, so a test first reads the listening line,
// which gives the real address and shows that the server is ready. It then runs the client program
// against that address or connects through the library, sending hand-built frames to tag 1 while a
// Manager routes the replies to a queue on tag 7. Tests share no state: one that needs a server
// starts its own.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using namespace std::chrono_literals;

// The port a server printed in its "listening on tcp://127.0.0.1:PORT" line.
std::string portOf(const std::string& listening) { return listening.substr(listening.rfind(':') + 1); }

std::vector<std::int8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// One request in the examples' protocol: to the server's request tag, the reply tag
// first, then the body.
std::vector<std::int8_t> requestFrame(std::uint64_t replyTag, const std::string& body) {
  // Two layers: the inner message carries the reply tag and the body, and its encoding becomes the
  // payload of an outer frame on tag 1. For requestFrame(7, "x") the server receives on tag 1 and
  // answers on tag 7.
  const quorvex::ByteBuffer payload = quorvex::DataMessage(replyTag, quorvex::ByteBuffer(body)).encode();
  return quorvex::testing::handMadeFrame(1, payload.toString());
}

TEST(Examples, DemoReportsWhatArrivedAndHowShutdownEnded) {
  const auto run = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-demo", {});
  EXPECT_EQ(run.status, 0) << run.err;
  // The three tags must differ in outcome: tags 10 and 0 receive all 12 messages, while tag 20
  // ends with 2 of its 12.
  EXPECT_TRUE(contains(run.out, "tag 10   12 of 12:")) << run.out;
  EXPECT_TRUE(contains(run.out, "tag 20    2 of 12:")) << run.out;
  EXPECT_TRUE(contains(run.out, "tag 0    12 of 12:")) << run.out;
  EXPECT_TRUE(contains(run.out, "dropped by the manager")) << run.out;
  // One run has to show both endings of a shutdown, the normal return here and the exception with
  // its exact text below.
  EXPECT_TRUE(contains(run.out, "Shutdown while the peer is still connected: returned normally")) << run.out;
  EXPECT_TRUE(contains(run.out, "threw QuorvexException: \"vundle socket error\"")) << run.out;
}

TEST(Examples, ClientGetsEveryReplyFromTheServerOverTcp) {
  // Port 0 lets the system choose a free port, so test runs do not collide. With --once the server
  // ends by itself, which the wait further down relies on, as no signal is sent.
  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server", {"0", "--once"});
  const std::string listening = server.readLine();
  const auto colon = listening.rfind(':');
  ASSERT_NE(colon, std::string::npos) << listening;
  const std::string port = listening.substr(colon + 1);

  // The count is per thread: 50 requests on each of 4 threads make the 200 expected below.
  const auto client = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-request-client", {port, "50"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_TRUE(contains(client.out, "200 requests from 4 threads: 200 replies matched, 0 wrong or missing"))
      << client.out;

  // The listening line has been read already, so this collects what the server printed after it.
  std::string rest;
  EXPECT_EQ(server.wait(&rest), 0);
  EXPECT_TRUE(contains(rest, "200 requests answered")) << rest;
}

#if QUORVEX_TEST_TLS
// Over tls+tcp with mutual TLS: a client with a certificate of the server's client CA is
// answered; one without a certificate, or that trusts another CA, is refused and says why.
TEST(Examples, ServerAndClientSpeakTlsWithCertificatesFromFiles) {
  const quorvex::testing::PkiFiles files("examples-tls");
  const std::string& ca = files.ca;
  // A second authority that signed neither certificate. A client that trusts only this one must
  // reject the server.
  const std::string otherCa = files.write("other-ca.pem", quorvex::testing::TestAuthority::make().getCertificatePem());
  const std::string& serverCert = files.serverCertificate;
  const std::string& serverKey = files.serverKey;
  const std::string& clientCert = files.clientCertificate;
  const std::string& clientKey = files.clientKey;

  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server",
                           {"tls+tcp://127.0.0.1:0", "--cert", serverCert, "--key", serverKey, "--client-ca", ca});
  const std::string listening = server.readLine();
  ASSERT_TRUE(contains(listening, "listening on tls+tcp://127.0.0.1:")) << listening;
  const std::string address = listening.substr(listening.find("tls+tcp://"));
  const auto good = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-request-client",
                               {address, "5", "--ca", ca, "--cert", clientCert, "--key", clientKey});
  // Again 4 threads, here with 5 requests each, so 20 replies.
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(contains(good.out, "20 replies matched")) << good.out;
  // This client trusts the server but shows no certificate, so the refusal comes from the server's
  // side.
  const auto anonymous = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-request-client", {address, "5", "--ca", ca});
  EXPECT_EQ(anonymous.status, 1) << anonymous.out;
  // The reverse case: the client's certificate is acceptable, but its own check of the server
  // fails, so the reason appears in its standard error.
  const auto distrustful = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-request-client",
                                      {address, "5", "--ca", otherCa, "--cert", clientCert, "--key", clientKey});
  EXPECT_EQ(distrustful.status, 1);
  EXPECT_TRUE(contains(distrustful.err, "certificate verify failed")) << distrustful.err;
  ::kill(server.getPid(), SIGTERM);
  // Status 0 after SIGTERM also shows that the two refused handshakes did not bring the server
  // down.
  EXPECT_EQ(server.wait(), 0);
}
#endif

// The threads of process `pid`, from /proc.
std::size_t threadsOf(pid_t pid) {
  // Linux keeps one directory entry per thread under task, so the number of entries is the thread
  // count at this moment.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

TEST(Examples, TheServerAnswersManyClientsOnAFixedNumberOfThreads) {
  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server", {"0"});
  const std::string address = "tcp://127.0.0.1:" + portOf(server.readLine());
  // One client first: every thread the server will ever have is running once it answered.
  struct Client {
    std::shared_ptr<quorvex::Socket> socket;
    std::shared_ptr<quorvex::Queue> reply = std::make_shared<quorvex::Queue>(7, quorvex::QueuePolicy{0});
    std::unique_ptr<quorvex::Manager> manager;
  };
  // Sized once and never grown. Each client has its own connection, so all 300 can use reply tag 7
  // without mixing their answers.
  std::vector<Client> clients(300);
  const auto open = [&](Client& client) {
    client.socket = quorvex::connect(address);
    // The reply queue is handed over at construction, before a request is sent, so the first reply
    // already finds its tag registered.
    client.manager =
        std::make_unique<quorvex::Manager>(client.socket, quorvex::ManagerOptions{.initialQueues = {client.reply}});
  };
  const auto ask = [&](Client& client, const std::string& text) {
    client.socket->send(std::span<const std::int8_t>(requestFrame(7, text)));
    const auto item = client.reply->dequeueFor(20s);
    // A timeout becomes a text that matches no expected reply, so the comparison in the caller
    // fails and shows what happened.
    return item ? item->getData().toString() : std::string("<no reply>");
  };
  open(clients[0]);
  ASSERT_EQ(ask(clients[0], "first"), "FIRST");
  // The baseline is taken only after a full request and reply. Taken earlier, it could miss
  // threads that were still starting.
  const std::size_t threads = threadsOf(server.getPid());
  for (std::size_t i = 1; i < clients.size(); ++i) {
    // The remaining clients are all opened before the next request, so the server holds 300
    // connections at once instead of one after another.
    open(clients[i]);
  }
  // Starts from 0 again: the first client must still be answered after the other 299 have joined.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(ask(clients[i], "client " + std::to_string(i)), "CLIENT " + std::to_string(i));
  }
  EXPECT_EQ(threadsOf(server.getPid()), threads) << "the server's threads grew with its clients";
}

TEST(Examples, TheServerSurvivesHostileClientsAndStillAnswersAGoodOne) {
  using quorvex::Manager;
  using quorvex::Socket;
  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server", {"0"});
  const std::string port = portOf(server.readLine());
  const std::string address = "tcp://127.0.0.1:" + port;

  // Each hostile client sends its bytes on a connection of its own; `hungUp` says the
  // server must end that connection (the client's manager then sees the peer close).
  struct Hostile {
    std::string name;
    std::vector<std::int8_t> bytes;
    bool hungUp;
  };
  // The bad request and a good one travel on the same connection. The frame itself is well formed,
  // only its payload is too short to hold a reply tag, so the server must skip it and answer the
  // next.
  std::vector<std::int8_t> shortRequestThenGood = quorvex::testing::handMadeFrame(1, "abc");
  const auto good = requestFrame(7, "still here");
  shortRequestThenGood.insert(shortRequestThenGood.end(), good.begin(), good.end());
  std::vector<std::int8_t> flood;
  for (int i = 0; i < 100000; ++i) {
    const auto frame = quorvex::testing::handMadeFrame(999, "unregistered");
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  // The good request comes after 100000 frames for tag 999, so its answer shows that the server
  // read through the whole flood.
  flood.insert(flood.end(), good.begin(), good.end());
  // A frame starts with a four-byte length, lowest byte first. {3, 0, 0, 0} announces 3 bytes, too
  // few for a tag; four bytes of -1 announce 4294967295. The text "GET " reads as 0x20544547, a
  // length of 542393671. Frames that break this layer cost the client its connection, while the
  // two cases that keep to it are still answered.
  const std::vector<Hostile> hostiles = {
      {"a frame too short for its tag", {3, 0, 0, 0, 1, 2, 3}, true},
      {"a request shorter than its reply tag", shortRequestThenGood, false},
      {"an empty frame", {0, 0, 0, 0}, true},
      {"a header announcing 4 GiB", {-1, -1, -1, -1}, true},
      {"HTTP text", bytesOf("GET / HTTP/1.1\r\nHost: quorvex\r\n\r\n"), true},
      {"a flood on unregistered tags", flood, false},
  };
  for (const Hostile& hostile : hostiles) {
    SCOPED_TRACE(hostile.name);
    const auto connection = quorvex::connect(address);
    const auto reply = std::make_shared<quorvex::Queue>(7, quorvex::QueuePolicy{0});
    // Made before the bytes are sent, so that it is already reading when the server answers or
    // hangs up.
    Manager manager(connection, {.initialQueues = {reply}});
    connection->send(std::span<const std::int8_t>(hostile.bytes));
    if (hostile.hungUp) {
      const auto ending = manager.waitForEndingFor(20s);
      ASSERT_TRUE(ending.has_value()) << "the server kept the connection open";
      // The kind matters as well as the ending: it must be the server that closed, not a failure
      // on this side.
      EXPECT_EQ(ending->kind, quorvex::EndingKind::peerClosed) << ending->describe();
      EXPECT_THROW(manager.shutdown(), quorvex::QuorvexException);  // the peer hung up on us
    } else {
      const auto item = reply->dequeueFor(20s, manager.getStopToken());
      ASSERT_TRUE(item.has_value()) << "no answer after the hostile bytes";
      EXPECT_EQ(item->getData().toString(), "STILL HERE");
      // The connection is still healthy here, so shutting down must not report an error, unlike in
      // the branch above.
      EXPECT_NO_THROW(manager.shutdown());
    }
  }

  // A client that resets while many replies are still on their way to it: the server's
  // sends fail on that connection alone.
  {
    // A plain socket with no Manager behind it: nothing reads the replies, so they pile up on the
    // way to this client.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 0);
    // 1000 requests with bodies of 1000 bytes come to more than 1 MB in each direction, as each
    // reply carries its body back.
    std::vector<std::int8_t> requests;
    for (int i = 0; i < 1000; ++i) {
      const auto frame = requestFrame(7, std::string(1000, 'r'));
      requests.insert(requests.end(), frame.begin(), frame.end());
    }
    // The server's receiving thread takes these in while its worker is stuck sending
    // replies that nobody reads.
    for (std::size_t sent = 0; sent < requests.size();) {
      // One call may take only part of the data, so the loop goes on from what was sent.
      // MSG_NOSIGNAL turns a connection closed by the server into an error result; otherwise
      // SIGPIPE could end the test process.
      const ssize_t count = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(count, 0);
      sent += static_cast<std::size_t>(count);
    }
    quorvex::testing::resetConnection(fd);
  }

  // After all of the above, the same server process must serve a new client completely: 10
  // requests on 4 threads give 40 replies.
  const auto client = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-request-client", {port, "10"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_TRUE(contains(client.out, "40 requests from 4 threads: 40 replies matched, 0 wrong or missing")) << client.out;
}

struct ArgumentCase {
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string says;  // in its standard output or error
};

TEST(Examples, ArgumentsTheyCannotUseExitNonZeroWithTheUsage) {
  const std::string server = QUORVEX_EXAMPLES_DIR "/quorvex-request-server";
  const std::string client = QUORVEX_EXAMPLES_DIR "/quorvex-request-client";
  // No server is started for these cases, so the refusal has to come from the arguments alone.
  // Asking for help is a success with status 0; unusable arguments give 2. A count of 0 is refused
  // like a negative one.
  const std::vector<ArgumentCase> cases = {
      {server, {"--help"}, 0, "usage: quorvex-request-server"},
      {server, {"--bogus"}, 2, "usage: quorvex-request-server"},
      {server, {"tcp://no-port"}, 2, "usage: quorvex-request-server"},
      {client, {"--help"}, 0, "usage: quorvex-request-client"},
      {client, {}, 2, "usage: quorvex-request-client"},
      {client, {"7000", "abc"}, 2, "not a count of requests: abc"},
      {client, {"7000", "-5"}, 2, "not a count of requests: -5"},
      {client, {"7000", "0"}, 2, "not a count of requests: 0"},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.front()));
    const auto run = runProcess(c.program, c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // The two streams are joined because help and complaints need not go to the same one.
    EXPECT_TRUE(contains(run.out + run.err, c.says)) << run.out << run.err;
  }
}

TEST(Examples, TheClientSaysPlainlyThatTheServerWentAway) {
  auto server = std::make_unique<BackgroundProcess>(QUORVEX_EXAMPLES_DIR "/quorvex-request-server",
                                                    std::vector<std::string>{"0"});
  const std::string port = portOf(server->readLine());
  // A million requests per thread keep the client busy well beyond the pause below, so the kill
  // lands in the middle of its work.
  BackgroundProcess client(QUORVEX_EXAMPLES_DIR "/quorvex-request-client", {port, "1000000"});
  std::this_thread::sleep_for(300ms);  // well into its requests
  ::kill(server->getPid(), SIGKILL);
  std::string rest;
  // SIGKILL gives the server no chance to finish its replies. The client must notice the lost
  // connection and exit with 1; an abort would not give that status.
  EXPECT_EQ(client.wait(&rest), 1) << rest;  // neither a hang nor an abort
  server.reset();
}

TEST(Examples, AHalfClosedClientGetsEveryReply) {
  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server", {"0"});
  const auto connection = quorvex::connect("tcp://127.0.0.1:" + portOf(server.readLine()));
  const auto replies = std::make_shared<quorvex::Queue>(7, quorvex::QueuePolicy{0});
  // Reading starts before the requests go out, so replies are taken in while the large send below
  // is still under way.
  quorvex::Manager manager(connection, {.initialQueues = {replies}});
  std::vector<std::int8_t> requests;
  for (int i = 0; i < 1000; ++i) {
    const auto frame = requestFrame(7, "request " + std::to_string(i));
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  connection->send(std::span<const std::int8_t>(requests));
  // Closes only the sending direction. The server sees the end of the requests after the last of
  // them, while replies can still come back on the same connection.
  ASSERT_EQ(::shutdown(connection->getDescriptor(), SHUT_WR), 0);  // no more requests
  // The server answers them all, then closes.
  const auto ending = manager.waitForEndingFor(20s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, quorvex::EndingKind::peerClosed);
  // No further waiting is needed: the ending is recorded after the last frame was routed, so the
  // queue must already hold one reply for each of the 1000 requests.
  EXPECT_EQ(replies->size(), 1000U);
}

TEST(Examples, SigtermDrainsTheServerAndRemovesItsSocketFile) {
  // The process id in the name keeps test runs at the same time from sharing a socket file.
  const auto directory = std::filesystem::temp_directory_path() / ("quorvex-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string path = (directory / "server.sock").string();
  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server", {"unix:" + path});
  EXPECT_TRUE(contains(server.readLine(), path));
  const auto connection = quorvex::connect("unix:" + path);
  const auto replies = std::make_shared<quorvex::Queue>(7, quorvex::QueuePolicy{0});
  quorvex::Manager manager(connection, {.initialQueues = {replies}});
  const auto request = requestFrame(7, "before the signal");
  connection->send(std::span<const std::int8_t>(request));
  // Waiting for the reply proves that the server has accepted this connection before the signal,
  // which the count of 1 in its last line depends on.
  ASSERT_TRUE(replies->dequeueFor(20s).has_value());
  ::kill(server.getPid(), SIGTERM);
  std::string rest;
  EXPECT_EQ(server.wait(&rest), 0) << rest;
  EXPECT_TRUE(contains(rest, "stopped by SIGTERM after 1 connections")) << rest;
  // A Unix socket's file outlives the process that bound it unless it is unlinked, so its absence
  // shows that the server cleaned up on SIGTERM.
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file was left behind";
  EXPECT_TRUE(manager.waitForEndingFor(20s).has_value()) << "the client's connection was left open";
  std::filesystem::remove_all(directory);
}

// The shell lowers its own descriptor limit and then becomes the server through exec. The limit
// carries over and the process id stays the same, so getPid still names the server at the end.
TEST(Examples, TheServerOutOfDescriptorsWaitsAndServesAgain) {
#ifdef QUORVEX_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own just when the server has none left";
#endif
  // 40 descriptors: the server's own take about 20, so a flood of 60 runs it out.
  BackgroundProcess server("/bin/sh", {"-c", "ulimit -n 40 && exec " QUORVEX_EXAMPLES_DIR "/quorvex-request-server 0"});
  const std::string port = portOf(server.readLine());
  // Keeps the 60 connections open together; closing each one at once would let the server reuse
  // its descriptor.
  std::vector<int> flood;
  for (int i = 0; i < 60; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This succeeds even when the server cannot accept: the kernel completes the connection and
    // queues it on the listening socket.
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 0);
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);  // out of descriptors meanwhile (it says so on standard error)
  for (const int fd : flood) {
    ::close(fd);
  }
  // Once the flood has gone, a good client is served.
  const auto client = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-request-client", {port, "10"});
  // The client opens its connection after the flood has closed, so its success needs the server to
  // have resumed accepting.
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_TRUE(contains(client.out, "40 replies matched")) << client.out;
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_TRUE(::kill(server.getPid(), 0) == 0) << "the server died";
}

}  // namespace
