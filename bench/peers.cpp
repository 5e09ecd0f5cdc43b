// ZeroMQ PAIR and nng pair0 on the benchmark workload; compiled in only when found.
#include "peers.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvex/littleendian.hpp"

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

struct ZmqPair {
  void* context = zmq_ctx_new();
  void* receiver = zmq_socket(context, ZMQ_PAIR);
  void* sender = zmq_socket(context, ZMQ_PAIR);
  explicit ZmqPair(const std::string& transport) {
    zmqCheck(zmq_bind(receiver, endpoint(transport, "*").c_str()), "zmq_bind");
    char bound[256];
    std::size_t length = sizeof(bound);
    zmqCheck(zmq_getsockopt(receiver, ZMQ_LAST_ENDPOINT, bound, &length), "zmq_getsockopt");
    zmqCheck(zmq_connect(sender, bound), "zmq_connect");
  }
  ~ZmqPair() {
    const int zero = 0;
    zmq_setsockopt(sender, ZMQ_LINGER, &zero, sizeof(zero));
    zmq_setsockopt(receiver, ZMQ_LINGER, &zero, sizeof(zero));
    zmq_close(sender);
    zmq_close(receiver);
    zmq_ctx_term(context);
  }
  ZmqPair(const ZmqPair&) = delete;
  ZmqPair& operator=(const ZmqPair&) = delete;
};

double zmqThroughput(const std::string& transport, const Workload& work) {
  ZmqPair pair(transport);
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::vector<std::int8_t> message = messageTemplate(work.payloadSize);
    for (std::uint64_t i = 0; i < work.count; ++i) {
      quorvex::storeLittleEndian(message.data() + 8, i);
      zmqCheck(zmq_send(pair.sender, message.data(), message.size(), 0), "zmq_send");
    }
  });
  zmq_msg_t message;
  zmq_msg_init(&message);
  for (std::uint64_t i = 0; i < work.count; ++i) {
    zmqCheck(zmq_msg_recv(&message, pair.receiver, 0), "zmq_msg_recv");
    checkMessage(zmq_msg_data(&message), zmq_msg_size(&message), work, i);
  }
  const double seconds = secondsSince(start);
  zmq_msg_close(&message);
  writer.join();
  return seconds;
}

double zmqRoundTrips(const std::string& transport, std::size_t payloadSize, std::size_t count) {
  ZmqPair pair(transport);
  std::thread echo([&] {
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (std::size_t i = 0; i < count; ++i) {
      zmqCheck(zmq_msg_recv(&message, pair.receiver, 0), "zmq_msg_recv");
      zmqCheck(zmq_msg_send(&message, pair.receiver, 0), "zmq_msg_send");
    }
    zmq_msg_close(&message);
  });
  std::vector<std::int8_t> request = messageTemplate(payloadSize);
  std::vector<std::int8_t> reply(request.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    zmqCheck(zmq_send(pair.sender, request.data(), request.size(), 0), "zmq_send");
    zmqCheck(zmq_recv(pair.sender, reply.data(), reply.size(), 0), "zmq_recv");
  }
  const double seconds = secondsSince(start);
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

struct NngPair {
  nng_socket receiver{};
  nng_socket sender{};
  explicit NngPair(const std::string& transport) {
    nngCheck(nng_pair0_open(&receiver), "nng_pair0_open");
    nngCheck(nng_pair0_open(&sender), "nng_pair0_open");
    // nng's buffers default to none, which makes every send wait for the receiver.
    for (nng_socket socket : {receiver, sender}) {
      nngCheck(nng_socket_set_int(socket, NNG_OPT_SENDBUF, 1024), "nng_socket_set_int");
      nngCheck(nng_socket_set_int(socket, NNG_OPT_RECVBUF, 1024), "nng_socket_set_int");
    }
    std::string address = endpoint(transport, "0");
    nng_listener listener{};
    nngCheck(nng_listen(receiver, address.c_str(), &listener, 0), "nng_listen");
    if (transport == "tcp") {
      int port = 0;
      nngCheck(nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port), "nng_listener_get_int");
      address = "tcp://127.0.0.1:" + std::to_string(port);
    }
    nngCheck(nng_dial(sender, address.c_str(), nullptr, 0), "nng_dial");
  }
  ~NngPair() {
    nng_close(sender);
    nng_close(receiver);
  }
  NngPair(const NngPair&) = delete;
  NngPair& operator=(const NngPair&) = delete;
};

double nngThroughput(const std::string& transport, const Workload& work) {
  NngPair pair(transport);
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::vector<std::int8_t> message = messageTemplate(work.payloadSize);
    for (std::uint64_t i = 0; i < work.count; ++i) {
      quorvex::storeLittleEndian(message.data() + 8, i);
      nngCheck(nng_send(pair.sender, message.data(), message.size(), 0), "nng_send");
    }
  });
  for (std::uint64_t i = 0; i < work.count; ++i) {
    void* data = nullptr;
    std::size_t size = 0;
    nngCheck(nng_recv(pair.receiver, &data, &size, NNG_FLAG_ALLOC), "nng_recv");
    checkMessage(data, size, work, i);
    nng_free(data, size);
  }
  const double seconds = secondsSince(start);
  writer.join();
  return seconds;
}

double nngRoundTrips(const std::string& transport, std::size_t payloadSize, std::size_t count) {
  NngPair pair(transport);
  std::thread echo([&] {
    for (std::size_t i = 0; i < count; ++i) {
      nng_msg* message = nullptr;
      nngCheck(nng_recvmsg(pair.receiver, &message, 0), "nng_recvmsg");
      nngCheck(nng_sendmsg(pair.receiver, message, 0), "nng_sendmsg");
    }
  });
  std::vector<std::int8_t> request = messageTemplate(payloadSize);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    nngCheck(nng_send(pair.sender, request.data(), request.size(), 0), "nng_send");
    void* data = nullptr;
    std::size_t size = 0;
    nngCheck(nng_recv(pair.sender, &data, &size, NNG_FLAG_ALLOC), "nng_recv");
    nng_free(data, size);
  }
  const double seconds = secondsSince(start);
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
