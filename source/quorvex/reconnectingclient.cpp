// ReconnectingClient: the dialing thread, the backoff, and sends to the current connection.
#include "quorvex/reconnectingclient.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "quorvex/address.hpp"
#include "quorvex/detail/system/thread.hpp"

namespace quorvex {

ReconnectingClient::ReconnectingClient(std::string_view target, ReconnectOptions settings)
    : address(Address::parse(target).toString()),
      options(std::move(settings)),
      queues(options.manager.initialQueues),
      jitterState((reinterpret_cast<std::uintptr_t>(this) ^
                   static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) |
                  1U) {
  if (options.minBackoff.count() < 1 || options.maxBackoff < options.minBackoff) {
    throw std::invalid_argument("a reconnecting client needs 1 ms <= minBackoff <= maxBackoff");
  }
  if (std::find(queues.begin(), queues.end(), nullptr) != queues.end()) {
    throw std::invalid_argument("a null queue cannot be registered");
  }
  checkLiveness(options.connect.liveness, address);  // as every dial would, once, here
  dialer = std::make_unique<Thread>([this] { run(); });
  dialer->start();
}

ReconnectingClient::~ReconnectingClient() {
  try {
    stop();
  } catch (...) {  // NOLINT(bugprone-empty-catch): from the client's own thread: it stops when the callback returns
    std::scoped_lock guard(stateLock);
    stopping = true;
  }
}

void ReconnectingClient::stop() {
  if (dialerId.load() == std::this_thread::get_id()) {
    throw std::logic_error("a ReconnectingClient cannot be stopped from its own thread (an onEvent callback)");
  }
  {
    std::scoped_lock guard(stateLock);
    stopping = true;
    if (socket) {
      socket->hangUp();  // ends the receiving, which ends the wait for it
    }
  }
  changed.notify_all();
  (void)dialer->join(false);
}

template <class Change>
void ReconnectingClient::changeStatus(Change change) {
  {
    std::scoped_lock guard(stateLock);
    change(status);
    ++status.version;
  }
  changed.notify_all();
}

void ReconnectingClient::report(const ClientEvent& event) const {
  if (options.onEvent) {
    try {
      options.onEvent(event);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a callback's failure is its own; the client goes on
    }
  }
}

std::chrono::milliseconds ReconnectingClient::jittered(std::chrono::milliseconds backoff) {
  // xorshift64: enough to spread many clients' dials apart, and no state shared with anyone.
  jitterState ^= jitterState << 13;
  jitterState ^= jitterState >> 7;
  jitterState ^= jitterState << 17;
  const auto half = backoff.count() / 2;
  const auto spread = static_cast<std::uint64_t>(backoff.count() - half) + 1;
  return std::chrono::milliseconds(half + static_cast<std::chrono::milliseconds::rep>(jitterState % spread));
}

bool ReconnectingClient::pause(std::chrono::milliseconds wait) {
  std::unique_lock guard(stateLock);
  return !changed.wait_for(guard, wait, [this] { return stopping; });
}

void ReconnectingClient::run() {
  dialerId.store(std::this_thread::get_id());
  Thread::nameCurrent("quorvex-dialer");
  std::chrono::milliseconds backoff = options.minBackoff;
  while (dialAndServe(backoff)) {
  }
  changeStatus([](ClientStatus& now) {
    now.connected = false;
    now.stopped = true;
  });
}

bool ReconnectingClient::dialAndServe(std::chrono::milliseconds& backoff) {
  {
    std::scoped_lock guard(stateLock);
    if (stopping) {
      return false;
    }
  }
  std::shared_ptr<Socket> connected;
  try {
    connected = connect(address, options.connect);
  } catch (const std::system_error& failure) {
    const std::chrono::milliseconds wait = jittered(backoff);
    backoff = std::min(backoff * 2, options.maxBackoff);
    changeStatus([&](ClientStatus& now) {
      ++now.dialFailures;
      now.lastDialError = failure.code();
    });
    report({.kind = ClientEventKind::dialFailed, .error = failure.code(), .retryIn = wait});
    return pause(wait);
  }
  backoff = options.minBackoff;

  std::unique_ptr<Manager> manager;
  std::shared_ptr<Sender> connectionSender;
  try {
    std::scoped_lock guard(queuesLock);
    ManagerOptions managerOptions = options.manager;
    managerOptions.initialQueues = queues;  // registered before the first frame can arrive
    manager = std::make_unique<Manager>(connected, managerOptions);
    currentManager = manager.get();
  } catch (const std::exception&) {
    // The system refused a thread or memory: as a dial that failed, tried again later.
    connected->close();
    changeStatus([](ClientStatus& now) {
      ++now.dialFailures;
      now.lastDialError = std::make_error_code(std::errc::resource_unavailable_try_again);
    });
    return pause(jittered(backoff));
  }
  try {
    connectionSender = std::make_shared<Sender>(connected, options.sender);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): no sender: sends fail as not connected
  }

  const std::uint64_t id = manager->getConnectionId();
  bool stopped = false;
  {
    std::scoped_lock guard(stateLock);
    stopped = stopping;
    socket = connected;
    sender = connectionSender;
    ++status.connections;
    status.connected = true;
    status.connectionId = id;
    ++status.version;
  }
  changed.notify_all();
  if (stopped) {
    connected->hangUp();  // stop came while this dialed: the wait below ends at once
  } else {
    report({.kind = ClientEventKind::connected, .connectionId = id});
  }

  const Ending ending = manager->waitForEnding();
  {
    std::scoped_lock guard(stateLock);
    socket = nullptr;
    sender = nullptr;  // sends from now on fail as not connected
  }
  {
    std::scoped_lock guard(queuesLock);
    currentManager = nullptr;
  }
  try {
    manager->shutdown();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the ending says how it ended
  }
  manager.reset();  // the queues no longer count against its budget: the next may count them
  // The socket is closed: what the sender still held fails at once rather than lingering.
  connectionSender.reset();

  const std::chrono::milliseconds wait = jittered(options.minBackoff);
  changeStatus([&](ClientStatus& now) {
    now.connected = false;
    now.lastEnding = ending;
  });
  report({.kind = ClientEventKind::ended, .connectionId = id, .ending = ending, .retryIn = wait});
  return pause(wait);
}

void ReconnectingClient::addQueue(const std::shared_ptr<Queue>& queue) {
  if (!queue) {
    throw std::invalid_argument("a null queue cannot be registered or removed");
  }
  std::scoped_lock guard(queuesLock);
  if (std::find(queues.begin(), queues.end(), queue) != queues.end()) {
    return;
  }
  if (currentManager != nullptr) {
    currentManager->addQueue(queue);  // first: a queue it refuses is not kept
  }
  queues.push_back(queue);
}

void ReconnectingClient::removeQueue(const std::shared_ptr<Queue>& queue) {
  if (!queue) {
    throw std::invalid_argument("a null queue cannot be registered or removed");
  }
  std::scoped_lock guard(queuesLock);
  std::erase(queues, queue);
  if (currentManager != nullptr) {
    currentManager->removeQueue(queue);
  }
}

std::shared_ptr<Sender> ReconnectingClient::currentSender() const {
  std::shared_ptr<Sender> current;
  {
    std::scoped_lock guard(stateLock);
    current = sender;
  }
  if (!current) {
    throw NotConnectedError("not connected to " + address);
  }
  return current;
}

void ReconnectingClient::send(const DataMessage& message) { currentSender()->send(message); }

bool ReconnectingClient::sendUntil(const DataMessage& message, std::chrono::steady_clock::time_point deadline) {
  return currentSender()->sendUntil(message, deadline);
}

ClientStatus ReconnectingClient::getStatus() const {
  std::scoped_lock guard(stateLock);
  return status;
}

ClientStatus ReconnectingClient::waitForChange(const ClientStatus& seen,
                                               std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(stateLock);
  (void)changed.wait_until(guard, deadline, [&] { return status.version != seen.version; });
  return status;
}

bool ReconnectingClient::waitUntilConnected(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(stateLock);
  (void)changed.wait_until(guard, deadline, [&] { return status.connected || status.stopped; });
  return status.connected;
}

}  // namespace quorvex
