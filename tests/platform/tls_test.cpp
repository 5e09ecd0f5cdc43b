// TLS over real sockets, with certificates made at run time: the handshake outcomes a
// client and a listener reach, the verified peer, peers that misbehave during or after the
// handshake, and the peer credentials of unix sockets.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quorvex/endpoint.hpp"
#include "support/tlssockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using testing::Issued;
using testing::Subject;
using testing::TestAuthority;

// Reads from `socket` until it ends or fails; the last result (0 or -1).
std::int64_t readToTheEnd(Socket& socket) {
  std::vector<std::int8_t> buffer(4096);
  std::int64_t count = 0;
  while ((count = socket.receive(buffer, 0)) > 0) {
  }
  return count;
}

// The certificates one case uses.
struct Pki {
  TestAuthority authority = TestAuthority::make("case CA");
  TestAuthority stranger = TestAuthority::make("stranger CA");
};

struct HandshakeCase {
  std::string name = {};
  // The listener's and the client's settings, from the case's CAs.
  std::function<TlsOptions(const Pki&)> server;
  std::function<TlsOptions(const Pki&)> client;
  std::string host = "127.0.0.1";  // connected to, on the listener's port
  // Empty: connected, and the server end accepted. Else the words the failure carries: in
  // the client's connect when `clientRefuses`, else in the client's first read (TLS 1.3
  // clients finish before the server has judged their certificate).
  std::string failure = {};
  bool clientRefuses = true;
  std::string clientSubject = {};  // what the server end reads of the client's certificate
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

TlsOptions serverOf(const TestAuthority& authority, const Subject& subject, const TestAuthority* clientCa = nullptr) {
  return testing::serverTls(authority.issue(subject), clientCa);
}

class Handshakes : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshakes, EndAsTheCertificatesSay) {
  const HandshakeCase& c = GetParam();
  const Pki pki;
  const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = c.server(pki)});
  const std::string address = "tls+tcp://" + c.host + ":" + std::to_string(listener->getAddress().getPort());
  std::shared_ptr<Socket> client;
  try {
    client = connect(address, {.timeout = 5s, .tls = c.client(pki)});
  } catch (const std::system_error& error) {
    ASSERT_TRUE(c.clientRefuses && !c.failure.empty()) << "refused: " << error.what();
    EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(address), std::string::npos) << error.what();
    EXPECT_EQ(error.code().category(), tlsCategory()) << error.what();
    EXPECT_TRUE(testing::eventually([&] { return listener->getCounters().handshakesFailed == 1; }));
    return;
  }
  ASSERT_FALSE(c.clientRefuses && !c.failure.empty()) << "connected, though " << c.failure << " was expected";
  if (!c.failure.empty()) {
    // The server refused the client's certificate after the client had finished: its first
    // read meets the alert, and the listener never hands the connection out.
    EXPECT_EQ(readToTheEnd(*client), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_NE(client->getTlsFailure().message().find(c.failure), std::string::npos)
        << client->getTlsFailure().message();
    EXPECT_TRUE(testing::eventually([&] { return listener->getCounters().handshakesFailed == 1; }));
    return;
  }
  const std::shared_ptr<Socket> server = listener->accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->isEncrypted() && server->isEncrypted());
  const TlsPeer seen = client->getTlsPeer().value();
  EXPECT_EQ(seen.protocol, "TLSv1.3");
  EXPECT_EQ(seen.subject, "CN=localhost");
  EXPECT_EQ(seen.alternativeNames, (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
  EXPECT_EQ(server->getTlsPeer().value().subject, c.clientSubject);
  // And the stream works both ways.
  client->send(ByteBuffer("ping"));
  std::vector<std::int8_t> buffer(4);
  ASSERT_EQ(server->receive(buffer, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "ping");
}

const auto plainServer = [](const Pki& pki) { return serverOf(pki.authority, testing::localServer()); };
const auto trustingClient = [](const Pki& pki) { return testing::clientTls(pki.authority); };

// A listener whose certificate holds from `from` to `until` (from now).
std::function<TlsOptions(const Pki&)> serverValid(std::chrono::hours from, std::chrono::hours until) {
  return [from, until](const Pki& pki) {
    Subject subject = testing::localServer();
    subject.notBefore = from;
    subject.notAfter = until;
    return serverOf(pki.authority, subject);
  };
}

// A listener whose certificate names `names` only.
std::function<TlsOptions(const Pki&)> serverNamed(std::vector<std::string> names) {
  return [names = std::move(names)](const Pki& pki) { return serverOf(pki.authority, {"other", names}); };
}

// A listener that requires client certificates of the case's CA.
const auto mutualServer = [](const Pki& pki) {
  TlsOptions options = serverOf(pki.authority, testing::localServer(), &pki.authority);
  options.requireClientCertificate = true;
  return options;
};

// A client trusting the case's CA, with a certificate issued by `issuer` (the case's CA,
// or the stranger).
std::function<TlsOptions(const Pki&)> clientCertifiedBy(const TestAuthority Pki::*issuer) {
  return [issuer](const Pki& pki) {
    const Issued own = (pki.*issuer).issue({"client", {"DNS:client"}});
    return testing::clientTls(pki.authority, &own);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Handshakes,
    ::testing::Values(
        HandshakeCase{.name = "Trusted", .server = plainServer, .client = trustingClient},
        HandshakeCase{
            .name = "TrustedByHostName", .server = plainServer, .client = trustingClient, .host = "localhost"},
        HandshakeCase{.name = "UntrustedCa",
                      .server = plainServer,
                      .client = [](const Pki& pki) { return testing::clientTls(pki.stranger); },
                      .failure = "unable to get local issuer certificate"},
        HandshakeCase{
            .name = "SelfSigned",
            .server = [](const Pki&) { return testing::serverTls(TestAuthority::selfSigned(testing::localServer())); },
            .client = trustingClient,
            .failure = "self-signed certificate"},
        HandshakeCase{.name = "WrongIpAddress",
                      .server = serverNamed({"DNS:other.example", "IP:10.9.8.7"}),
                      .client = trustingClient,
                      .failure = "IP address mismatch"},
        HandshakeCase{.name = "WrongHostName",
                      .server = serverNamed({"DNS:other.example"}),
                      .client = trustingClient,
                      .host = "localhost",
                      .failure = "hostname mismatch"},
        HandshakeCase{.name = "Expired",
                      .server = serverValid(-48h, -24h),
                      .client = trustingClient,
                      .failure = "certificate has expired"},
        HandshakeCase{.name = "NotYetValid",
                      .server = serverValid(24h, 48h),
                      .client = trustingClient,
                      .failure = "certificate is not yet valid"},
        HandshakeCase{.name = "MutualWithClientCertificate",
                      .server = mutualServer,
                      .client = clientCertifiedBy(&Pki::authority),
                      .clientSubject = "CN=client"},
        HandshakeCase{.name = "MutualWithoutClientCertificate",
                      .server = mutualServer,
                      .client = trustingClient,
                      .failure = "certificate required",
                      .clientRefuses = false},
        HandshakeCase{.name = "MutualWithAStrangersClientCertificate",
                      .server = mutualServer,
                      .client = clientCertifiedBy(&Pki::stranger),
                      .failure = "unknown ca",
                      .clientRefuses = false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

// A client of OpenSSL's own that speaks TLS 1.2 at most, to a listener's `port`: whether its
// handshake succeeded.
bool tls12ClientConnects(std::uint16_t port) {
  const std::shared_ptr<Socket> tcp = connect("tcp://127.0.0.1:" + std::to_string(port));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  SSL_set_fd(ssl.get(), tcp->getDescriptor());
  const bool connected = SSL_connect(ssl.get()) == 1;
  ERR_clear_error();
  return connected;
}

TEST(TlsVersions, OnlyTls13UnlessTls12IsAllowed) {
  const testing::TestPki& pki = testing::testPki();
  const auto strict = listen("tls+tcp://127.0.0.1:0", {.tls = testing::serverTls(pki.server)});
  EXPECT_FALSE(tls12ClientConnects(strict->getAddress().getPort()));
  EXPECT_TRUE(testing::eventually([&] { return strict->getCounters().handshakesFailed == 1; }));

  TlsOptions lenient = testing::serverTls(pki.server);
  lenient.allowTls12 = true;
  const auto allowing = listen("tls+tcp://127.0.0.1:0", {.tls = lenient});
  EXPECT_TRUE(tls12ClientConnects(allowing->getAddress().getPort()));
  EXPECT_TRUE(allowing->accept());
}

TEST(TlsOptionsChecks, MissingPiecesAreRefusedBeforeAnyConnection) {
  const testing::TestPki& pki = testing::testPki();
  EXPECT_THROW((void)listen("tls+tcp://127.0.0.1:0", {}), std::invalid_argument);  // no certificate
  TlsOptions noKey;
  noKey.certificatePem = pki.server.certificatePem;
  EXPECT_THROW((void)listen("tls+tcp://127.0.0.1:0", {.tls = noKey}), std::invalid_argument);
  TlsOptions wrongKey = testing::serverTls(pki.server);
  wrongKey.privateKeyPem = pki.client.keyPem;
  EXPECT_THROW((void)listen("tls+tcp://127.0.0.1:0", {.tls = wrongKey}), std::system_error);
  TlsOptions garbled = testing::serverTls(pki.server);
  garbled.certificatePem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_THROW((void)listen("tls+tcp://127.0.0.1:0", {.tls = garbled}), std::system_error);
  // A client that verifies must trust someone; the check comes before the dial.
  EXPECT_THROW((void)connect("tls+tcp://127.0.0.1:1", {}), std::invalid_argument);
  TlsOptions missingFile;
  missingFile.caFile = "/nonexistent/ca.pem";
  EXPECT_THROW((void)connect("tls+tcp://127.0.0.1:1", {.tls = missingFile}), std::system_error);
}

TEST(TlsStreams, CloseSendsCloseNotifyAndTheGarbledEndFailsAsTls) {
  {
    auto [server, client] = testing::tlsConnectedPair();
    client->send(ByteBuffer("last words"));
    client->close();
    std::vector<std::int8_t> buffer(10);
    ASSERT_EQ(server->receive(buffer, MSG_WAITALL), 10);
    EXPECT_EQ(server->receive(buffer, 0), 0) << "close_notify reads as an ordered end";
    EXPECT_FALSE(server->getTlsFailure());
  }
  for (const testing::TlsGarbling& garbling : testing::tlsGarblings()) {
    SCOPED_TRACE(garbling.name);
    auto [server, client] = testing::tlsConnectedPair();
    testing::garble(*client, garbling);
    EXPECT_EQ(readToTheEnd(*server), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(server->getTlsFailure().category(), tlsCategory());
    EXPECT_NE(server->getTlsFailure().message().find(garbling.reason), std::string::npos)
        << server->getTlsFailure().message();
  }
}

TEST(TlsStreams, LargeWritesAndReadsOfEverySizeArriveIntact) {
  auto [server, client] = testing::tlsConnectedPair();
  std::vector<std::int8_t> sent;
  for (const std::size_t size : {1UL, 100UL, 16383UL, 16384UL, 16385UL, 100000UL, 3UL << 20}) {
    for (std::size_t i = 0; i < size; ++i) {
      sent.push_back(static_cast<std::int8_t>((sent.size() * 7) & 0x7f));
    }
  }
  std::thread writer([&, socket = client] {
    // In pieces of every shape: small ones gathered into records, large ones written whole.
    const std::span<const std::int8_t> all(sent);
    std::size_t at = 0;
    for (const std::size_t size : {1UL, 100UL, 16383UL, 16384UL, 16385UL, 100000UL, 3UL << 20}) {
      const std::span<const std::int8_t> pieces[] = {all.subspan(at, size / 2),
                                                     all.subspan(at + size / 2, size - size / 2)};
      socket->sendGathered(pieces);
      at += size;
    }
  });
  std::vector<std::int8_t> received(sent.size());
  ASSERT_EQ(server->receive(received, MSG_WAITALL), static_cast<std::int64_t>(sent.size()));
  writer.join();
  EXPECT_TRUE(received == sent);
}

// Timed sends over TLS keep the plain socket's promise: nothing is handed to the session
// before the socket has room, so a send that cannot start leaves the stream in step; one cut
// short part-way (records of it already out) ends the connection.
TEST(TlsStreams, TimedSendsGiveUpCleanlyOrEndTheConnection) {
  auto [server, client] = testing::tlsConnectedPair();
  const std::vector<std::int8_t> chunk(std::size_t{1} << 16, 'f');
  std::size_t sent = 0;
  bool gaveUp = false;
  for (int attempt = 0; attempt < 2000 && !gaveUp; ++attempt) {
    if (client->sendFor(std::span(chunk), 20ms)) {
      sent += chunk.size();
    } else {
      gaveUp = true;
    }
  }
  ASSERT_TRUE(gaveUp) << "the connection never filled";
  std::thread reader([&, socket = server] {
    std::vector<std::int8_t> buffer(sent + 2);
    ASSERT_EQ(socket->receive(buffer, MSG_WAITALL), static_cast<std::int64_t>(sent + 2));
    EXPECT_EQ(std::string(buffer.end() - 2, buffer.end()), "ok");
  });
  const std::vector<std::int8_t> ok{'o', 'k'};
  EXPECT_TRUE(client->sendFor(std::span(ok), std::chrono::hours(1)));
  reader.join();

  const std::vector<std::int8_t> large(std::size_t{32} << 20, 'l');  // more than the buffers hold
  try {
    (void)client->sendFor(std::span(large), 50ms);
    ADD_FAILURE() << "a send of 32 MiB that nobody reads finished";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ETIMEDOUT) << error.what();
  }
  EXPECT_LE(readToTheEnd(*server), 0) << "the reader meets the end, never a frame's false start";
  EXPECT_THROW(client->send(ByteBuffer("more")), std::system_error);
}

// A large send whose peer goes away part-way (it closes with bytes unread, so its system
// resets the connection) fails with the system's reason instead of waiting on.
TEST(TlsStreams, ALargeSendToAPeerThatGoesAwayFails) {
  auto [server, client] = testing::tlsConnectedPair();
  std::thread reader([socket = server] {
    std::vector<std::int8_t> buffer(std::size_t{100} << 10);
    (void)socket->receive(buffer, MSG_WAITALL);
    socket->close();
  });
  const std::vector<std::int8_t> large(std::size_t{64} << 20, 'g');
  try {
    client->send(std::span(large));
    ADD_FAILURE() << "a send of 64 MiB to a peer that closed after 100 KiB finished";
  } catch (const std::system_error& error) {
    EXPECT_NE(error.code().value(), 0) << error.what();
  }
  reader.join();
  EXPECT_THROW(client->send(ByteBuffer("more")), std::system_error);
}

// Raw TCP connections to a TLS port that never finish a handshake: each is dropped at the
// handshake timeout and counted, and a real client is served meanwhile.
TEST(TlsHostilePeers, StalledHandshakesHoldNeitherAcceptNorMemory) {
  const testing::TestPki& pki = testing::testPki();
  TlsOptions options = testing::serverTls(pki.server);
  options.handshakeTimeout = 2s;  // far above what a real handshake takes, even under a sanitizer
  const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = options});
  const std::string plain = "tcp://127.0.0.1:" + std::to_string(listener->getAddress().getPort());
  constexpr int stalled = 200;
  std::vector<std::shared_ptr<Socket>> peers;
  const char partialHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01};  // a ClientHello's first bytes
  for (int i = 0; i < stalled; ++i) {
    peers.push_back(connect(plain));
    peers.back()->send(std::span(reinterpret_cast<const std::int8_t*>(partialHello), sizeof(partialHello)));
  }
  // A client that means it gets through while they stall.
  const auto started = std::chrono::steady_clock::now();
  const auto client = connect(listener->getAddress().toString(), {.tls = testing::clientTls(pki.authority)});
  ASSERT_TRUE(listener->accept());
  // Held by them, it would have waited for their timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the stalled handshakes held the real one";
  EXPECT_TRUE(testing::eventually([&] { return listener->getCounters().handshakesTimedOut == stalled; }, 10s))
      << listener->getCounters().handshakesTimedOut;
  for (const auto& peer : peers) {
    EXPECT_EQ(readToTheEnd(*peer), 0);  // closed by the listener
  }
  // Garbage and plaintext frames end at once, as failures.
  const auto garbage = connect(plain);
  garbage->send(ByteBuffer(std::string(64, '\0')));
  EXPECT_LE(readToTheEnd(*garbage), 0);
  EXPECT_TRUE(testing::eventually([&] { return listener->getCounters().handshakesFailed >= 1; }));
}

TEST(TlsHostilePeers, TlsToAPlainPortFailsTheHandshakeQuickly) {
  const auto listener = listen("tcp://127.0.0.1:0");
  std::thread server([&] {
    const auto accepted = listener->accept();
    std::vector<std::int8_t> buffer(4096);
    (void)accepted->receive(buffer, 0);  // a ClientHello, as far as it knows: no frame of its
    accepted->close();
  });
  const std::string address = "tls+tcp://127.0.0.1:" + std::to_string(listener->getAddress().getPort());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)connect(address, {.timeout = 5s, .tls = testing::clientTls(testing::testPki().authority)}),
               std::system_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  server.join();
}

TEST(TlsHostilePeers, AClientThatNeverSpeaksTimesOutAtTheConnectTimeout) {
  const auto listener = listen("tcp://127.0.0.1:0");  // accepts (by the kernel) and never answers
  const std::string address = "tls+tcp://127.0.0.1:" + std::to_string(listener->getAddress().getPort());
  try {
    (void)connect(address, {.timeout = 300ms, .tls = testing::clientTls(testing::testPki().authority)});
    ADD_FAILURE() << "a handshake with a silent server finished";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ETIMEDOUT) << error.what();
  }
}

TEST(PeerCredentials, AreTheKernelsAndAdmitOnlyTheListedUidsOrGids) {
  const std::string path = "unix:@quorvex-credentials-" + std::to_string(::getpid());
  {
    const auto listener = listen(path, {.allowedUids = {::getuid()}});
    const auto client = connect(path);
    const auto server = listener->accept();
    ASSERT_TRUE(server);
    const PeerCredentials seen = server->getPeerCredentials().value();
    EXPECT_EQ(seen.pid, ::getpid());
    EXPECT_EQ(seen.uid, ::getuid());
    EXPECT_EQ(seen.gid, ::getgid());
    EXPECT_EQ(client->getPeerCredentials().value().pid, ::getpid());
  }
  {
    const auto listener = listen(path, {.allowedUids = {::getuid() + 1}, .allowedGids = {::getgid() + 1}});
    const auto refused = connect(path);
    std::thread acceptor([&] { EXPECT_FALSE(listener->accept()); });  // waits on, until closed
    EXPECT_EQ(readToTheEnd(*refused), 0) << "closed at once";
    EXPECT_TRUE(testing::eventually([&] { return listener->getCounters().peersRefused == 1; }));
    listener->close();
    acceptor.join();
  }
  {
    const auto listener = listen(path, {.allowedGids = {::getgid()}});
    const auto client = connect(path);
    EXPECT_TRUE(listener->accept());
  }
  EXPECT_FALSE(testing::tcpConnectedPair().first->getPeerCredentials());
  EXPECT_THROW((void)listen("tcp://127.0.0.1:0", {.allowedUids = {0}}), std::invalid_argument);
}

// The library's records against OpenSSL's own, both ways, for each cipher suite and both
// versions, with the library as server and as client: streams larger than a record and
// than a batch, in reads and writes of every size, across key updates (TLS 1.3) asked for
// and not, then the close_notify each way. An OpenSSL server also sends session tickets.
struct ForeignPeerCase {
  std::string name;
  std::string suites;  // offered by the OpenSSL end
  bool tls12 = false;
  bool libraryIsClient = false;
  std::string cipher;  // what the library's end reports
};

// Byte `at` of either stream.
std::int8_t streamByte(std::size_t at) { return static_cast<std::int8_t>((at * 131 + at / 65521) & 0xff); }

// Sizes of the writes and reads: a record and its neighbours, a batch, and odd bits.
const std::vector<std::size_t> pieceSizes = {1 << 20, 1, 70000, 16384, 16385, 5, 300000, 16383, 2 << 20};

std::size_t streamBytes() {
  std::size_t total = 0;
  for (const std::size_t size : pieceSizes) {
    total += size;
  }
  return total;
}

class TlsForeignPeers : public ::testing::TestWithParam<ForeignPeerCase> {};

TEST_P(TlsForeignPeers, SpeakTheSameRecordsBothWays) {
  const ForeignPeerCase& c = GetParam();
  const testing::TestPki& pki = testing::testPki();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
      SSL_CTX_new(c.libraryIsClient ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(context);
  if (c.tls12) {
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(), c.suites.c_str()), 1);
  } else {
    ASSERT_EQ(SSL_CTX_set_ciphersuites(context.get(), c.suites.c_str()), 1);
  }
  if (c.libraryIsClient) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> certificate(
        BIO_new_mem_buf(pki.server.certificatePem.data(), static_cast<int>(pki.server.certificatePem.size())),
        BIO_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> key(
        BIO_new_mem_buf(pki.server.keyPem.data(), static_cast<int>(pki.server.keyPem.size())), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> x509(
        PEM_read_bio_X509(certificate.get(), nullptr, nullptr, nullptr), X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
        PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_EQ(SSL_CTX_use_certificate(context.get(), x509.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(context.get(), privateKey.get()), 1);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  SSL* const foreign = ssl.get();

  // The OpenSSL end: its handshake, then its stream out, then the library's stream in.
  const std::size_t total = streamBytes();
  std::shared_ptr<Socket> library;
  std::shared_ptr<Socket> tcp;
  std::string foreignFailure;
  std::size_t foreignMismatches = 0;
  int foreignEnd = 0;
  const auto foreignSide = [&] {
    if ((c.libraryIsClient ? SSL_accept(foreign) : SSL_connect(foreign)) != 1) {
      foreignFailure = "handshake";
      return;
    }
    std::size_t at = 0;
    std::vector<std::int8_t> bytes;
    for (std::size_t piece = 0; piece < pieceSizes.size(); ++piece) {
      bytes.resize(pieceSizes[piece]);
      for (std::int8_t& byte : bytes) {
        byte = streamByte(at++);
      }
      std::size_t written = 0;
      if (SSL_write_ex(foreign, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size()) {
        foreignFailure = "write";
        return;
      }
      if (!c.tls12 && (piece == 1 || piece == 4)) {
        // Sent with the next write: an update of its own, then one asking for the library's.
        if (SSL_key_update(foreign, piece == 1 ? SSL_KEY_UPDATE_NOT_REQUESTED : SSL_KEY_UPDATE_REQUESTED) != 1) {
          foreignFailure = "key update";
          return;
        }
      }
    }
    std::vector<std::int8_t> chunk(std::size_t{256} << 10);
    for (at = 0; at < total;) {
      std::size_t count = 0;
      if (SSL_read_ex(foreign, chunk.data(), std::min(chunk.size(), total - at), &count) != 1) {
        foreignFailure = "read";
        return;
      }
      for (std::size_t i = 0; i < count; ++i, ++at) {
        foreignMismatches += chunk[i] != streamByte(at) ? 1U : 0U;
      }
    }
    std::array<std::int8_t, 1> byte{};
    std::size_t count = 0;
    foreignEnd = SSL_get_error(foreign, SSL_read_ex(foreign, byte.data(), byte.size(), &count));
    (void)SSL_shutdown(foreign);
  };

  std::thread foreignThread;
  if (c.libraryIsClient) {
    const auto plain = listen("tcp://127.0.0.1:0");
    foreignThread = std::thread([&] {
      tcp = plain->accept();
      SSL_set_fd(foreign, tcp->getDescriptor());
      foreignSide();
    });
    library = connect("tls+tcp://127.0.0.1:" + std::to_string(plain->getAddress().getPort()),
                      {.tls = testing::clientTls(pki.authority)});
  } else {
    TlsOptions server = testing::serverTls(pki.server);
    server.allowTls12 = c.tls12;
    const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = server});
    tcp = connect("tcp://127.0.0.1:" + std::to_string(listener->getAddress().getPort()));
    SSL_set_fd(foreign, tcp->getDescriptor());
    foreignThread = std::thread(foreignSide);
    library = listener->accept();
  }
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->getTlsPeer().has_value());
  EXPECT_EQ(library->getTlsPeer()->cipher, c.cipher);

  // In: reads of each size, the large ones waiting for all of it.
  std::size_t at = 0;
  std::size_t mismatches = 0;
  std::vector<std::int8_t> bytes;
  for (std::size_t piece = 0; at < total; ++piece) {
    bytes.resize(std::min(pieceSizes[piece % pieceSizes.size()], total - at));
    const std::int64_t count = library->receive(bytes, bytes.size() > 16384 ? MSG_WAITALL : 0);
    ASSERT_GT(count, 0) << "at " << at << ": " << library->getTlsFailure().message();
    for (std::int64_t i = 0; i < count; ++i, ++at) {
      mismatches += bytes[static_cast<std::size_t>(i)] != streamByte(at) ? 1U : 0U;
    }
  }
  EXPECT_EQ(mismatches, 0U);
  // Out: the same stream in sends of each size, then close_notify.
  at = 0;
  for (const std::size_t size : pieceSizes) {
    bytes.resize(size);
    for (std::int8_t& byte : bytes) {
      byte = streamByte(at++);
    }
    library->send(bytes);
  }
  library->close();
  foreignThread.join();
  EXPECT_EQ(foreignFailure, "");
  EXPECT_EQ(foreignMismatches, 0U);
  EXPECT_EQ(foreignEnd, SSL_ERROR_ZERO_RETURN) << "the library's close_notify";
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(
    Suites, TlsForeignPeers,
    ::testing::Values(ForeignPeerCase{"Aes128GcmToTheLibrarysListener", "TLS_AES_128_GCM_SHA256", false, false,
                                      "TLS_AES_128_GCM_SHA256"},
                      ForeignPeerCase{"Aes256GcmToTheLibrarysListener", "TLS_AES_256_GCM_SHA384", false, false,
                                      "TLS_AES_256_GCM_SHA384"},
                      ForeignPeerCase{"ChaCha20Poly1305ToTheLibrarysListener", "TLS_CHACHA20_POLY1305_SHA256", false,
                                      false, "TLS_CHACHA20_POLY1305_SHA256"},
                      ForeignPeerCase{"Aes128GcmFromTheLibrarysClient", "TLS_AES_128_GCM_SHA256", false, true,
                                      "TLS_AES_128_GCM_SHA256"},
                      ForeignPeerCase{"ChaCha20Poly1305FromTheLibrarysClient", "TLS_CHACHA20_POLY1305_SHA256", false,
                                      true, "TLS_CHACHA20_POLY1305_SHA256"},
                      ForeignPeerCase{"Tls12ToTheLibrarysListener",
                                      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", true, false,
                                      "ECDHE-ECDSA-AES128-GCM-SHA256"}),
    [](const ::testing::TestParamInfo<ForeignPeerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvex
