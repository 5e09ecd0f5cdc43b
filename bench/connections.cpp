// quorvex-connections: many connections in one process, with a receiving thread per
// manager or on a receive service, and ZeroMQ serving as many from one context.
//
//   quorvex-connections [--quick] [--markdown FILE] [--data FILE]
//   quorvex-connections [--quick] --round-trips | --idle COUNT
//   quorvex-connections --tls-idle COUNT | --tls-handshakes COUNT
//
// The peers' ends live in a child process (forked before the measuring process starts a
// thread), so the measuring process holds one descriptor per connection. Measured:
// memory and threads with every connection idle; messages/s with every connection
// streaming 64-byte frames into one queue that four consumers empty (the slowest
// connection's share against the median's); and the 64-byte round trip on one
// connection while all the others stream. With TLS: the memory and threads of COUNT idle
// TLS connections on a 4-thread service, or the handshakes per CPU second of a listener's
// thread against a bare OpenSSL server's.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/detail/reading/framereader.hpp"
#include "quorvex/package.hpp"
#if QUORVEX_TEST_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/cputime.hpp"
#include "support/tlssockets.hpp"
#endif

#if QUORVEX_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

using namespace quorvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t payloadSize = 64;
constexpr std::size_t serviceThreads = 4;
constexpr int consumerThreads = 4;
constexpr int peerThreads = 4;

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Heap bytes in use (what RSS does not show while freed memory is reused).
std::size_t heapInUse() { return mallinfo2().uordblks; }

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The frames a peer writes at a time on one connection: 16 frames of 64-byte payloads on tag 1.
std::vector<std::int8_t> burstOfFrames() {
  std::vector<std::int8_t> bytes;
  const ByteBuffer frame = encodeForSend(DataMessage(1, ByteBuffer(std::string(payloadSize, 'p'))));
  for (int i = 0; i < 16; ++i) {
    bytes.insert(bytes.end(), frame.span().begin(), frame.span().end());
  }
  return bytes;
}

// The peers' side, in the child: holds `ends`; with `stream`, writes bursts on every one of
// them round and round from a few threads (without waiting on a full one, so each gets what
// its reader takes). Ends when `control` reads end of stream: the parent has gone or is done.
// With `pause`, each writer rests that long after every round: a paced load, below what
// the readers can take.
[[noreturn]] void runPeers(const std::vector<int>& ends, int control, bool stream, std::chrono::microseconds pause) {
  std::atomic<bool> going{true};
  std::vector<std::thread> writers;
  const std::vector<std::int8_t> burst = burstOfFrames();
  if (stream) {
    for (int t = 0; t < peerThreads; ++t) {
      writers.emplace_back([&, t] {
        // Where each connection's stream is in the burst: a send without waiting may take
        // part of it, and the next one must go on from there or the frames break.
        std::vector<std::size_t> offsets(ends.size(), 0);
        while (going.load(std::memory_order_relaxed)) {
          bool wrote = false;
          for (std::size_t i = static_cast<std::size_t>(t); i < ends.size(); i += peerThreads) {
            const ssize_t count =
                ::send(ends[i], burst.data() + offsets[i], burst.size() - offsets[i], MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count > 0) {
              offsets[i] = (offsets[i] + static_cast<std::size_t>(count)) % burst.size();
              wrote = true;
            }
          }
          if (!wrote) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
          if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
          }
        }
      });
    }
  }
  char byte = 0;
  while (::read(control, &byte, 1) > 0) {
  }
  going.store(false);
  for (auto& writer : writers) {
    writer.join();
  }
  std::_Exit(0);
}

// `count` TCP connections over 127.0.0.1 whose peer ends are in a child process, which
// connects them one by one (so neither process ever holds both ends).
struct Connections {
  std::vector<std::shared_ptr<Socket>> locals;
  pid_t child = -1;
  int control = -1;  // closing it ends the child

  Connections(std::size_t count, bool stream, std::chrono::microseconds pause = {}) {
    const auto listener = listen("tcp://127.0.0.1:0");
    const int port = listener->getAddress().getPort();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      throw std::runtime_error("pipe failed");
    }
    child = ::fork();
    if (child == 0) {
      ::close(pipeFds[1]);
      std::vector<int> peers;
      for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
          std::_Exit(1);
        }
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peers.push_back(fd);
      }
      runPeers(peers, pipeFds[0], stream, pause);
    }
    ::close(pipeFds[0]);
    control = pipeFds[1];
    for (std::size_t i = 0; i < count; ++i) {
      locals.push_back(listener->accept());
    }
  }
  ~Connections() {
    ::close(control);
    for (const auto& local : locals) {
      local->close();
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
};

struct Mode {
  const char* name;
  bool service;
};
constexpr Mode modes[] = {{"thread per manager", false}, {"receive service, 4 threads", true}};

ManagerOptions optionsFor(const Mode& mode, const std::shared_ptr<ReceiveService>& service,
                          const std::shared_ptr<Queue>& queue) {
  ManagerOptions options{.initialQueues = {queue}};
  if (mode.service) {
    options.service = service;
  }
  return options;
}

struct Idle {
  double bytesPerConnection = 0;
  std::size_t threads = 0;
  bool failed = false;
};

Idle measureIdle(const Mode& mode, std::size_t count) {
  Idle result;
  try {
    Connections connections(count, false);
    const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = serviceThreads});
    const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t before = residentBytes();
    const std::size_t heapBefore = heapInUse();
    const std::size_t threadsBefore = threadCount();
    std::vector<std::unique_ptr<Manager>> managers;
    managers.reserve(count);
    for (const auto& local : connections.locals) {
      managers.push_back(std::make_unique<Manager>(local, optionsFor(mode, service, queue)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The larger of what the process's resident memory and its heap grew by.
    const double resident = static_cast<double>(residentBytes()) - static_cast<double>(before);
    const double heap = static_cast<double>(heapInUse()) - static_cast<double>(heapBefore);
    result.bytesPerConnection = std::max(resident, heap) / static_cast<double>(count);
    // The service's threads and the main thread, or a thread per manager on top of them.
    result.threads = threadCount() - threadsBefore + 1 + serviceThreads;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "  %s, %zu idle: %s\n", mode.name, count, error.what());
    result.failed = true;
  }
  return result;
}

#if QUORVEX_TEST_TLS
// `count` idle TLS connections on a 4-thread service, their clients in a child process
// forked before any TLS thread exists: what each costs, its session and handshake
// included (the listener's thread is counted among the threads).
Idle measureIdleTls(std::size_t count) {
  Idle result;
  const testing::TestPki& pki = testing::testPki();
  int toChild[2];
  int control[2];
  if (::pipe(toChild) != 0 || ::pipe(control) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(toChild[1]);
    ::close(control[1]);
    std::uint16_t port = 0;
    if (::read(toChild[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
      std::_Exit(1);
    }
    std::vector<std::shared_ptr<Socket>> clients;
    const TlsOptions tls = testing::clientTls(pki.authority);
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(connect("tls+tcp://127.0.0.1:" + std::to_string(port), {.tls = tls}));
    }
    char none = 0;
    (void)::read(control[0], &none, 1);  // until the parent closes it
    std::_Exit(0);
  }
  ::close(toChild[0]);
  ::close(control[0]);
  try {
    const std::size_t before = residentBytes();
    const std::size_t heapBefore = heapInUse();
    const std::size_t threadsBefore = threadCount();
    const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = serviceThreads});
    const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
    std::vector<std::unique_ptr<Manager>> managers;
    {
      const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = testing::serverTls(pki.server)});
      const std::uint16_t port = listener->getAddress().getPort();
      if (::write(toChild[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
        throw std::runtime_error("cannot tell the child the port");
      }
      for (std::size_t i = 0; i < count; ++i) {
        managers.push_back(std::make_unique<Manager>(listener->accept(),
                                                     ManagerOptions{.initialQueues = {queue}, .service = service}));
      }
      result.threads = threadCount() - threadsBefore + 1;  // with the listener's thread
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double resident = static_cast<double>(residentBytes()) - static_cast<double>(before);
    const double heap = static_cast<double>(heapInUse()) - static_cast<double>(heapBefore);
    result.bytesPerConnection = std::max(resident, heap) / static_cast<double>(count);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "  TLS, %zu idle: %s\n", count, error.what());
    result.failed = true;
  }
  ::close(toChild[1]);
  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}
#endif

#if QUORVEX_TEST_TLS
// `count` TLS 1.3 handshakes with `port` from four client threads, each connection closed
// at once.
void clientsAgainst(std::uint16_t port, std::size_t count) {
  const testing::TestPki& pki = testing::testPki();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      const TlsOptions tls = testing::clientTls(pki.authority);
      for (std::size_t i = 0; i < count / 4; ++i) {
        auto socket = connect("tls+tcp://127.0.0.1:" + std::to_string(port), {.tls = tls});
        socket->close();
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
}

// Handshakes per CPU second of the thread that does them: a quorvex listener's, and a
// bare OpenSSL server's (blocking accept and SSL_accept on one thread, the same
// certificate and settings).
void measureHandshakes(std::size_t count) {
  const testing::TestPki& pki = testing::testPki();
  double quorvexSeconds = 0;
  {
    const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = testing::serverTls(pki.server)});
    std::atomic<bool> accepting{true};
    std::thread acceptor([&] {
      while (accepting) {
        if (const auto socket = listener->accept()) {
          socket->close();
        }
      }
    });
    const double before = testing::namedThreadsCpuSeconds({"quorvex-tls"});
    clientsAgainst(listener->getAddress().getPort(), count);
    quorvexSeconds = testing::namedThreadsCpuSeconds({"quorvex-tls"}) - before;
    accepting = false;
    listener->close();
    acceptor.join();
  }
  double bareSeconds = 0;
  {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(context.get(), 0);
    if (!testing::useIdentity(context.get(), pki.server)) {
      throw std::runtime_error("cannot load the server's certificate into the bare OpenSSL server");
    }
    const auto listener = listen("tcp://127.0.0.1:0");
    std::thread server([&] {
      const double start = testing::threadCpuSeconds();
      for (std::size_t i = 0; i < count / 4 * 4; ++i) {
        const auto tcp = listener->accept();
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, tcp->getDescriptor());
        (void)SSL_accept(ssl);
        SSL_free(ssl);
        ERR_clear_error();
      }
      bareSeconds = testing::threadCpuSeconds() - start;
    });
    clientsAgainst(listener->getAddress().getPort(), count);
    server.join();
  }
  const double quorvexRate = static_cast<double>(count) / quorvexSeconds;
  const double bareRate = static_cast<double>(count) / bareSeconds;
  std::printf(
      "%zu TLS 1.3 handshakes (P-256 certificate), per CPU second of the thread that serves them:\n"
      "  quorvex listener thread: %.0f/s (%.0f us each)\n  bare OpenSSL server:     %.0f/s (%.0f us each)\n"
      "  quorvex / bare: %.2f\n",
      count, quorvexRate, 1e6 / quorvexRate, bareRate, 1e6 / bareRate, quorvexRate / bareRate);
}
#endif

struct Streaming {
  double messagesPerSecond = 0;
  double slowestOverMedian = 0;
  bool failed = false;
};

// Counts what the consumers take, per connection.
struct Tally {
  explicit Tally(std::size_t connections) : perConnection(connections) {}
  std::vector<std::atomic<std::uint64_t>> perConnection;
};

Streaming summarise(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after, double seconds) {
  Streaming result;
  std::vector<double> rates;
  double total = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const double rate = static_cast<double>(after[i] - before[i]) / seconds;
    rates.push_back(rate);
    total += rate;
  }
  std::sort(rates.begin(), rates.end());
  result.messagesPerSecond = total;
  const double median = rates[rates.size() / 2];
  result.slowestOverMedian = median > 0 ? rates.front() / median : 0;
  return result;
}

std::vector<std::uint64_t> snapshot(const Tally& tally) {
  std::vector<std::uint64_t> values;
  for (const auto& value : tally.perConnection) {
    values.push_back(value.load(std::memory_order_relaxed));
  }
  return values;
}

Streaming measureStreaming(const Mode& mode, std::size_t count, double seconds) {
  try {
    Connections connections(count, true);
    const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = serviceThreads});
    const auto queue = std::make_shared<Queue>(1, QueuePolicy::LENGTH_CAP);
    queue->setLengthCap(1u << 20);
    std::vector<std::unique_ptr<Manager>> managers;
    for (const auto& local : connections.locals) {
      managers.push_back(std::make_unique<Manager>(local, optionsFor(mode, service, queue)));
    }
    const std::uint64_t firstId = managers.front()->getConnectionId();
    Tally tally(count);
    // The peers never stop, so neither does the queue empty: consumers look at a flag.
    std::atomic<bool> consuming{true};
    std::vector<std::thread> consumers;
    for (int c = 0; c < consumerThreads; ++c) {
      consumers.emplace_back([&] {
        std::vector<QueueItem> items;
        while (consuming.load(std::memory_order_relaxed)) {
          (void)queue->dequeueManyFor(items, 256, std::chrono::milliseconds(10));
          for (const QueueItem& item : items) {
            tally.perConnection[item.getOrigin() - firstId].fetch_add(1, std::memory_order_relaxed);
          }
          items.clear();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = snapshot(tally);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = snapshot(tally);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    consuming.store(false);
    for (auto& consumer : consumers) {
      consumer.join();
    }
    return summarise(before, after, elapsed);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "  %s, %zu streaming: %s\n", mode.name, count, error.what());
    Streaming failed;
    failed.failed = true;
    return failed;
  }
}

// Median 64-byte round trip (µs) on one more connection of `mode`, echoed by a thread of
// this process, while `loadConnections` others stream into the same service (or, per
// manager, into their own threads), or sit idle on it without `stream`.
double measureLoadedRoundTrip(const Mode& mode, std::size_t loadConnections, std::size_t trips,
                              std::chrono::microseconds pause, bool stream = true) {
  Connections load(loadConnections, stream, pause);
  auto [local, echo] = Socket::connectedPair();
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = serviceThreads});
  const auto sink = std::make_shared<Queue>(1, QueuePolicy::LENGTH_CAP);
  sink->setLengthCap(1u << 16);
  std::vector<std::unique_ptr<Manager>> managers;
  for (const auto& socket : load.locals) {
    managers.push_back(std::make_unique<Manager>(socket, optionsFor(mode, service, sink)));
  }
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    std::vector<QueueItem> items;
    while (draining.load(std::memory_order_relaxed)) {
      (void)sink->dequeueManyFor(items, 256, std::chrono::milliseconds(10));
      items.clear();
    }
  });
  const auto replies = std::make_shared<Queue>(2, QueuePolicy{0});
  Manager manager(local, optionsFor(mode, service, replies));
  const std::shared_ptr<Socket> echoEnd = echo;
  std::thread echoer([echoEnd] {
    FrameReader reader(*echoEnd);
    ByteBuffer frame;
    while (reader.next(frame)) {
      const std::vector<std::int8_t> header = {static_cast<std::int8_t>(frame.size()), 0, 0, 0};
      const std::span<const std::int8_t> pieces[] = {header, frame.span()};
      try {
        echoEnd->sendGathered(pieces);
      } catch (const std::exception&) {
        return;
      }
    }
  });
  const ByteBuffer request = encodeForSend(DataMessage(2, ByteBuffer(std::string(payloadSize, 'r'))));
  std::vector<double> micros;
  for (std::size_t i = 0; i < trips + 100; ++i) {
    const auto start = Clock::now();
    local->send(request);
    if (!replies->dequeueFor(std::chrono::seconds(10))) {
      throw std::runtime_error("no reply within 10 s");
    }
    if (i >= 100) {
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  manager.shutdown();  // the echo sees the end of the stream
  echoer.join();
  draining.store(false);
  drain.join();
  return micros[micros.size() / 2];
}

#if QUORVEX_BENCH_HAVE_ZMQ
// ZeroMQ: one PULL socket bound in this process's context (4 I/O threads) and `count`
// PUSH sockets in the child, streaming 72-byte messages (tag and payload) as fast as
// they are taken; four consumers would contend on one socket, so one thread receives.
Streaming measureZeroMq(std::size_t count, double seconds) {
  const std::string endpoint = "ipc:///tmp/quorvex-connections-" + std::to_string(::getpid());
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[1]);
    void* context = zmq_ctx_new();
    zmq_ctx_set(context, ZMQ_IO_THREADS, static_cast<int>(serviceThreads));
    std::vector<void*> pushes;
    for (std::size_t i = 0; i < count; ++i) {
      void* push = zmq_socket(context, ZMQ_PUSH);
      zmq_connect(push, endpoint.c_str());
      pushes.push_back(push);
    }
    std::atomic<bool> going{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < peerThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string message(8 + payloadSize, 'z');
        while (going.load(std::memory_order_relaxed)) {
          for (std::size_t i = static_cast<std::size_t>(t); i < pushes.size(); i += peerThreads) {
            for (int k = 0; k < 16; ++k) {
              if (zmq_send(pushes[i], message.data(), message.size(), ZMQ_DONTWAIT) < 0) {
                break;
              }
            }
          }
        }
      });
    }
    char byte = 0;
    while (::read(pipeFds[0], &byte, 1) > 0) {
    }
    going.store(false);
    for (auto& writer : writers) {
      writer.join();
    }
    std::_Exit(0);
  }
  ::close(pipeFds[0]);
  void* context = zmq_ctx_new();
  zmq_ctx_set(context, ZMQ_IO_THREADS, static_cast<int>(serviceThreads));
  void* pull = zmq_socket(context, ZMQ_PULL);
  zmq_bind(pull, endpoint.c_str());
  zmq_msg_t message;
  zmq_msg_init(&message);
  const auto receiveFor = [&](double span) {
    std::uint64_t received = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(span);
    while (Clock::now() < end) {
      for (int i = 0; i < 1024; ++i) {
        if (zmq_msg_recv(&message, pull, 0) >= 0) {
          ++received;
        }
      }
    }
    return received;
  };
  (void)receiveFor(0.5);
  const auto start = Clock::now();
  const std::uint64_t received = receiveFor(seconds);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  zmq_msg_close(&message);
  ::close(pipeFds[1]);
  int linger = 0;
  zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(pull);
  int status = 0;
  ::waitpid(child, &status, 0);
  zmq_ctx_term(context);
  std::filesystem::remove("/tmp/quorvex-connections-" + std::to_string(::getpid()));
  Streaming result;
  result.messagesPerSecond = static_cast<double>(received) / elapsed;
  return result;
}
#endif

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string kibibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  return text;
}

std::string millions(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f M", rate / 1e6);
  return text;
}

// The loaded round trips' table: quiet, paced and flat out, each mode, with `load` other
// connections.
std::string loadedRoundTrips(std::size_t load, std::size_t trips) {
  std::string table =
      "\n64-byte round trip on one more connection while the others stream (median, µs):\n\n"
      "| load | thread per manager | receive service, 4 threads | service ÷ thread | service ÷ its quiet trip "
      "|\n|---|---:|---:|---:|---:|\n";
  struct Load {
    const char* name;
    std::chrono::microseconds pause;
    bool stream;
  };
  const Load loads[] = {{"quiet: idle", std::chrono::microseconds(0), false},
                        {"paced: each peer thread rests 10 ms per round", std::chrono::milliseconds(10), true},
                        {"flat out: more than the readers can take", std::chrono::microseconds(0), true}};
  double quietService = 0;
  char line[512];
  for (const Load& level : loads) {
    const double threadTrip = measureLoadedRoundTrip(modes[0], level.stream ? load : 0, trips, level.pause);
    const double serviceTrip = measureLoadedRoundTrip(modes[1], level.stream ? load : 0, trips, level.pause);
    if (!level.stream) {
      quietService = serviceTrip;
    }
    std::snprintf(line, sizeof line, "| %zu connections, %s | %.1f | %.1f | %.2f | %.2f |\n", level.stream ? load : 0,
                  level.name, threadTrip, serviceTrip, serviceTrip / threadTrip, serviceTrip / quietService);
    table += line;
    std::fputs(line, stderr);
  }
  return table;
}

// `count` idle connections on a 4-thread service: memory and threads, and the round trip
// on one more connection of the service beside them against that of a service with no
// others (medians of 5 interleaved runs each).
void measureManyIdle(std::size_t count) {
  const Idle idle = measureIdle(modes[1], count);
  std::vector<double> crowded;
  std::vector<double> alone;
  for (int run = 0; run < 5; ++run) {
    alone.push_back(measureLoadedRoundTrip(modes[1], 0, 3000, {}, false));
    crowded.push_back(measureLoadedRoundTrip(modes[1], count, 3000, {}, false));
  }
  std::sort(crowded.begin(), crowded.end());
  std::sort(alone.begin(), alone.end());
  std::printf(
      "%zu idle connections on a %zu-thread service: %s each, %zu threads\n"
      "64-byte round trip on one more: %.1f us beside them, %.1f us alone (%.2f)\n",
      count, serviceThreads, idle.failed ? "failed" : kibibytes(idle.bytesPerConnection).c_str(), idle.threads,
      crowded[2], alone[2], crowded[2] / alone[2]);
}

int run(int argc, char** argv) {
  bool quick = false;
  std::string markdownPath;
  std::string dataPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
#if QUORVEX_TEST_TLS
    if (arg == "--tls-handshakes" && i + 1 < argc) {
      measureHandshakes(std::stoul(argv[++i]));
      return 0;
    }
    if (arg == "--tls-idle" && i + 1 < argc) {
      raiseDescriptorLimit();
      const std::size_t count = std::stoul(argv[++i]);
      const Idle idle = measureIdleTls(count);
      std::printf("%zu idle TLS connections on a %zu-thread service: %s each, %zu threads\n", count, serviceThreads,
                  idle.failed ? "failed" : kibibytes(idle.bytesPerConnection).c_str(), idle.threads);
      return idle.failed ? 1 : 0;
    }
#endif
    if (arg == "--idle" && i + 1 < argc) {
      raiseDescriptorLimit();
      measureManyIdle(std::stoul(argv[++i]));
      return 0;
    }
    if (arg == "--round-trips") {
      std::fputs(loadedRoundTrips(quick ? 100 : 1000, quick ? 500 : 3000).c_str(), stdout);
      return 0;
    }
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--markdown" && i + 1 < argc) {
      markdownPath = argv[++i];
    } else if (arg == "--data" && i + 1 < argc) {
      dataPath = argv[++i];
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  const double seconds = quick ? 0.5 : 1.5;
  const std::vector<std::size_t> counts =
      quick ? std::vector<std::size_t>{1, 100, 1000} : std::vector<std::size_t>{1, 10, 100, 1000, 3000, 10000};
  std::string table;
  std::string data = "# connections  idle-bytes-thread idle-bytes-service  msgs-thread msgs-service\n";
  char line[512];
  std::snprintf(line, sizeof line,
                "| connections | mode | threads (idle) | memory per idle connection | 64 B msg/s, all streaming | "
                "slowest ÷ median |\n|---:|---|---:|---:|---:|---:|\n");
  table += line;
  for (const std::size_t count : counts) {
    double idleBytes[2] = {0, 0};
    double rates[2] = {0, 0};
    for (int m = 0; m < 2; ++m) {
      const Mode& mode = modes[m];
      std::fprintf(stderr, "%zu connections, %s\n", count, mode.name);
      const Idle idle = measureIdle(mode, count);
      const Streaming streaming = measureStreaming(mode, count, seconds);
      idleBytes[m] = idle.bytesPerConnection;
      rates[m] = streaming.messagesPerSecond;
      std::snprintf(line, sizeof line, "| %zu | %s | %s | %s | %s | %s |\n", count, mode.name,
                    idle.failed ? "failed" : std::to_string(idle.threads).c_str(),
                    idle.failed ? "failed" : kibibytes(idle.bytesPerConnection).c_str(),
                    streaming.failed ? "failed" : millions(streaming.messagesPerSecond).c_str(),
                    streaming.failed ? "failed" : std::to_string(streaming.slowestOverMedian).substr(0, 4).c_str());
      table += line;
      std::fputs(line, stderr);
    }
    std::snprintf(line, sizeof line, "%zu %.0f %.0f %.0f %.0f\n", count, idleBytes[0], idleBytes[1], rates[0],
                  rates[1]);
    data += line;
  }
#if QUORVEX_BENCH_HAVE_ZMQ
  {
    const std::size_t count = quick ? 100 : 1000;
    const Streaming zmq = measureZeroMq(count, seconds);
    std::snprintf(line, sizeof line, "| %zu | ZeroMQ PULL, one context of 4 I/O threads | | | %s | |\n", count,
                  millions(zmq.messagesPerSecond).c_str());
    table += line;
    std::fputs(line, stderr);
  }
#else
  table += "\nZeroMQ was not measured: libzmq3-dev is not installed.\n";
#endif
  table += loadedRoundTrips(quick ? 100 : 1000, quick ? 500 : 3000);
  std::fputs(table.c_str(), stdout);
  if (!markdownPath.empty()) {
    std::ofstream(markdownPath) << table;
  }
  if (!dataPath.empty()) {
    std::ofstream(dataPath) << data;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-connections: %s\n", error.what());
    return 1;
  }
}
