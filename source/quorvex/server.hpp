// Server: listens, receives every connection on a receive service, answers requests on a
// few workers by each request's origin, and stops by draining.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvex/address.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/endpoint.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/queue.hpp"
#include "quorvex/queueitem.hpp"
#include "quorvex/receiveservice.hpp"

namespace quorvex {

class Server;

/// Answers one request: `request.getOrigin()` names its connection, to reply to with
/// Server::reply. Runs on one of the server's workers; what it throws is swallowed, and
/// ends nothing but that request.
using RequestHandler = std::function<void(Server& server, const QueueItem& request)>;

/// How a Server listens and serves.
struct ServerOptions {
  /// For the listener, and every connection it accepts (keepalive, user timeout).
  ListenOptions listen = {};
  /// For every connection's manager: limits, timeouts, budget. Its service and initial
  /// queues are the server's own.
  ManagerOptions manager = {};
  /// The tag that requests come on.
  std::uint64_t requestTag = 1;
  /// Requests received and not yet taken by a worker, from all connections together;
  /// more are dropped (and counted by their connection's manager).
  std::uint64_t requestBacklog = 4096;
  /// The receive service's threads, which read every connection.
  std::size_t receiveThreads = 2;
  /// The workers that take requests and run the handler.
  std::size_t workerThreads = 4;
  /// A reply that cannot be written in this time hangs its connection up, so a client that
  /// does not read cannot hold a worker.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(2);
  /// How long `stop` waits for the requests received to be answered.
  std::chrono::milliseconds drainTimeout = std::chrono::seconds(10);
  /// Called when a connection has ended and its requests are answered, just before it is
  /// released: its id and how it ended. On the server's own thread, with no lock held.
  std::function<void(std::uint64_t connectionId, const Ending& ending)> onConnectionEnded = nullptr;
};

/// A request/response server in a few lines:
///
///   quorvex::Server server("tcp://0.0.0.0:7000", [](quorvex::Server& self, const quorvex::QueueItem& request) {
///     self.reply(request.getOrigin(), quorvex::DataMessage(2, request.getData()));
///   });
///
/// It listens on the address at once and accepts on a thread of its own (when out of
/// descriptors it waits a moment and accepts again); a receive service reads every
/// connection into one request queue; the workers take requests and run the handler, which
/// replies by the request's origin. A connection that ends (the client closed, reset,
/// broke the format, timed out) is released once every request it sent has been taken
/// care of: a client that half-closes after its requests gets every reply.
/// `stop` drains: it stops accepting, lets the workers answer what was received, then
/// closes every connection.
///
/// Threads: `reply`, `getAddress`, `getConnectionCount` and `getServedCount` from any
/// thread, the handler's included; `stop` and the destructor not from the handler or a
/// receiving thread.
class Server {
 public:
  /// Listens on `address` and starts serving. Throws what `listen` throws, and
  /// std::system_error when the threads cannot start.
  Server(std::string_view address, RequestHandler handler, ServerOptions options = {});
  /// Stops as `stop` does. Never throws.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  /// The address bound (with the port the system chose for port 0).
  [[nodiscard]] const Address& getAddress() const noexcept { return listener->getAddress(); }

  /// Writes `message` to connection `connectionId`, waiting at most the reply timeout
  /// (then the connection is hung up). False when that connection has gone or the write
  /// failed. Never throws.
  bool reply(std::uint64_t connectionId, const DataMessage& message) noexcept;

  /// Connections open now (ended ones whose requests are still answered included).
  [[nodiscard]] std::size_t getConnectionCount() const;
  /// Connections accepted so far.
  [[nodiscard]] std::uint64_t getServedCount() const noexcept { return served.load(); }

  /// Stops accepting, waits (for the drain timeout at most) until every request received
  /// has been answered, stops the workers and closes every connection. Later calls do
  /// nothing. Never throws.
  void stop() noexcept;

 private:
  struct Peer;

  void acceptAll() noexcept;
  void work(const std::stop_token& stop) noexcept;
  void reap() noexcept;
  // Starts serving `socket`; the connection is refused (closed) when no manager can be made.
  void add(std::shared_ptr<Socket> socket);
  [[nodiscard]] std::shared_ptr<Peer> find(std::uint64_t id) const;
  // Requests of every open connection not yet taken care of.
  [[nodiscard]] std::size_t pending() const;
  void release(Peer& peer) noexcept;

  const ServerOptions options;
  const RequestHandler handler;
  const std::shared_ptr<Listener> listener;
  const std::shared_ptr<ReceiveService> service;
  const std::shared_ptr<Queue> requests;

  mutable std::mutex openLock;
  std::map<std::uint64_t, std::shared_ptr<Peer>> open;  // under openLock
  // Two locks, never held together: openLock for the connections, endedLock for the
  // endings that stop callbacks report.
  std::mutex endedLock;
  std::condition_variable endedChanged;
  std::vector<std::uint64_t> ended;  // under endedLock
  bool reaping = true;               // under endedLock
  std::atomic<std::uint64_t> served{0};
  std::mutex stopLock;
  bool stopped = false;  // under stopLock

  std::stop_source workersStop;
  std::vector<std::jthread> workers;
  std::jthread reaper;
  std::jthread acceptor;  // last: started after everything it uses
};

}  // namespace quorvex
