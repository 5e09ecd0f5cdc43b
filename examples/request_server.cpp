// A request/response server: answers every request on the reply tag its client chose.
//
//   quorvex-request-server [PORT | ADDRESS] [--once]
//   quorvex-request-server --help
//
// Listens on 127.0.0.1:PORT, or on ADDRESS (tcp://HOST:PORT, unix:PATH, unix:@NAME);
// with neither, on any free port of 127.0.0.1. Prints the address bound. However many
// clients connect, the server runs on a fixed number of threads: a receive service reads
// every connection, and a few workers answer the requests of all of them from one
// queue, each request telling by its origin which connection to answer on. Whatever a
// client sends ends at most its own connection; a client silent for a minute, or one that
// stalls inside a request for five seconds, is dropped. A client that half-closes after
// its requests still gets every reply: a connection is released only once what it sent
// has been answered. SIGINT and SIGTERM drain the server: it stops accepting, answers
// what it has received, closes (removing a unix socket file) and exits 0. Out of
// descriptors, it waits a moment and accepts again. With --once the server exits after its
// first connection ends.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "request_protocol.hpp"

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

// A request is small: its reply tag and a line of text. A frame announcing more ends
// the connection before anything is allocated for it.
constexpr std::uint32_t requestFrameLimit = 64 * 1024;
// Requests waiting to be answered, from all clients together; what arrives beyond this
// is dropped (and counted by each connection's manager).
constexpr std::uint64_t requestBacklog = 4096;
// The threads that read every connection, and those that answer.
constexpr std::size_t receiveThreads = 2;
constexpr int workerThreads = 4;
// A client that has not taken a reply in this time is hung up on, so it cannot hold a
// worker that every other client needs.
constexpr auto replyTimeout = 2s;
// A client that sends nothing for this long is dropped, and so is one that begins a
// request and does not finish it in time: neither holds a connection for ever.
constexpr auto idleTimeout = 60s;
constexpr auto frameTimeout = 5s;
// Keepalive for clients across a network: one that vanished without a word (power lost, a
// cable pulled) is found within about a minute and a half.
constexpr TcpLiveness clientLiveness{.keepAliveIdle = 30s, .keepAliveInterval = 10s, .keepAliveProbes = 3};

// The answer to one request: its body in capitals.
ByteBuffer answer(const ByteBuffer& body) {
  std::string text = body.toString();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return ByteBuffer(text);
}

// One client's connection: its socket, its manager, and what was done for it.
struct Connection {
  std::shared_ptr<Socket> socket;
  std::unique_ptr<Manager> manager;
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> lost{0};  // taken, but the reply could not be sent

  // Requests delivered to the queue and not yet taken care of by a worker.
  [[nodiscard]] std::size_t pending() const {
    const ManagerCounters counts = manager->getCounters();
    const std::uint64_t delivered =
        counts.framesReceived - counts.droppedUnknownTag - counts.droppedByCap - counts.droppedByBudget;
    const std::size_t done = answered.load() + refused.load() + lost.load();
    return delivered > done ? static_cast<std::size_t>(delivered - done) : 0;
  }
  // Reports the end of the receiving to the registry; the last member, so it is
  // unregistered before anything it uses goes.
  std::optional<std::stop_callback<std::function<void()>>> onEnd;
};

// Every open connection by its manager's connection id. Ended connections are reported
// by their stop callback and released by the reaper thread, never by a service thread.
//
// Two locks, never held together by one thread: `openLock` for the connections (held
// while a manager is made, so a request cannot be taken before its origin can be found),
// and `endedLock` for the reports, which stop callbacks take on service threads.
class Connections {
 public:
  explicit Connections(std::shared_ptr<Listener> listener, bool once)
      : listener(std::move(listener)), once(once), reaper([this] { reap(); }) {}

  // Stops the reaper, then shuts every connection left down.
  ~Connections() {
    {
      std::scoped_lock guard(endedLock);
      stopping = true;
    }
    changed.notify_all();
    reaper.join();
    std::map<std::uint64_t, std::shared_ptr<Connection>> left;
    {
      std::scoped_lock guard(openLock);
      left.swap(open);
    }
    for (auto& [id, connection] : left) {
      release(*connection);
    }
  }

  // Starts serving `socket` on `service`; answers go through `requests`.
  void add(std::shared_ptr<Socket> socket, const std::shared_ptr<ReceiveService>& service,
           const std::shared_ptr<Queue>& requests) {
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    std::uint64_t id = 0;
    {
      // The request queue is registered from the start, so a request sent at once is not
      // dropped; under the lock, so no worker takes one before its origin can be found.
      std::scoped_lock guard(openLock);
      connection->manager =
          std::make_unique<Manager>(connection->socket, ManagerOptions{.frameLengthLimit = requestFrameLimit,
                                                                       .initialQueues = {requests},
                                                                       .service = service,
                                                                       .idleTimeout = idleTimeout,
                                                                       .frameTimeout = frameTimeout});
      id = connection->manager->getConnectionId();
      open.emplace(id, connection);
    }
    // Runs on the service thread (or here, if it has ended already): it only reports.
    connection->onEnd.emplace(connection->manager->getStopToken(), std::function<void()>([this, id] {
                                {
                                  std::scoped_lock guard(endedLock);
                                  ended.push_back(id);
                                }
                                changed.notify_all();
                              }));
  }

  // Requests of every open connection not yet taken care of.
  [[nodiscard]] std::size_t pending() {
    std::scoped_lock guard(openLock);
    std::size_t total = 0;
    for (const auto& [id, connection] : open) {
      total += connection->pending();
    }
    return total;
  }

  // The connection a request came from, or null when it has gone.
  std::shared_ptr<Connection> find(std::uint64_t id) {
    std::scoped_lock guard(openLock);
    const auto found = open.find(id);
    return found == open.end() ? nullptr : found->second;
  }

 private:
  void reap() {
    for (;;) {
      std::uint64_t id = 0;
      {
        std::unique_lock guard(endedLock);
        changed.wait(guard, [&] { return stopping || !ended.empty(); });
        if (stopping) {
          return;
        }
        id = ended.front();
        ended.erase(ended.begin());
      }
      const std::shared_ptr<Connection> connection = find(id);
      if (connection && connection->pending() != 0) {
        // Its requests are still being answered (a client that half-closed after sending
        // waits for them): looked at again in a moment.
        std::unique_lock guard(endedLock);
        ended.push_back(id);
        changed.wait_for(guard, 5ms, [&] { return stopping; });
        continue;
      }
      // Released and destroyed without either lock: its shutdown may wait for a service
      // thread's turn, and that turn may be reporting another ending.
      if (std::shared_ptr<Connection> taken = takeOpen(id)) {
        release(*taken);
        taken.reset();
        if (once) {
          listener->close();  // the accept loop ends
        }
      }
    }
  }

  // Removes connection `id` from the open ones and returns it; null if it is not there.
  std::shared_ptr<Connection> takeOpen(std::uint64_t id) {
    std::scoped_lock guard(openLock);
    const auto found = open.find(id);
    if (found == open.end()) {
      return nullptr;
    }
    std::shared_ptr<Connection> connection = std::move(found->second);
    open.erase(found);
    return connection;
  }

  // Prints how a connection ended and releases it.
  static void release(Connection& connection) noexcept {
    const Ending how = connection.manager->getEnding().value_or(Ending{});
    try {
      connection.manager->shutdown();
    } catch (const std::exception&) {
      // A client hanging up is how a connection normally ends for a server.
    }
    std::printf("connection ended (%s): %zu requests answered, %zu refused\n", toString(how.kind),
                connection.answered.load(), connection.refused.load() + connection.lost.load());
    std::fflush(stdout);
  }

  const std::shared_ptr<Listener> listener;
  const bool once;
  std::mutex openLock;
  std::map<std::uint64_t, std::shared_ptr<Connection>> open;  // under openLock
  std::mutex endedLock;
  std::condition_variable changed;
  std::vector<std::uint64_t> ended;  // under endedLock
  bool stopping = false;             // under endedLock
  std::thread reaper;
};

// Answers requests from every connection until `stop`. Catches everything: one client
// can end only its own connection, never the server.
void work(Queue& requests, Connections& connections, const std::stop_token& stop) noexcept {
  while (const auto item = requests.dequeue(stop)) {
    const auto connection = connections.find(item->getOrigin());
    if (!connection) {
      continue;  // the client has gone
    }
    if (item->getData().size() < tagSize) {
      ++connection->refused;  // no room for a reply tag: nothing to answer on
      continue;
    }
    try {
      const DataMessage request = DataMessage::decode(item->getData());
      const ByteBuffer reply = encodeForSend(DataMessage(request.getTag(), answer(request.getData())));
      if (connection->socket->sendFor(std::span<const std::int8_t>(reply.span()), replyTimeout)) {
        ++connection->answered;
      } else {
        ++connection->lost;
        connection->socket->hangUp();  // not reading: it ends, and is released
      }
    } catch (const std::exception&) {
      ++connection->lost;
      connection->socket->hangUp();  // the send failed or timed out part-way
    }
  }
}

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: quorvex-request-server [PORT | ADDRESS] [--once]\n"
               "  PORT      a port on 127.0.0.1 (0 or none: any free one)\n"
               "  ADDRESS   tcp://HOST:PORT, unix:PATH or unix:@NAME\n"
               "  --once    exit after the first connection ends\n"
               "SIGINT or SIGTERM: stop accepting, answer what was received, then exit 0.\n");
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this one takes them) and
// closes the listener, which ends the accept loop and starts the drain. Looks every 100 ms
// whether the server has ended by itself.
class SignalWatch {
 public:
  explicit SignalWatch(std::shared_ptr<Listener> listener) : listener(std::move(listener)) {
    thread = std::thread([this] { watch(); });
  }
  ~SignalWatch() {
    done = true;
    thread.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The signal that stopped the server; 0 for none.
  [[nodiscard]] int getSignal() const noexcept { return received.load(); }

  // Blocks SIGINT and SIGTERM in the calling thread and every thread started after.
  static void blockInEveryThread() {
    sigset_t stopping = stopSignals();
    (void)::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  }

 private:
  static sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }
  void watch() noexcept {
    const sigset_t stopping = stopSignals();
    const timespec look{0, 100 * 1000 * 1000};
    while (!done) {
      const int signal = ::sigtimedwait(&stopping, nullptr, &look);
      if (signal > 0) {
        received = signal;
        listener->close();
        return;
      }
    }
  }

  const std::shared_ptr<Listener> listener;
  std::atomic<bool> done{false};
  std::atomic<int> received{0};
  std::thread thread;
};

// Accepts the next connection; out of descriptors or memory, waits and tries again (saying
// so once per run of failures). Null once the listener is closed.
std::shared_ptr<Socket> acceptPatiently(Listener& listener) {
  bool said = false;
  for (;;) {
    try {
      return listener.accept();
    } catch (const std::system_error& error) {
      const int code = error.code().value();
      if (code != EMFILE && code != ENFILE && code != ENOMEM && code != ENOBUFS) {
        throw;
      }
      if (!said) {
        std::printf("cannot accept for now (%s): trying again every 100 ms\n", error.what());
        std::fflush(stdout);
        said = true;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "tcp://127.0.0.1:0";
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (arg == "--once") {
      once = true;
    } else if (arg.starts_with("-") || i > 2) {
      printUsage(stderr);
      return 2;
    } else {
      address = requests::addressFromArgument(arg);
    }
  }
  SignalWatch::blockInEveryThread();
  std::size_t served = 0;
  int signal = 0;
  try {
    const auto listener = listen(address, {.liveness = clientLiveness});
    std::printf("listening on %s\n", listener->getAddress().toString().c_str());
    std::fflush(stdout);
    const SignalWatch signals(listener);
    const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = receiveThreads});
    const auto requestQueue = std::make_shared<Queue>(requests::requestTag, QueuePolicy::LENGTH_CAP);
    requestQueue->setLengthCap(requestBacklog);
    std::stop_source stopWorkers;
    Connections connections(listener, once);
    std::vector<std::jthread> workers;
    for (int i = 0; i < workerThreads; ++i) {
      workers.emplace_back([&] { work(*requestQueue, connections, stopWorkers.get_token()); });
    }
    try {
      while (auto connection = acceptPatiently(*listener)) {
        try {
          connections.add(std::move(connection), service, requestQueue);
          ++served;
        } catch (const std::exception& error) {
          std::printf("connection refused: %s\n", error.what());  // out of descriptors, say
          std::fflush(stdout);
        }
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quorvex-request-server: cannot accept: %s\n", error.what());
    }
    signal = signals.getSignal();
    // The drain: what was received is answered before the connections close.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while ((requestQueue->size() != 0 || connections.pending() != 0) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    stopWorkers.request_stop();
    workers.clear();  // joined before the connections they answer go
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "quorvex-request-server: %s\n", error.what());
    printUsage(stderr);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-request-server: %s\n", error.what());
    return 1;
  }
  if (signal != 0) {
    std::printf("stopped by %s after %zu connections\n", signal == SIGINT ? "SIGINT" : "SIGTERM", served);
  }
  return 0;
}
