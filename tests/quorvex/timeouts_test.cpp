// Receive timeouts over real TCP and TLS connections: peers that go silent, stall inside a
// frame or trickle one, against peers that keep sending; each timeout ends the connection
// with its own kind, hangs it up so the peer sees the end, and is counted by a service.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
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

void sendRaw(int fd, const std::vector<std::int8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What the peer does for the first second, writing through its socket (over TLS, each
// write is a record of its own, so the receiving sees the same pieces as over TCP).
using PeerActs = std::function<void(Socket&)>;

void staySilent(Socket& /*peer*/) {}

void sendHeaderAndStall(Socket& peer) { peer.send(ByteBuffer{20, 0, 0, 0}); }

// A frame of 24 bytes one byte every 60 ms: bytes keep coming, the frame is never whole in
// time. Stops once the connection is hung up.
void trickleAFrame(Socket& peer) {
  const std::vector<std::int8_t> frame = testing::handMadeFrame(1, "twelve bytes");
  for (std::size_t at = 0; at < frame.size(); ++at) {
    try {
      peer.send(std::span(frame).subspan(at, 1));
    } catch (const std::system_error&) {
      return;
    }
    std::this_thread::sleep_for(60ms);
  }
}

// A frame every 40 ms for a second, each split in two writes 10 ms apart, so that turns end
// inside frames that are then completed in time.
void keepSending(Socket& peer) {
  for (int i = 0; i < 25; ++i) {
    const std::vector<std::int8_t> frame = testing::handMadeFrame(1, "message " + std::to_string(i));
    peer.send(std::span(frame).first(6));
    std::this_thread::sleep_for(10ms);
    peer.send(std::span(frame).subspan(6));
    std::this_thread::sleep_for(30ms);
  }
}

struct TimeoutCase {
  std::string name;
  std::chrono::milliseconds idle;
  std::chrono::milliseconds frame;
  PeerActs peer;
  std::optional<EndingKind> ends;  // how the receiving ends within 3 s; empty: it goes on
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

// Each case over TCP and (in builds with TLS) over TLS, where the session's buffering
// stands between the socket and the clocks.
class ReceiveTimeouts : public ::testing::TestWithParam<std::tuple<TimeoutCase, std::string>> {};

TEST_P(ReceiveTimeouts, EndTheConnectionsThatDeserveIt) {
  const auto& [c, transport] = GetParam();
  const auto [server, client] = testing::connectedPair(transport);
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  const ManagerOptions options =
      testing::inReceiveMode({.initialQueues = {queue}, .idleTimeout = c.idle, .frameTimeout = c.frame});
  const std::uint64_t countedBefore = options.service && c.ends ? options.service->getEndingCount(*c.ends) : 0;
  Manager manager(server, options);

  c.peer(*client);
  if (!c.ends) {
    // With an idle timeout the peer's silence after its acts would end it: look at once.
    std::optional<Ending> ending = manager.waitForEndingFor(c.idle.count() > 0 ? 100ms : 1000ms);
    EXPECT_FALSE(ending.has_value()) << ending->describe();
    return;
  }
  const std::optional<Ending> ending = manager.waitForEndingFor(3s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, *c.ends) << ending->describe();
  EXPECT_EQ(ending->error, std::errc::timed_out);
  EXPECT_TRUE(ending->isTimeout());
  // The stop follows the ending.
  EXPECT_TRUE(testing::eventually([&] { return manager.getStopToken().stop_requested(); }));
  EXPECT_FALSE(manager.isReceiving());
  // Hung up both ways: the peer reads the end at once (over TLS, after close_notify).
  std::vector<std::int8_t> byte(1);
  EXPECT_EQ(client->receive(byte, 0), 0) << client->getTlsFailure().message();
  if (options.service) {
    EXPECT_EQ(options.service->getEndingCount(*c.ends), countedBefore + 1);
  }
  try {
    manager.shutdown();
    ADD_FAILURE() << "shutdown should rethrow the timeout";
  } catch (const QuorvexException& error) {
    ASSERT_TRUE(error.getEnding().has_value());
    EXPECT_EQ(error.getEnding()->kind, *c.ends);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveTimeouts,
    ::testing::Combine(
        ::testing::Values(TimeoutCase{"NeitherSetSilentPeer", 0ms, 0ms, staySilent, std::nullopt},
                          TimeoutCase{"NeitherSetStalledFrame", 0ms, 0ms, sendHeaderAndStall, std::nullopt},
                          TimeoutCase{"IdleSilentPeer", 300ms, 0ms, staySilent, EndingKind::idleTimedOut},
                          TimeoutCase{"IdleStalledFrame", 300ms, 0ms, sendHeaderAndStall, EndingKind::idleTimedOut},
                          TimeoutCase{"IdleTrickledFrame", 300ms, 0ms, trickleAFrame, std::nullopt},
                          TimeoutCase{"IdleBusyPeer", 300ms, 0ms, keepSending, std::nullopt},
                          TimeoutCase{"FrameSilentPeer", 0ms, 300ms, staySilent, std::nullopt},
                          TimeoutCase{"FrameStalledFrame", 0ms, 300ms, sendHeaderAndStall, EndingKind::frameTimedOut},
                          TimeoutCase{"FrameTrickledFrame", 0ms, 300ms, trickleAFrame, EndingKind::frameTimedOut},
                          TimeoutCase{"FrameBusyPeer", 0ms, 300ms, keepSending, std::nullopt},
                          TimeoutCase{"BothStalledFrame", 5000ms, 300ms, sendHeaderAndStall, EndingKind::frameTimedOut},
                          TimeoutCase{"BothSilentPeer", 300ms, 5000ms, staySilent, EndingKind::idleTimedOut},
                          TimeoutCase{"BothBusyPeer", 300ms, 300ms, keepSending, std::nullopt}),
        ::testing::ValuesIn(testing::tcpTransports())),
    [](const ::testing::TestParamInfo<std::tuple<TimeoutCase, std::string>>& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
    });

TEST(ReceiveTimeouts, ABusyPeerThatFallsSilentIsDroppedAfterItsFramesAreDelivered) {
  const auto [server, client] = testing::tcpConnectedPair();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(server,
                  testing::inReceiveMode({.initialQueues = {queue}, .idleTimeout = 300ms, .frameTimeout = 300ms}));
  keepSending(*client);
  const Ending ending = manager.waitForEnding();
  EXPECT_EQ(ending.kind, EndingKind::idleTimedOut);
  EXPECT_EQ(ending.framesReceived, 25U);
  EXPECT_EQ(queue->size(), 25U);
}

TEST(ReceiveTimeouts, DoNotRunWhileTheBudgetPausesTheReading) {
  // A pause is this side's doing: the peer that waits for room is not silent.
  const auto [server, client] = testing::tcpConnectedDescriptors();
  const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
  Manager manager(std::make_shared<Socket>(server), testing::inReceiveMode({.initialQueues = {queue},
                                                                            .payloadBudget = 100,
                                                                            .budgetPolicy = BudgetPolicy::pause,
                                                                            .idleTimeout = 300ms,
                                                                            .frameTimeout = 300ms}));
  const std::string payload(80, 'x');
  sendRaw(client, testing::handMadeFrame(1, payload));
  sendRaw(client, testing::handMadeFrame(1, payload));  // paused: no room for it
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(manager.isReceiving());
  for (int i = 0; i < 2; ++i) {
    const auto item = queue->dequeueFor(5s);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->getData().size(), payload.size());
  }
  // Reading again, and silent from then on: the clock runs again.
  const Ending ending = manager.waitForEnding();
  EXPECT_EQ(ending.kind, EndingKind::idleTimedOut);
  EXPECT_EQ(ending.framesReceived, 2U);
  ::close(client);
}

// A peer whose process is stopped: its kernel still holds the connection, but nothing reads
// it. Only the user timeout ends it once what is sent goes unacknowledged.
TEST(DeadPeers, AUserTimeoutEndsAConnectionToAPeerThatStoppedReading) {
  const auto listener = listen("tcp://127.0.0.1:0");
  int accepted[2];  // the child says on this pipe that it holds the connection
  ASSERT_EQ(::pipe(accepted), 0);
  const pid_t peer = ::fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    // The child accepts the connection, says so, then holds it, reading nothing, until it
    // is killed.
    int fd = -1;
    while (fd < 0) {
      pollfd waiting{listener->getDescriptor(), POLLIN, 0};
      (void)::poll(&waiting, 1, 1000);
      fd = ::accept(listener->getDescriptor(), nullptr, nullptr);
    }
    const char byte = 1;
    (void)!::write(accepted[1], &byte, 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(accepted[1]);
  // Killed however the test ends, so no stopped child outlives it.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } const killOnExit{peer};
  const auto local = connect(listener->getAddress().toString(), {.liveness = {.userTimeout = 500ms}});
  char byte = 0;
  ASSERT_EQ(::read(accepted[0], &byte, 1), 1) << "the child did not take the connection";
  ::close(accepted[0]);
  ASSERT_EQ(::kill(peer, SIGSTOP), 0);

  Manager manager(local, testing::inReceiveMode());
  const std::vector<std::int8_t> block(std::size_t{64} * 1024, 7);
  std::error_code sendFailure;
  const auto began = std::chrono::steady_clock::now();
  try {
    while (std::chrono::steady_clock::now() - began < 30s) {
      local->send(block);
    }
  } catch (const std::system_error& error) {
    sendFailure = error.code();
  }
  EXPECT_TRUE(sendFailure) << "the sends outlived the user timeout";
  const std::optional<Ending> ending = manager.waitForEndingFor(10s);
  ASSERT_TRUE(ending.has_value());
  // The kernel reports ETIMEDOUT once, to whichever call asks first: the blocked send (and
  // the receive then meets the end of the stream) or the receive (and the send then EPIPE).
  // Under a heavily loaded machine it has also reported the connection as reset instead.
  const bool receiveSawIt = ending->kind == EndingKind::ioError && ending->error == std::errc::timed_out;
  const bool sendSawIt = sendFailure == std::errc::timed_out && ending->kind == EndingKind::peerClosed;
  const bool resetSeen = ending->kind == EndingKind::connectionReset;
  EXPECT_TRUE(receiveSawIt || sendSawIt || resetSeen) << sendFailure.message() << "; " << ending->describe();
}

}  // namespace
}  // namespace quorvex
