// Connection: a manager and a sender over one socket, everything one conversation needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "quorvex/deadline.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/endpoint.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/sender.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

/// How a Connection sets up its manager and its sender.
struct ConnectionOptions {
  /// For the manager: queues, limits, budget, timeouts, service.
  ManagerOptions manager = {};
  /// For the sender: its buffer and its linger.
  SenderOptions sender = {};
};

/// One connected socket with its Manager (receiving into the queues registered with it)
/// and its Sender (one call per message, written in batches), so that a program holds
/// one object per conversation:
///
///   quorvex::Connection connection(quorvex::connect("tcp://server:7000"), {.manager = {.initialQueues = {replies}}});
///   connection.send(quorvex::DataMessage(1, quorvex::ByteBuffer("hello")));
///
/// Threads: every member may be called from any thread at once, except `close` and the
/// destructor: call them once no other call is running, and not on a receiving thread (see
/// Manager). After `close`, the sending calls throw std::logic_error.
class Connection {
 public:
  /// Receives and sends on `socket`. Throws what Manager's and Sender's constructors throw.
  explicit Connection(std::shared_ptr<Socket> socket, const ConnectionOptions& options = {});
  /// Connects to `address` (see connect) and receives and sends on the connection.
  Connection(std::string_view address, const ConnectOptions& connectOptions, const ConnectionOptions& options = {});
  /// Closes as `close` does. Never throws.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;

  /// The manager: register queues with it, read its ending and counters.
  [[nodiscard]] Manager& getManager() noexcept { return *manager; }
  /// The socket both use.
  [[nodiscard]] const std::shared_ptr<Socket>& getSocket() const noexcept { return socket; }
  /// The manager's connection id, which every item it receives carries as its origin.
  [[nodiscard]] std::uint64_t getId() const noexcept { return manager->getConnectionId(); }

  /// As Sender::send.
  void send(const DataMessage& message) { live().send(message); }
  /// As Sender::sendUntil.
  [[nodiscard]] bool sendUntil(const DataMessage& message, std::chrono::steady_clock::time_point deadline) {
    return live().sendUntil(message, deadline);
  }
  /// As Sender::sendFor.
  template <class Rep, class Period>
  [[nodiscard]] bool sendFor(const DataMessage& message, std::chrono::duration<Rep, Period> timeout) {
    return live().sendUntil(message, deadlineAfter(timeout));
  }
  /// As Sender::flush.
  void flush() { live().flush(); }
  /// As Sender::flushUntil.
  [[nodiscard]] bool flushUntil(std::chrono::steady_clock::time_point deadline) { return live().flushUntil(deadline); }
  /// As Sender::flushFor.
  template <class Rep, class Period>
  [[nodiscard]] bool flushFor(std::chrono::duration<Rep, Period> timeout) {
    return live().flushUntil(deadlineAfter(timeout));
  }

  /// How the receiving ended; empty while it goes on.
  [[nodiscard]] std::optional<Ending> getEnding() const { return manager->getEnding(); }
  /// Waits until the receiving has ended or `deadline` passes.
  [[nodiscard]] std::optional<Ending> waitForEndingUntil(std::chrono::steady_clock::time_point deadline) const {
    return manager->waitForEndingUntil(deadline);
  }
  /// A token on which a stop is requested when the receiving ends (Manager::getStopToken).
  [[nodiscard]] std::stop_token getStopToken() const noexcept { return manager->getStopToken(); }
  /// What has been received and dropped so far.
  [[nodiscard]] ManagerCounters getCounters() const noexcept { return manager->getCounters(); }
  /// Frames handed to `send` so far.
  [[nodiscard]] std::uint64_t getFramesSent() const { return live().getFramesSent(); }
  /// Frames sent and not yet written (what closing would give up after the linger).
  [[nodiscard]] std::uint64_t getFramesWaiting() const { return live().getFramesWaiting(); }

  /// Writes what is waiting (for the sender's linger at most, then hangs up), stops
  /// receiving and closes the socket. Later calls do nothing. Never throws: how the
  /// receiving ended stays readable through getEnding.
  void close() noexcept;

 private:
  // The sender, or std::logic_error once closed.
  [[nodiscard]] Sender& live() const;

  std::shared_ptr<Socket> socket;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<Sender> sender;  // after the manager: gone first
};

}  // namespace quorvex
