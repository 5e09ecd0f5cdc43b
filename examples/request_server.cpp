// A request/response server: answers every request on the reply tag its client chose.
//
//   quorvex-request-server [PORT | ADDRESS] [--once]
//
// Listens on 127.0.0.1:PORT, or on ADDRESS (tcp://HOST:PORT, unix:PATH, unix:@NAME);
// with neither, on any free port of 127.0.0.1. Prints the address bound. However many
// clients connect, the server runs on a fixed number of threads: a receive service reads
// every connection, and a few workers answer the requests of all of them from one
// queue, each request telling by its origin which connection to answer on. Whatever a
// client sends ends at most its own connection; a client silent for a minute, or one that
// stalls inside a request for five seconds, is dropped. With --once the server exits after its
// first connection ends.
#include <algorithm>
#include <atomic>
#include <cctype>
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
      connection->manager = std::make_unique<Manager>(
          connection->socket,
          ManagerOptions{.frameLengthLimit = requestFrameLimit,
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
      // Released and destroyed without either lock: its shutdown may wait for a service
      // thread's turn, and that turn may be reporting another ending.
      if (std::shared_ptr<Connection> connection = takeOpen(id)) {
        release(*connection);
        connection.reset();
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
                connection.answered.load(), connection.refused.load());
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
        connection->socket->hangUp();  // not reading: it ends, and is released
      }
    } catch (const std::exception&) {
      connection->socket->hangUp();  // the send failed or timed out part-way
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "tcp://127.0.0.1:0";
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--once") {
      once = true;
    } else {
      address = requests::addressFromArgument(arg);
    }
  }
  try {
    const auto listener = listen(address, {.liveness = clientLiveness});
    std::printf("listening on %s\n", listener->getAddress().toString().c_str());
    std::fflush(stdout);
    const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = receiveThreads});
    const auto requestQueue = std::make_shared<Queue>(requests::requestTag, QueuePolicy::LENGTH_CAP);
    requestQueue->setLengthCap(requestBacklog);
    std::stop_source stopWorkers;
    Connections connections(listener, once);
    std::vector<std::jthread> workers;
    for (int i = 0; i < workerThreads; ++i) {
      workers.emplace_back([&] { work(*requestQueue, connections, stopWorkers.get_token()); });
    }
    while (auto connection = listener->accept()) {
      try {
        connections.add(std::move(connection), service, requestQueue);
      } catch (const std::exception& error) {
        std::printf("connection refused: %s\n", error.what());  // out of descriptors, say
        std::fflush(stdout);
      }
    }
    stopWorkers.request_stop();
    workers.clear();  // joined before the connections they answer go
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-request-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
