// Managers over TLS, in both receive modes: frames of every size from a Sender arrive in
// order and intact, close_notify ends the receiving in order, and the ways TLS itself can
// fail end it as tlsFailed with OpenSSL's reason, the peer told at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "quorvex/encoding.hpp"
#include "quorvex/endpoint.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/receiveservice.hpp"
#include "quorvex/sender.hpp"
#include "support/cputime.hpp"
#include "support/receivemode.hpp"
#include "support/tlssockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// The payload of message `index`: its size cycles from 1 byte to 1 MiB, its bytes say
// which message it is.
ByteBuffer payloadOf(std::uint32_t index) {
  static constexpr std::size_t sizes[] = {1, 64, 1000, 16384, 16400, 70000, std::size_t{1} << 20};
  const std::size_t size = sizes[index % std::size(sizes)];
  std::vector<std::int8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::int8_t>((std::size_t{index} * 31 + i) & 0x7f);
  }
  return ByteBuffer::copyOf(bytes);
}

// The payload of frame `number`: its number, then dots up to `size` bytes.
std::string numbered(int number, std::size_t size) {
  std::string payload = std::to_string(number) + ':';
  payload.resize(size, '.');
  return payload;
}

TEST(TlsManager, CarriesFramesOfEverySizeInOrderAndEndsAtCloseNotify) {
  auto [local, peer] = testing::tlsConnectedPair();
  const auto queue = std::make_shared<Queue>(7, noLengthCap);
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  constexpr std::uint32_t messages = 700;
  std::thread sending([&, socket = peer] {
    Sender sender(socket);
    for (std::uint32_t i = 0; i < messages; ++i) {
      sender.send(DataMessage(7, payloadOf(i)));
    }
    sender.flush();
    socket->close();  // close_notify: an ordered end
  });
  for (std::uint32_t i = 0; i < messages; ++i) {
    const auto item = queue->dequeueFor(20s);
    ASSERT_TRUE(item.has_value()) << "message " << i;
    ASSERT_TRUE(item->getData() == payloadOf(i))
        << "message " << i << " of " << item->getData().size() << " bytes, " << payloadOf(i).size() << " sent";
  }
  sending.join();
  const Ending ending = manager.waitForEnding();
  EXPECT_EQ(ending.kind, EndingKind::peerClosed) << ending.describe();
  EXPECT_EQ(ending.framesReceived, messages);
}

TEST(TlsManager, RepliesFlowBothWaysOverOneConnection) {
  auto [serverEnd, clientEnd] = testing::tlsConnectedPair();
  const auto requests = std::make_shared<Queue>(1, noLengthCap);
  const auto replies = std::make_shared<Queue>(2, noLengthCap);
  Manager server(serverEnd, testing::inReceiveMode({.initialQueues = {requests}}));
  Manager client(clientEnd, testing::inReceiveMode({.initialQueues = {replies}}));
  Sender toServer(clientEnd);
  Sender toClient(serverEnd);
  std::thread answering([&] {
    while (auto request = requests->dequeue(server.getStopToken())) {
      toClient.send(DataMessage(2, request->getData()));
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string text = "request " + std::to_string(i);
    toServer.send(DataMessage(1, ByteBuffer(text)));
    const auto reply = replies->dequeueFor(10s);
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->getData().toString(), text);
  }
  server.shutdown();
  answering.join();
}

// A burst of `frames` numbered frames of 80 bytes in one send: 184 KB for 2000, a dozen
// records, more than one read takes, so that a manager's own thread decrypts ahead.
std::vector<std::int8_t> burstOf(int frames, int first = 0) {
  std::vector<std::int8_t> burst;
  for (int i = first; i < first + frames; ++i) {
    const std::vector<std::int8_t> frame = testing::handMadeFrame(1, numbered(i, 80));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  return burst;
}

// Each failure, behind one frame (read as it comes) and behind a burst (decrypted ahead).
class TlsFailures : public ::testing::TestWithParam<std::tuple<testing::TlsGarbling, bool>> {};

TEST_P(TlsFailures, EndTheReceivingAsTlsFailedAndHangUp) {
  const auto& [g, behindABurst] = GetParam();
  auto [local, peer] = testing::tlsConnectedPair();
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  const int frames = behindABurst ? 2000 : 1;
  peer->send(burstOf(frames));
  for (int i = 0; i < frames; ++i) {
    const auto item = queue->dequeueFor(10s);
    ASSERT_TRUE(item.has_value()) << "frame " << i;
    ASSERT_EQ(item->getData().toString(), numbered(i, 80));
  }
  testing::garble(*peer, g);
  const Ending ending = manager.waitForEnding();
  EXPECT_EQ(ending.kind, EndingKind::tlsFailed) << ending.describe();
  EXPECT_EQ(ending.error.category(), tlsCategory()) << ending.describe();
  EXPECT_NE(ending.describe().find(g.reason), std::string::npos) << ending.describe();
  EXPECT_EQ(ending.framesReceived, static_cast<std::uint64_t>(frames));
  try {
    manager.shutdown();
    ADD_FAILURE() << "shutdown did not rethrow the failure";
  } catch (const QuorvexException& error) {
    EXPECT_EQ(error.getEnding()->kind, EndingKind::tlsFailed);
  }
}

INSTANTIATE_TEST_SUITE_P(Garblings, TlsFailures,
                         ::testing::Combine(::testing::ValuesIn(testing::tlsGarblings()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<TlsFailures::ParamType>& info) {
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "BehindABurst" : "");
                         });

// A client of OpenSSL's own, its handshake done with a quorvex TLS listener, and the
// listener's end of it: a peer that can do what the library's own sockets never do.
struct OpenSslClient {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Socket> tcp;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
  std::shared_ptr<Socket> local;
};

void connectOpenSslClient(OpenSslClient& client) {
  const testing::TestPki& pki = testing::testPki();
  client.listener = listen("tls+tcp://127.0.0.1:0", {.tls = testing::serverTls(pki.server)});
  client.tcp = connect("tcp://127.0.0.1:" + std::to_string(client.listener->getAddress().getPort()));
  client.context.reset(SSL_CTX_new(TLS_client_method()));
  client.ssl.reset(SSL_new(client.context.get()));
  SSL_set_fd(client.ssl.get(), client.tcp->getDescriptor());
  ASSERT_EQ(SSL_connect(client.ssl.get()), 1);
  client.local = client.listener->accept();
  ASSERT_TRUE(client.local);
}

// The session's end or failure met in the same read as a frame, from a peer that stays
// connected: epoll reports nothing more, and still the receiving ends, as it would with
// the two records in two reads. The manager is made once both are in its socket.
struct EndBehindAFrame {
  std::string name;
  bool closeNotify;  // else a record that does not decrypt
  EndingKind kind;
  std::string reason;                        // found in the ending's description
  std::chrono::milliseconds idleTimeout{0};  // a timed receiving waits for bytes differently
};

class TlsEndsBehindAFrame : public ::testing::TestWithParam<EndBehindAFrame> {};

TEST_P(TlsEndsBehindAFrame, AreMetWhileThePeerStaysConnected) {
  const EndBehindAFrame& end = GetParam();
  OpenSslClient client;
  ASSERT_NO_FATAL_FAILURE(connectOpenSslClient(client));
  SSL* const ssl = client.ssl.get();
  const std::vector<std::int8_t> frame = testing::handMadeFrame(1, "before the end");
  ASSERT_EQ(SSL_write(ssl, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
  if (end.closeNotify) {
    ASSERT_GE(SSL_shutdown(ssl), 0);  // close_notify, and the connection kept open
  } else {
    const std::vector<std::uint8_t> undecryptable = testing::undecryptableRecord();
    ASSERT_EQ(::send(client.tcp->getDescriptor(), undecryptable.data(), undecryptable.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(undecryptable.size()));
  }
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(client.local, testing::inReceiveMode({.initialQueues = {queue}, .idleTimeout = end.idleTimeout}));
  ASSERT_TRUE(queue->dequeueFor(10s).has_value());
  const std::optional<Ending> ending = manager.waitForEndingFor(10s);
  ASSERT_TRUE(ending.has_value()) << "the end behind the frame was never met";
  EXPECT_EQ(ending->kind, end.kind) << ending->describe();
  EXPECT_NE(ending->describe().find(end.reason), std::string::npos) << ending->describe();
  EXPECT_EQ(ending->framesReceived, 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TlsEndsBehindAFrame,
    ::testing::Values(EndBehindAFrame{"CloseNotify", true, EndingKind::peerClosed, ""},
                      EndBehindAFrame{"RecordThatDoesNotDecrypt", false, EndingKind::tlsFailed, "bad record mac"},
                      EndBehindAFrame{"CloseNotifyWithAnIdleTimeout", true, EndingKind::peerClosed, "", 60s},
                      EndBehindAFrame{"RecordThatDoesNotDecryptWithAnIdleTimeout", false, EndingKind::tlsFailed,
                                      "bad record mac", 60s}),
    [](const ::testing::TestParamInfo<EndBehindAFrame>& info) { return info.param.name; });

// A peer of OpenSSL's own that asks for a key update before every frame and never reads:
// each update owes it a reply, which fills its receive buffer. The manager then waits for
// room to write instead of reading on (no core is burnt), delivers every frame it read,
// and is shut down promptly.
TEST(TlsHostilePeers, AFloodOfKeyUpdatesFromAPeerThatNeverReadsIsWaitedOutNotSpunOn) {
  OpenSslClient client;
  ASSERT_NO_FATAL_FAILURE(connectOpenSslClient(client));
  const std::shared_ptr<Socket>& tcp = client.tcp;
  const std::shared_ptr<Socket>& local = client.local;
  SSL* const ssl = client.ssl.get();
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  std::atomic<std::uint64_t> delivered{0};
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  std::thread consumer([&] {
    while (auto item = queue->dequeue(manager.getStopToken())) {
      ++delivered;
    }
  });
  // Small buffers, so that the replies owed fill them soon; non-blocking, so that the
  // flood stops once the manager no longer reads.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(tcp->getDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::setsockopt(local->getDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::fcntl(tcp->getDescriptor(), F_SETFL, O_NONBLOCK), 0);
  const std::vector<std::int8_t> frame = testing::handMadeFrame(1, "k");
  bool blocked = false;
  for (int i = 0; i < 500000 && !blocked; ++i) {
    blocked = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 ||
              SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) <= 0;
    if (blocked) {
      // Either the manager stopped reading, or a key update was still going out.
      pollfd room{tcp->getDescriptor(), POLLOUT, 0};
      blocked = ::poll(&room, 1, 200) == 0;
      ERR_clear_error();
    }
  }
  ASSERT_TRUE(blocked) << "the manager read every key update without owing its replies";
  // What it read is delivered; then it reads no more until the peer reads.
  std::uint64_t seen = 0;
  for (int settled = 0; settled < 3;) {
    std::this_thread::sleep_for(100ms);
    settled = delivered == seen ? settled + 1 : 0;
    seen = delivered;
  }
  EXPECT_GT(seen, 0U);
  const double before = testing::namedThreadsCpuSeconds({"quorvex-watcher", "quorvex-service"});
  std::this_thread::sleep_for(300ms);
  const double spent = testing::namedThreadsCpuSeconds({"quorvex-watcher", "quorvex-service"}) - before;
  EXPECT_LT(spent, 0.1) << "the receiving spun while it waited for room";
  const auto started = std::chrono::steady_clock::now();
  try {
    manager.shutdown();
  } catch (const QuorvexException&) {
    // The peer may have been found broken first; what matters is that it ends.
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  consumer.join();
}

// A key update the peer asks for while large frames go to it owes it a reply, which the
// receiving writes into the same stream while the sending waits for room: the session
// must never be left halfway through one write when the other comes (OpenSSL then fails
// it), and the reply must take its place among the records, or the peer cannot decrypt
// what follows.
TEST(TlsManager, KeyUpdatesAskedForDuringLargeSendsKeepTheStreamInStep) {
  OpenSslClient client;
  ASSERT_NO_FATAL_FAILURE(connectOpenSslClient(client));
  SSL* const ssl = client.ssl.get();
  Manager manager(client.local, testing::inReceiveMode());  // reads the key updates and replies
  constexpr std::uint32_t frames = 24;
  constexpr std::size_t payloadSize = std::size_t{1} << 20;
  const auto payloadByte = [](std::uint32_t frame, std::size_t at) {
    return static_cast<std::int8_t>((std::size_t{frame} * 31 + at + at / 1021) & 0x7f);
  };
  std::string sendFailure;
  std::thread sending([&, socket = client.local] {
    try {
      Sender sender(socket);
      std::vector<std::int8_t> bytes(payloadSize);
      for (std::uint32_t frame = 0; frame < frames; ++frame) {
        for (std::size_t at = 0; at < payloadSize; ++at) {
          bytes[at] = payloadByte(frame, at);
        }
        sender.send(DataMessage(5, ByteBuffer::copyOf(bytes)));
      }
      sender.flush();
    } catch (const std::system_error& error) {
      sendFailure = error.what();  // the peer gave up on a stream it could not decrypt
    }
  });
  // The peer asks for an update after every 256 KiB it reads, and checks every byte.
  const std::size_t frameSize = frameHeaderSize + tagSize + payloadSize;
  const std::size_t total = frames * frameSize;
  std::vector<std::int8_t> chunk(std::size_t{64} << 10);
  std::size_t at = 0;
  std::size_t mismatches = 0;
  std::size_t sinceUpdate = 0;
  while (at < total) {
    std::size_t count = 0;
    if (const int read = SSL_read_ex(ssl, chunk.data(), std::min(chunk.size(), total - at), &count); read != 1) {
      ADD_FAILURE() << "the peer's read failed: " << SSL_get_error(ssl, read) << ", errno " << errno;
      ERR_print_errors_fp(stderr);
      break;
    }
    for (std::size_t i = 0; i < count; ++i, ++at) {
      const std::size_t inFrame = at % frameSize;
      if (inFrame >= frameHeaderSize + tagSize &&
          chunk[i] != payloadByte(static_cast<std::uint32_t>(at / frameSize), inFrame - frameHeaderSize - tagSize)) {
        ++mismatches;
      }
    }
    sinceUpdate += count;
    if (sinceUpdate >= (std::size_t{256} << 10)) {
      sinceUpdate = 0;
      // SSL_do_handshake sends the update now.
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) {
        ADD_FAILURE() << "the peer could not ask for a key update";
        break;
      }
    }
  }
  EXPECT_EQ(at, total) << "the stream broke off";
  EXPECT_EQ(mismatches, 0U);
  if (at != total) {
    client.tcp->close();  // the sending, stuck behind a peer that stopped reading, fails
  }
  sending.join();
  EXPECT_EQ(sendFailure, "");
  const std::optional<Ending> ending = manager.getEnding();
  EXPECT_FALSE(ending.has_value()) << (ending ? ending->describe() : "");
}

// Many TLS connections on one service thread: each delivers what it was sent, and the
// decrypted bytes a turn leaves in a session (epoll cannot see them) are read in time.
TEST(TlsManager, ManyConnectionsShareOneServiceThread) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  constexpr int connections = 20;
  constexpr int perConnection = 50;
  std::vector<std::shared_ptr<Queue>> queues;
  std::vector<std::unique_ptr<Manager>> managers;
  std::vector<std::shared_ptr<Socket>> peers;
  for (int c = 0; c < connections; ++c) {
    auto [local, peer] = testing::tlsConnectedPair();
    queues.push_back(std::make_shared<Queue>(3, noLengthCap));
    managers.push_back(
        std::make_unique<Manager>(local, ManagerOptions{.initialQueues = {queues.back()}, .service = service}));
    peers.push_back(peer);
  }
  std::vector<std::thread> senders;
  for (int c = 0; c < connections; ++c) {
    senders.emplace_back([&, c] {
      Sender sender(peers[static_cast<std::size_t>(c)]);
      for (int i = 0; i < perConnection; ++i) {
        sender.send(DataMessage(3, payloadOf(static_cast<std::uint32_t>(i))));
      }
      // All written before the Sender goes: its destructor gives up after its linger and
      // hangs up, which a slow build (a sanitizer, a loaded machine) can outlast.
      sender.flush();
    });
  }
  for (int c = 0; c < connections; ++c) {
    for (int i = 0; i < perConnection; ++i) {
      const auto item = queues[static_cast<std::size_t>(c)]->dequeueFor(20s);
      ASSERT_TRUE(item.has_value()) << "connection " << c << " message " << i;
      ASSERT_TRUE(item->getData() == payloadOf(static_cast<std::uint32_t>(i)));
    }
  }
  for (auto& sender : senders) {
    sender.join();
  }
}

// A client's first records sent in one segment with its handshake's last flight are read
// ahead by the listener's handshake: they lie decrypted inside the session, where epoll
// never sees them, and a service must still read them without a consumer waiting on the
// socket. The client here writes its handshake into memory and sends it on itself, so
// that its last flight and its first frame leave together.
TEST(TlsManager, AFrameSentWithTheHandshakeReachesAServiceManager) {
  const testing::TestPki& pki = testing::testPki();
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = testing::serverTls(pki.server)});
  const std::shared_ptr<Socket> tcp = connect("tcp://127.0.0.1:" + std::to_string(listener->getAddress().getPort()));
  ASSERT_EQ(::fcntl(tcp->getDescriptor(), F_SETFL, O_NONBLOCK), 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* const written = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new_socket(tcp->getDescriptor(), BIO_NOCLOSE), written);  // the session owns both
  const auto sendWritten = [&] {
    char* bytes = nullptr;
    const long count = BIO_get_mem_data(written, &bytes);
    if (count > 0) {
      ASSERT_EQ(::send(tcp->getDescriptor(), bytes, static_cast<std::size_t>(count), MSG_NOSIGNAL), count);
    }
    (void)BIO_reset(written);
  };
  for (int result = SSL_connect(ssl.get()); result != 1; result = SSL_connect(ssl.get())) {
    ASSERT_EQ(SSL_get_error(ssl.get(), result), SSL_ERROR_WANT_READ);
    sendWritten();
    pollfd readable{tcp->getDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  }
  const std::vector<std::int8_t> frame = testing::handMadeFrame(3, "with the handshake");
  ASSERT_EQ(SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
  sendWritten();  // the last flight and the frame, in one send

  const auto queue = std::make_shared<Queue>(3, noLengthCap);
  Manager manager(listener->accept(), {.initialQueues = {queue}, .service = service});
  // Looked at, not waited on: a consumer waiting on the socket would read the bytes itself.
  EXPECT_TRUE(testing::eventually([&] { return queue->size() == 1; }, 5s));
}

// Over TLS the idle timeout counts what the session decrypts: a peer that trickles the bytes
// of a record it never completes sends nothing to read, and is idle, in both receive modes.
TEST(TlsTimeouts, APeerTricklingARecordItNeverCompletesIsIdle) {
  auto [local, peer] = testing::tlsConnectedPair();
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}, .idleTimeout = 300ms}));
  std::atomic<bool> hungUp{false};
  std::thread trickle([&, socket = peer] {
    // 37 bytes, 60 ms apart: bytes keep coming for over two seconds.
    for (const std::uint8_t byte : testing::undecryptableRecord()) {
      if (::send(socket->getDescriptor(), &byte, 1, MSG_NOSIGNAL) != 1) {
        hungUp = true;
        return;
      }
      std::this_thread::sleep_for(60ms);
    }
  });
  const std::optional<Ending> ending = manager.waitForEndingFor(3s);
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->kind, EndingKind::idleTimedOut) << ending->describe();
  trickle.join();
  EXPECT_TRUE(hungUp) << "the trickling peer was not hung up";
}

// Frames that arrive while the budget pauses the reading wait in the manager, inside the
// session (records read ahead, which the socket no longer shows) and in the socket; all
// arrive, in order, as consumers make room, with the peer silent from the start.
TEST(TlsManager, FramesHeldDuringAPauseAllArrive) {
  auto [local, peer] = testing::tlsConnectedPair();
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(local, testing::inReceiveMode(
                             {.initialQueues = {queue}, .payloadBudget = 100, .budgetPolicy = BudgetPolicy::pause}));
  constexpr int frames = 2000;
  peer->send(burstOf(frames));
  for (int i = 0; i < frames; ++i) {
    const auto item = queue->dequeueFor(5s);
    ASSERT_TRUE(item.has_value()) << "frame " << i;
    ASSERT_EQ(item->getData().toString(), numbered(i, 80));
  }
}

// A manager's own thread hands a busy stream's decryption to a thread of the connection
// and takes it back when the stream goes quiet, or for the rest of a large frame, which it
// decrypts straight into the frame's buffer. Nothing is lost or reordered at any of these
// changes, and an idle connection keeps no such thread.
TEST(TlsManager, DecryptionAheadOfTheReceivingComesAndGoesWithTheStream) {
  auto [local, peer] = testing::tlsConnectedPair();
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(local, testing::inReceiveMode({.initialQueues = {queue}}));
  int next = 0;
  const auto expectNumbered = [&](int frames) {
    for (int end = next + frames; next < end; ++next) {
      const auto item = queue->dequeueFor(10s);
      ASSERT_TRUE(item.has_value()) << "frame " << next;
      ASSERT_EQ(item->getData().toString(), numbered(next, 80));
    }
  };
  const auto expectNoThreadOfTheConnection = [&] {
    EXPECT_TRUE(testing::eventually([] { return testing::threadsNamed("quorvex-decrypt") == 0; }))
        << "the connection is idle, yet a thread decrypts for it";
    // Nor does a helper that sealed or opened batches of records stay.
    EXPECT_TRUE(testing::eventually([] { return testing::threadsNamed("quorvex-cipher") == 0; }))
        << "the connection is idle, yet a helper's thread stays";
  };
  // A burst, then quiet: its thread ends, and single frames are read as they come.
  peer->send(burstOf(3000, next));
  expectNumbered(3000);
  expectNoThreadOfTheConnection();
  for (int i = 0; i < 3; ++i) {
    testing::sendMessage(*peer, 1, numbered(next, 80));
    expectNumbered(1);
  }
  // Bursts again, each with a large frame in the middle, and a burst while the consumer
  // holds back, so that the ring fills and the peer waits.
  const std::string large(std::size_t{3} << 20, 'L');
  for (int round = 0; round < 3; ++round) {
    std::vector<std::int8_t> bytes = burstOf(2000, next);
    const std::vector<std::int8_t> frame = testing::handMadeFrame(1, large);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    const std::vector<std::int8_t> after = burstOf(2000, next + 2000);
    bytes.insert(bytes.end(), after.begin(), after.end());
    std::thread sending([&, socket = peer] { socket->send(bytes); });
    if (round == 2) {
      std::this_thread::sleep_for(200ms);
    }
    expectNumbered(2000);
    const auto item = queue->dequeueFor(10s);
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->getData().toString() == large);
    expectNumbered(2000);
    sending.join();
  }
  // The end behind a burst is met after every frame of it.
  peer->send(burstOf(2000, next));
  peer->close();
  expectNumbered(2000);
  const Ending ending = manager.waitForEnding();
  EXPECT_EQ(ending.kind, EndingKind::peerClosed) << ending.describe();
  EXPECT_EQ(ending.framesReceived, static_cast<std::uint64_t>(next) + 3);  // and the large ones
  expectNoThreadOfTheConnection();
}

}  // namespace
}  // namespace quorvex
