// ZeroMQ PAIR and nng pair0 on the benchmark workload, compiled in only when found; and
// over TLS: a plain OpenSSL reader and writer pair, ZeroMQ behind stunnel on both ends
// (when the stunnel4 program is installed) and nng's tls+tcp transport.
#include "peers.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "peerside.hpp"
#include "quorvex/detail/memory/littleendian.hpp"

#if QUORVEX_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif
#if QUORVEX_BENCH_HAVE_NNG
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/supplemental/tls/tls.h>
#endif
#if QUORVEX_TEST_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/sockets.hpp"
#include "support/tlssockets.hpp"
#endif

namespace bench {
namespace {

#if QUORVEX_BENCH_HAVE_ZMQ || QUORVEX_BENCH_HAVE_NNG
std::atomic<int> endpointCounter{0};

// A fresh ipc path per run, or a loopback address for the listener to pick a port on
// (`anyPort`: "*" for ZeroMQ, "0" for nng), so runs never meet an earlier run's socket.
std::string endpoint(const std::string& transport, const char* anyPort) {
  if (transport == "ipc") {
    return "ipc:///tmp/quorvex-bench-" + std::to_string(::getpid()) + "-" + std::to_string(endpointCounter++);
  }
  return std::string("tcp://127.0.0.1:") + anyPort;
}

// One message of the workload: tag, then the payload starting with its sequence number.
std::vector<std::int8_t> messageTemplate(std::size_t payloadSize) {
  std::vector<std::int8_t> message(8 + payloadSize);
  quorvex::storeLittleEndian(message.data(), benchTag);
  return message;
}

void checkMessage(const void* data, std::size_t size, const Workload& work, std::uint64_t expected) {
  const auto* bytes = static_cast<const std::int8_t*>(data);
  if (size < 8 || quorvex::loadLittleEndian<std::uint64_t>(bytes) != benchTag) {
    throw std::runtime_error("message without the benchmark tag");
  }
  checkPayload(bytes + 8, size - 8, work, expected);
}
#endif

#if QUORVEX_BENCH_HAVE_ZMQ
void zmqCheck(int result, const char* what) {
  if (result < 0) {
    throw std::runtime_error(std::string(what) + ": " + zmq_strerror(zmq_errno()));
  }
}

// One end of a ZeroMQ PAIR connection in a context of its own, so that the other end can
// be opened on another thread or in another process. Made with a transport it binds;
// made with an address it connects.
struct ZmqEnd {
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_PAIR);
  std::string address;
  // With `bind`, binds `transport` ("ipc", "tcp") on a fresh endpoint, or the address
  // `transport` when it is one ("tcp://..."); else connects to the address `transport`.
  explicit ZmqEnd(const std::string& transport, bool bind) {
    if (context == nullptr || socket == nullptr) {
      throw std::runtime_error("zmq_socket failed");
    }
    // A far end that died makes the run fail instead of waiting for ever.
    const int patience = 60000;
    zmqCheck(zmq_setsockopt(socket, ZMQ_RCVTIMEO, &patience, sizeof(patience)), "zmq_setsockopt");
    if (bind) {
      const std::string at = transport.find("://") != std::string::npos ? transport : endpoint(transport, "*");
      zmqCheck(zmq_bind(socket, at.c_str()), "zmq_bind");
      char bound[256];
      std::size_t length = sizeof(bound);
      zmqCheck(zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &length), "zmq_getsockopt");
      address = bound;
    } else {
      address = transport;
      zmqCheck(zmq_connect(socket, address.c_str()), "zmq_connect");
    }
  }
  ~ZmqEnd() {
    const int zero = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof(zero));
    zmq_close(socket);
    zmq_ctx_term(context);
  }
  ZmqEnd(const ZmqEnd&) = delete;
  ZmqEnd& operator=(const ZmqEnd&) = delete;

  void send(const void* data, std::size_t size) const { zmqCheck(zmq_send(socket, data, size, 0), "zmq_send"); }
  // Waits for the other end's word that it has everything, so that closing loses nothing.
  void awaitDone() const {
    char done = 0;
    zmqCheck(zmq_recv(socket, &done, 1, 0), "zmq_recv");
  }
};

// The receiving end binds `transport`; the sending end connects to `via` when given (a
// stunnel in between), else to where the receiver is.
double zmqThroughputVia(const std::string& transport, const std::string& via, const Workload& work) {
  const ZmqEnd receiver(transport, true);
  const auto start = std::chrono::steady_clock::now();
  PeerSide writer([&] {
    const ZmqEnd sender(via.empty() ? receiver.address : via, false);
    std::vector<std::int8_t> message = messageTemplate(work.payloadSize);
    for (std::uint64_t i = 0; i < work.count; ++i) {
      quorvex::storeLittleEndian(message.data() + 8, i);
      sender.send(message.data(), message.size());
    }
    sender.awaitDone();
  });
  zmq_msg_t message;
  zmq_msg_init(&message);
  for (std::uint64_t i = 0; i < work.count; ++i) {
    zmqCheck(zmq_msg_recv(&message, receiver.socket, 0), "zmq_msg_recv");
    checkMessage(zmq_msg_data(&message), zmq_msg_size(&message), work, i);
  }
  const double seconds = secondsSince(start);
  zmq_msg_close(&message);
  receiver.send("", 1);
  writer.join();
  return seconds;
}

double zmqThroughput(const std::string& transport, const Workload& work) {
  return zmqThroughputVia(transport, {}, work);
}

double zmqRoundTripsVia(const std::string& transport, const std::string& via, std::size_t payloadSize,
                        std::size_t count) {
  const ZmqEnd asker(transport, true);
  PeerSide echo([&] {
    const ZmqEnd answerer(via.empty() ? asker.address : via, false);
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (std::size_t i = 0; i < count; ++i) {
      zmqCheck(zmq_msg_recv(&message, answerer.socket, 0), "zmq_msg_recv");
      zmqCheck(zmq_msg_send(&message, answerer.socket, 0), "zmq_msg_send");
    }
    zmq_msg_close(&message);
    answerer.awaitDone();
  });
  std::vector<std::int8_t> request = messageTemplate(payloadSize);
  std::vector<std::int8_t> reply(request.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    asker.send(request.data(), request.size());
    zmqCheck(zmq_recv(asker.socket, reply.data(), reply.size(), 0), "zmq_recv");
  }
  const double seconds = secondsSince(start);
  asker.send("", 1);
  echo.join();
  return seconds;
}

double zmqRoundTrips(const std::string& transport, std::size_t payloadSize, std::size_t count) {
  return zmqRoundTripsVia(transport, {}, payloadSize, count);
}
#endif

#if QUORVEX_BENCH_HAVE_NNG
void nngCheck(int result, const char* what) {
  if (result != 0) {
    throw std::runtime_error(std::string(what) + ": " + nng_strerror(result));
  }
}

// One end of an nng pair0 connection: made with a transport it listens, made with an
// address it dials, so that the other end can be opened on another thread or process.
struct NngEnd {
  nng_socket socket{};
  std::string address;
  NngEnd(const std::string& transport, bool listen) {
    nngCheck(nng_pair0_open(&socket), "nng_pair0_open");
    // nng's buffers default to none, which makes every send wait for the receiver.
    nngCheck(nng_socket_set_int(socket, NNG_OPT_SENDBUF, 1024), "nng_socket_set_int");
    nngCheck(nng_socket_set_int(socket, NNG_OPT_RECVBUF, 1024), "nng_socket_set_int");
    // A far end that died makes the run fail instead of waiting for ever.
    nngCheck(nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 60000), "nng_socket_set_ms");
    if (!listen) {
      address = transport;
      if (address.starts_with("tls+tcp://")) {
        dialTls();
        return;
      }
      nngCheck(nng_dial(socket, address.c_str(), nullptr, 0), "nng_dial");
      return;
    }
    if (transport == "tls") {
      listenTls();
      return;
    }
    address = endpoint(transport, "0");
    nng_listener listener{};
    nngCheck(nng_listen(socket, address.c_str(), &listener, 0), "nng_listen");
    if (transport == "tcp") {
      int port = 0;
      nngCheck(nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port), "nng_listener_get_int");
      address = "tcp://127.0.0.1:" + std::to_string(port);
    }
  }

  // nng's tls+tcp (mbedTLS underneath): the listener with the test CA's server
  // certificate, the dialer verifying nothing.
  void listenTls() {
#if QUORVEX_TEST_TLS
    nng_tls_config* config = nullptr;
    nngCheck(nng_tls_config_alloc(&config, NNG_TLS_MODE_SERVER), "nng_tls_config_alloc");
    const quorvex::testing::TestPki& pki = quorvex::testing::testPki();
    nngCheck(nng_tls_config_own_cert(config, pki.server.certificatePem.c_str(), pki.server.keyPem.c_str(), nullptr),
             "nng_tls_config_own_cert");
    nng_listener listener{};
    nngCheck(nng_listener_create(&listener, socket, "tls+tcp://127.0.0.1:0"), "nng_listener_create");
    nngCheck(nng_listener_set_ptr(listener, NNG_OPT_TLS_CONFIG, config), "nng_listener_set_ptr");
    nng_tls_config_free(config);  // the listener holds it
    nngCheck(nng_listener_start(listener, 0), "nng_listener_start");
    int port = 0;
    nngCheck(nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port), "nng_listener_get_int");
    address = "tls+tcp://127.0.0.1:" + std::to_string(port);
#else
    throw std::runtime_error("nng over TLS needs the test certificates of a build with TLS");
#endif
  }
  void dialTls() {
    nng_tls_config* config = nullptr;
    nngCheck(nng_tls_config_alloc(&config, NNG_TLS_MODE_CLIENT), "nng_tls_config_alloc");
    nngCheck(nng_tls_config_auth_mode(config, NNG_TLS_AUTH_MODE_NONE), "nng_tls_config_auth_mode");
    nng_dialer dialer{};
    nngCheck(nng_dialer_create(&dialer, socket, address.c_str()), "nng_dialer_create");
    nngCheck(nng_dialer_set_ptr(dialer, NNG_OPT_TLS_CONFIG, config), "nng_dialer_set_ptr");
    nng_tls_config_free(config);
    nngCheck(nng_dialer_start(dialer, 0), "nng_dialer_start");
  }
  ~NngEnd() { nng_close(socket); }
  NngEnd(const NngEnd&) = delete;
  NngEnd& operator=(const NngEnd&) = delete;

  void send(const void* data, std::size_t size) const {
    nngCheck(nng_send(socket, const_cast<void*>(data), size, 0), "nng_send");  // nng does not write to it
  }
  // Waits for the other end's word that it has everything, so that closing loses nothing.
  void awaitDone() const {
    void* data = nullptr;
    std::size_t size = 0;
    nngCheck(nng_recv(socket, &data, &size, NNG_FLAG_ALLOC), "nng_recv");
    nng_free(data, size);
  }
};

// The far ends, also run by runPeerCommand.
void nngSend(const std::string& address, const Workload& work) {
  const NngEnd sender(address, false);
  std::vector<std::int8_t> message = messageTemplate(work.payloadSize);
  for (std::uint64_t i = 0; i < work.count; ++i) {
    quorvex::storeLittleEndian(message.data() + 8, i);
    sender.send(message.data(), message.size());
  }
  sender.awaitDone();
}

void nngEcho(const std::string& address, std::size_t count) {
  const NngEnd answerer(address, false);
  for (std::size_t i = 0; i < count; ++i) {
    nng_msg* message = nullptr;
    nngCheck(nng_recvmsg(answerer.socket, &message, 0), "nng_recvmsg");
    nngCheck(nng_sendmsg(answerer.socket, message, 0), "nng_sendmsg");
  }
  answerer.awaitDone();
}

double nngThroughput(const std::string& transport, const Workload& work) {
  const NngEnd receiver(transport, true);
  const auto start = std::chrono::steady_clock::now();
  // nng cannot run in a forked copy of a process that has used it: a child runs it afresh.
  PeerSide writer([&] {
    if (peersInChildProcess()) {
      execPeer({"nng-send", receiver.address, std::to_string(work.payloadSize), std::to_string(work.count)});
    }
    nngSend(receiver.address, work);
  });
  for (std::uint64_t i = 0; i < work.count; ++i) {
    void* data = nullptr;
    std::size_t size = 0;
    nngCheck(nng_recv(receiver.socket, &data, &size, NNG_FLAG_ALLOC), "nng_recv");
    checkMessage(data, size, work, i);
    nng_free(data, size);
  }
  const double seconds = secondsSince(start);
  receiver.send("", 1);
  writer.join();
  return seconds;
}

double nngRoundTrips(const std::string& transport, std::size_t payloadSize, std::size_t count) {
  const NngEnd asker(transport, true);
  PeerSide echo([&] {
    if (peersInChildProcess()) {
      execPeer({"nng-echo", asker.address, std::to_string(count)});
    }
    nngEcho(asker.address, count);
  });
  std::vector<std::int8_t> request = messageTemplate(payloadSize);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    asker.send(request.data(), request.size());
    void* data = nullptr;
    std::size_t size = 0;
    nngCheck(nng_recv(asker.socket, &data, &size, NNG_FLAG_ALLOC), "nng_recv");
    nng_free(data, size);
  }
  const double seconds = secondsSince(start);
  asker.send("", 1);
  echo.join();
  return seconds;
}
#endif

#if QUORVEX_TEST_TLS
struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

void sslCheck(bool ok, const char* what) {
  if (!ok) {
    const unsigned long error = ERR_get_error();
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof(text));
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// One end of a plain OpenSSL connection over a connected TCP descriptor (blocking): TLS
// 1.3 with OpenSSL's default suites (AES-256-GCM first), the server with the test CA's
// certificate, the client verifying nothing.
struct SslEnd {
  std::unique_ptr<SSL_CTX, SslContextFree> context;
  std::unique_ptr<SSL, SslFree> ssl;
  int fd;
  SslEnd(int descriptor, bool server) : fd(descriptor) {
    context.reset(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    sslCheck(context != nullptr, "SSL_CTX_new");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    if (server) {
      sslCheck(quorvex::testing::useIdentity(context.get(), quorvex::testing::testPki().server), "certificate");
      SSL_CTX_set_num_tickets(context.get(), 0);
    }
    ssl.reset(SSL_new(context.get()));
    sslCheck(ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1, "SSL_new");
    sslCheck((server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get())) == 1, "handshake");
  }
  ~SslEnd() { ::close(fd); }
  SslEnd(const SslEnd&) = delete;
  SslEnd& operator=(const SslEnd&) = delete;

  void write(const void* data, std::size_t size) const {
    std::size_t written = 0;
    sslCheck(SSL_write_ex(ssl.get(), data, size, &written) == 1 && written == size, "SSL_write_ex");
  }
  // Fills `into` whole.
  void readAll(void* into, std::size_t size) const {
    auto* bytes = static_cast<char*>(into);
    while (size != 0) {
      std::size_t count = 0;
      sslCheck(SSL_read_ex(ssl.get(), bytes, size, &count) == 1, "SSL_read_ex");
      bytes += count;
      size -= count;
    }
  }
};

// The plain pair: the writer encodes the workload's frames (length, tag, payload) into
// 16 KiB records; the reader decrypts into one staging buffer, splits the frames and
// checks each, as the raw staged reader does over plain TCP.
double opensslThroughput(const std::string& /*transport*/, const Workload& work) {
  const auto [serverFd, clientFd] = quorvex::testing::tcpConnectedDescriptors();
  std::unique_ptr<SslEnd> reader;
  PeerSide writer([&, clientFd = clientFd] {
    const SslEnd sender(clientFd, false);
    const std::size_t frameSize = 4 + 8 + work.payloadSize;
    std::vector<std::int8_t> frame(frameSize);
    quorvex::storeLittleEndian(frame.data(), static_cast<std::uint32_t>(8 + work.payloadSize));
    quorvex::storeLittleEndian(frame.data() + 4, benchTag);
    std::vector<std::int8_t> record;
    record.reserve(16384 + frameSize);
    for (std::uint64_t i = 0; i < work.count; ++i) {
      quorvex::storeLittleEndian(frame.data() + 12, i);
      if (frameSize >= 16384) {
        sender.write(frame.data(), frame.size());
        continue;
      }
      record.insert(record.end(), frame.begin(), frame.end());
      if (record.size() >= 16384 - frameSize) {
        sender.write(record.data(), record.size());
        record.clear();
      }
    }
    if (!record.empty()) {
      sender.write(record.data(), record.size());
    }
    char done = 0;
    sender.readAll(&done, 1);
  });
  reader = std::make_unique<SslEnd>(serverFd, true);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::int8_t> staging(std::size_t{1} << 16);
  std::vector<std::int8_t> large;
  std::size_t filled = 0;
  std::uint64_t next = 0;
  while (next < work.count) {
    std::size_t count = 0;
    sslCheck(SSL_read_ex(reader->ssl.get(), staging.data() + filled, staging.size() - filled, &count) == 1,
             "SSL_read_ex");
    filled += count;
    std::size_t at = 0;
    while (filled - at >= 4) {
      const auto length = quorvex::loadLittleEndian<std::uint32_t>(staging.data() + at);
      if (4 + length > staging.size()) {
        // A frame larger than the staging: the rest straight into a buffer of its own.
        large.resize(length);
        const std::size_t have = filled - at - 4;
        std::memcpy(large.data(), staging.data() + at + 4, have);
        reader->readAll(large.data() + have, length - have);
        checkMessage(large.data(), length, work, next++);
        at = filled;
        break;
      }
      if (filled - at < 4 + length) {
        break;
      }
      std::vector<std::int8_t> payload(staging.data() + at + 12, staging.data() + at + 4 + length);  // its own buffer
      checkPayload(payload.data(), payload.size(), work, next++);
      at += 4 + length;
    }
    std::memmove(staging.data(), staging.data() + at, filled - at);
    filled -= at;
  }
  const double seconds = secondsSince(start);
  reader->write("", 1);
  writer.join();
  return seconds;
}

double opensslRoundTrips(const std::string& /*transport*/, std::size_t payloadSize, std::size_t count) {
  const auto [serverFd, clientFd] = quorvex::testing::tcpConnectedDescriptors();
  const std::size_t frameSize = 4 + 8 + payloadSize;
  PeerSide echo([&, serverFd = serverFd] {
    const SslEnd answerer(serverFd, true);
    std::vector<std::int8_t> frame(frameSize);
    for (std::size_t i = 0; i < count; ++i) {
      answerer.readAll(frame.data(), frame.size());
      answerer.write(frame.data(), frame.size());
    }
  });
  const SslEnd asker(clientFd, false);
  std::vector<std::int8_t> frame(frameSize);
  quorvex::storeLittleEndian(frame.data(), static_cast<std::uint32_t>(8 + payloadSize));
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    asker.write(frame.data(), frame.size());
    asker.readAll(frame.data(), frame.size());
  }
  const double seconds = secondsSince(start);
  echo.join();
  return seconds;
}
#endif

#if QUORVEX_BENCH_HAVE_ZMQ && QUORVEX_TEST_TLS
// Two stunnel processes for the process's lifetime: a client end taking plaintext on
// `plainPort` into TLS 1.3, and a server end forwarding to `zmqPort`, where each run's
// receiver binds. Made at the first use; none when stunnel4 is not installed.
class Stunnels {
 public:
  static constexpr const char* program = "/usr/bin/stunnel4";
  [[nodiscard]] static bool installed() { return std::filesystem::exists(program); }
  // Started at the first call.
  static Stunnels& get() {
    static Stunnels made(program);
    return made;
  }
  explicit Stunnels(const char* program) {
    dir = std::filesystem::temp_directory_path() / ("quorvex-stunnel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const quorvex::testing::TestPki& pki = quorvex::testing::testPki();
    std::ofstream(dir / "server.pem") << pki.server.certificatePem;
    std::ofstream(dir / "server.key") << pki.server.keyPem;
    plainPort = freePort();
    tlsPort = freePort();
    zmqPort = freePort();
    std::ofstream(dir / "server.conf") << "foreground = yes\npid =\n[s]\naccept = 127.0.0.1:" << tlsPort
                                       << "\nconnect = 127.0.0.1:" << zmqPort
                                       << "\ncert = " << (dir / "server.pem").string()
                                       << "\nkey = " << (dir / "server.key").string() << "\nsslVersionMin = TLSv1.3\n";
    std::ofstream(dir / "client.conf") << "foreground = yes\npid =\n[c]\nclient = yes\naccept = 127.0.0.1:" << plainPort
                                       << "\nconnect = 127.0.0.1:" << tlsPort << "\nsslVersionMin = TLSv1.3\n";
    for (const char* conf : {"server.conf", "client.conf"}) {
      const std::string path = (dir / conf).string();
      const pid_t child = ::fork();
      if (child == 0) {
        ::execl(program, program, path.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      children.push_back(child);
    }
    ::usleep(300000);  // both listening; ZeroMQ's connects retry anyway
  }
  ~Stunnels() {
    for (const pid_t child : children) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  Stunnels(const Stunnels&) = delete;
  Stunnels& operator=(const Stunnels&) = delete;

  [[nodiscard]] std::string receiverAddress() const { return "tcp://127.0.0.1:" + std::to_string(zmqPort); }
  [[nodiscard]] std::string senderAddress() const { return "tcp://127.0.0.1:" + std::to_string(plainPort); }

 private:
  static int freePort() {
    const auto listener = quorvex::listen("tcp://127.0.0.1:0");
    return listener->getAddress().getPort();
  }

  std::filesystem::path dir;
  int plainPort = 0;
  int tlsPort = 0;
  int zmqPort = 0;
  std::vector<pid_t> children;
};

double zmqStunnelThroughput(const std::string& /*transport*/, const Workload& work) {
  const Stunnels& tunnels = Stunnels::get();
  return zmqThroughputVia(tunnels.receiverAddress(), tunnels.senderAddress(), work);
}

double zmqStunnelRoundTrips(const std::string& /*transport*/, std::size_t payloadSize, std::size_t count) {
  const Stunnels& tunnels = Stunnels::get();
  return zmqRoundTripsVia(tunnels.receiverAddress(), tunnels.senderAddress(), payloadSize, count);
}
#endif

}  // namespace

std::vector<Peer> availablePeers() {
  std::vector<Peer> peers;
#if QUORVEX_BENCH_HAVE_ZMQ
  for (const char* transport : {"ipc", "tcp"}) {
    peers.push_back({"zmq", transport, zmqThroughput, zmqRoundTrips});
  }
#endif
#if QUORVEX_BENCH_HAVE_NNG
  for (const char* transport : {"ipc", "tcp"}) {
    peers.push_back({"nng", transport, nngThroughput, nngRoundTrips});
  }
#endif
#if QUORVEX_TEST_TLS
  peers.push_back({"OpenSSL pair", "tls", opensslThroughput, opensslRoundTrips});
#if QUORVEX_BENCH_HAVE_ZMQ
  if (Stunnels::installed()) {
    peers.push_back({"zmq", "tls", zmqStunnelThroughput, zmqStunnelRoundTrips});
  }
#endif
#if QUORVEX_BENCH_HAVE_NNG
  peers.push_back({"nng", "tls", nngThroughput, nngRoundTrips});
#endif
#endif
  return peers;
}

int runPeerCommand(const std::vector<std::string>& arguments) {
  const auto number = [&](std::size_t i) { return std::stoull(arguments.at(i)); };
#if QUORVEX_BENCH_HAVE_NNG
  if (!arguments.empty() && arguments[0] == "nng-send") {
    nngSend(arguments.at(1), Workload{number(2), number(3), 1});
    return 0;
  }
  if (!arguments.empty() && arguments[0] == "nng-echo") {
    nngEcho(arguments.at(1), number(2));
    return 0;
  }
#endif
  (void)number;
  throw std::invalid_argument("unknown peer command");
}

std::vector<std::string> missingPeers() {
  std::vector<std::string> missing;
#if !QUORVEX_BENCH_HAVE_ZMQ
  missing.emplace_back("ZeroMQ skipped: libzmq3-dev was not found when this benchmark was built");
#endif
#if !QUORVEX_BENCH_HAVE_NNG
  missing.emplace_back("nng skipped: libnng-dev was not found when this benchmark was built");
#endif
  return missing;
}

}  // namespace bench
