// ZeroMQ PAIR and nng pair0 on the benchmark workload; compiled in only when found.
#include "peers.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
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
  explicit ZmqEnd(const std::string& transport, bool bind) {
    if (context == nullptr || socket == nullptr) {
      throw std::runtime_error("zmq_socket failed");
    }
    // A far end that died makes the run fail instead of waiting for ever.
    const int patience = 60000;
    zmqCheck(zmq_setsockopt(socket, ZMQ_RCVTIMEO, &patience, sizeof(patience)), "zmq_setsockopt");
    if (bind) {
      zmqCheck(zmq_bind(socket, endpoint(transport, "*").c_str()), "zmq_bind");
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

double zmqThroughput(const std::string& transport, const Workload& work) {
  const ZmqEnd receiver(transport, true);
  const auto start = std::chrono::steady_clock::now();
  PeerSide writer([&] {
    const ZmqEnd sender(receiver.address, false);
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

double zmqRoundTrips(const std::string& transport, std::size_t payloadSize, std::size_t count) {
  const ZmqEnd asker(transport, true);
  PeerSide echo([&] {
    const ZmqEnd answerer(asker.address, false);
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
      nngCheck(nng_dial(socket, address.c_str(), nullptr, 0), "nng_dial");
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
