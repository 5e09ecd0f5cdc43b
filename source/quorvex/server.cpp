// Server: accepting, the workers, and releasing ended connections once they are answered.
#include "quorvex/server.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "quorvex/detail/system/thread.hpp"

namespace quorvex {

// One client's connection.
struct Server::Peer {
  std::shared_ptr<Socket> socket;
  std::unique_ptr<Manager> manager;
  std::atomic<std::uint64_t> handled{0};  // requests taken by a worker and done with
  // Reports the ending to the reaper; last, so it is unregistered before the rest goes.
  std::optional<std::stop_callback<std::function<void()>>> onEnd;

  // Requests delivered to the queue and not yet done with.
  [[nodiscard]] std::uint64_t pending() const {
    const ManagerCounters counts = manager->getCounters();
    const std::uint64_t delivered =
        counts.framesReceived - counts.droppedUnknownTag - counts.droppedByCap - counts.droppedByBudget;
    const std::uint64_t done = handled.load();
    return delivered > done ? delivered - done : 0;
  }
};

Server::Server(std::string_view address, RequestHandler handle, ServerOptions settings)
    : options(std::move(settings)),
      handler(std::move(handle)),
      listener(listen(address, options.listen)),
      service(std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = options.receiveThreads})),
      requests(std::make_shared<Queue>(options.requestTag, QueuePolicy::LENGTH_CAP)) {
  if (!handler) {
    throw std::invalid_argument("a Server needs a request handler");
  }
  requests->setLengthCap(options.requestBacklog);
  try {
    for (std::size_t i = 0; i < options.workerThreads; ++i) {
      workers.emplace_back([this](const std::stop_token&) { work(workersStop.get_token()); });
    }
    reaper = std::jthread([this] { reap(); });
    acceptor = std::jthread([this] { acceptAll(); });
  } catch (...) {
    stop();
    throw;
  }
}

Server::~Server() { stop(); }

void Server::add(std::shared_ptr<Socket> socket) {
  auto peer = std::make_shared<Peer>();
  peer->socket = std::move(socket);
  ManagerOptions managerOptions = options.manager;
  managerOptions.initialQueues = {requests};  // from the start: nothing sent at once is lost
  managerOptions.service = service;
  std::uint64_t id = 0;
  {
    // Under the lock, so no worker takes a request before its origin can be found.
    std::scoped_lock guard(openLock);
    peer->manager = std::make_unique<Manager>(peer->socket, managerOptions);
    id = peer->manager->getConnectionId();
    open.emplace(id, peer);
  }
  ++served;
  // Runs where the receiving ends (or here, when it has already), and only reports.
  peer->onEnd.emplace(peer->manager->getStopToken(), std::function<void()>([this, id] {
                        {
                          std::scoped_lock guard(endedLock);
                          ended.push_back(id);
                        }
                        endedChanged.notify_all();
                      }));
}

void Server::acceptAll() noexcept {
  Thread::nameCurrent("quorvex-accept");
  bool waiting = false;  // out of descriptors, said once per run of failures
  for (;;) {
    std::shared_ptr<Socket> socket;
    try {
      socket = listener->accept();
      waiting = false;
    } catch (const std::system_error& error) {
      const int code = error.code().value();
      if (code != EMFILE && code != ENFILE && code != ENOMEM && code != ENOBUFS) {
        std::fprintf(stderr, "quorvex server: accepting stopped: %s\n", error.what());
        return;
      }
      if (!waiting) {
        std::fprintf(stderr, "quorvex server: cannot accept for now (%s); trying again every 100 ms\n", error.what());
        waiting = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!socket) {
      return;  // the listener is closed: stop has begun
    }
    try {
      add(std::move(socket));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): no manager for it: refused, closed
    }
  }
}

void Server::work(const std::stop_token& stop) noexcept {
  Thread::nameCurrent("quorvex-worker");
  while (const auto request = requests->dequeue(stop)) {
    const std::shared_ptr<Peer> peer = find(request->getOrigin());
    if (!peer) {
      continue;  // released already
    }
    try {
      handler(*this, *request);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a handler's failure ends only its request
    }
    ++peer->handled;
  }
}

bool Server::reply(std::uint64_t connectionId, const DataMessage& message) noexcept {
  const std::shared_ptr<Peer> peer = find(connectionId);
  if (!peer) {
    return false;
  }
  try {
    const ByteBuffer frame = encodeForSend(message);
    if (peer->socket->sendFor(std::span<const std::int8_t>(frame.span()), options.replyTimeout)) {
      return true;
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the write failed: hung up below
  }
  peer->socket->hangUp();  // not reading, or broken: it ends, and is released
  return false;
}

std::shared_ptr<Server::Peer> Server::find(std::uint64_t id) const {
  std::scoped_lock guard(openLock);
  const auto found = open.find(id);
  return found == open.end() ? nullptr : found->second;
}

std::size_t Server::getConnectionCount() const {
  std::scoped_lock guard(openLock);
  return open.size();
}

std::size_t Server::pending() const {
  std::scoped_lock guard(openLock);
  std::size_t total = 0;
  for (const auto& [id, peer] : open) {
    total += static_cast<std::size_t>(peer->pending());
  }
  return total;
}

void Server::reap() noexcept {
  Thread::nameCurrent("quorvex-reaper");
  for (;;) {
    std::uint64_t id = 0;
    {
      std::unique_lock guard(endedLock);
      endedChanged.wait(guard, [&] { return !reaping || !ended.empty(); });
      if (!reaping) {
        return;
      }
      id = ended.front();
      ended.erase(ended.begin());
    }
    std::shared_ptr<Peer> peer = find(id);
    if (peer && peer->pending() != 0) {
      // Its requests are still being answered: looked at again in a moment.
      std::unique_lock guard(endedLock);
      ended.push_back(id);
      endedChanged.wait_for(guard, std::chrono::milliseconds(5), [&] { return !reaping; });
      continue;
    }
    if (peer) {
      {
        std::scoped_lock guard(openLock);
        open.erase(id);
      }
      release(*peer);  // with no lock held: its shutdown may wait for a service thread
    }
  }
}

void Server::release(Peer& peer) noexcept {
  peer.onEnd.reset();
  const Ending how = peer.manager->getEnding().value_or(Ending{});
  try {
    peer.manager->shutdown();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a client leaving is how a connection ends
  }
  if (options.onConnectionEnded) {
    try {
      options.onConnectionEnded(peer.manager->getConnectionId(), how);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the callback's failure is its own
    }
  }
}

void Server::stop() noexcept {
  {
    std::scoped_lock guard(stopLock);
    if (std::exchange(stopped, true)) {
      return;
    }
  }
  listener->close();  // no more connections: the acceptor leaves
  if (acceptor.joinable()) {
    acceptor.join();
  }
  // The drain: what was received is answered while the connections are still open.
  const auto limit = std::chrono::steady_clock::now() + options.drainTimeout;
  while ((requests->size() != 0 || pending() != 0) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  workersStop.request_stop();
  workers.clear();  // joined
  {
    std::scoped_lock guard(endedLock);
    reaping = false;
  }
  endedChanged.notify_all();
  if (reaper.joinable()) {
    reaper.join();
  }
  std::map<std::uint64_t, std::shared_ptr<Peer>> left;
  {
    std::scoped_lock guard(openLock);
    left.swap(open);
  }
  for (auto& [id, peer] : left) {
    release(*peer);
  }
}

}  // namespace quorvex
