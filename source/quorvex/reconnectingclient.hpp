// ReconnectingClient: a client connection that dials again by itself, keeping its queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvex/deadline.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/endpoint.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/queue.hpp"
#include "quorvex/sender.hpp"

namespace quorvex {

class Thread;

/// Thrown by ReconnectingClient's sends while it has no connection.
class NotConnectedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What a ReconnectingClient reports as it goes.
enum class ClientEventKind : std::uint8_t {
  connected,   ///< a new connection is up; its manager carries every queue of the client
  ended,       ///< the connection ended; ClientEvent::ending says how
  dialFailed,  ///< a dial failed; ClientEvent::error says why
};

/// One report of a ReconnectingClient, given to ReconnectOptions::onEvent.
struct ClientEvent {
  /// What happened.
  ClientEventKind kind = ClientEventKind::connected;
  /// The connection's id (Manager::getConnectionId, QueueItem::getOrigin); 0 for dialFailed.
  std::uint64_t connectionId = 0;
  /// How the connection ended (ended only).
  std::optional<Ending> ending = std::nullopt;
  /// Why the dial failed (dialFailed only).
  std::error_code error = {};
  /// How long the client waits before it dials again (ended and dialFailed).
  std::chrono::milliseconds retryIn{0};
};

/// How a ReconnectingClient stands: one consistent snapshot.
struct ClientStatus {
  /// A connection is up: sends go to it.
  bool connected = false;
  /// Stopped by `stop` or the destructor: it dials no more.
  bool stopped = false;
  /// Connections made so far.
  std::uint64_t connections = 0;
  /// Dials that failed so far.
  std::uint64_t dialFailures = 0;
  /// The id of the current or last connection; 0 before the first.
  std::uint64_t connectionId = 0;
  /// How the last connection ended, once one has.
  std::optional<Ending> lastEnding;
  /// Why the last failed dial failed, once one has.
  std::error_code lastDialError;
  /// Grows with every change above: waitForChange compares it.
  std::uint64_t version = 0;
};

/// How a ReconnectingClient dials, and what each connection is given.
struct ReconnectOptions {
  /// For every dial. Its timeout also bounds how long `stop` waits for a dial under way.
  ConnectOptions connect = {};
  /// For every connection's Manager. Its initialQueues are the client's first queues.
  ManagerOptions manager = {};
  /// For every connection's Sender.
  SenderOptions sender = {};
  /// The wait before the first redial after a failure or an ending; doubled after every
  /// failed dial up to maxBackoff, and back to this once a dial succeeds. Each wait is
  /// drawn at random between half of it and all of it, so that many clients of one server
  /// that went away do not all dial again at the same moment. At least 1 ms.
  std::chrono::milliseconds minBackoff = std::chrono::milliseconds(100);
  /// The longest wait between dials; at least minBackoff.
  std::chrono::milliseconds maxBackoff = std::chrono::seconds(10);
  /// Called for every event on the client's own thread, with no lock of the library held,
  /// in order. It may call any member of the client but `stop` (which throws
  /// std::logic_error there); it delays the next dial while it runs. Null: no calls.
  std::function<void(const ClientEvent&)> onEvent = nullptr;
};

/// A client connection to one address that stays connected: it dials at once, and
/// whenever the connection ends (the server closed, reset or went away, a receive
/// failed), it dials again, with exponential backoff and jitter between the options'
/// minimum and maximum, until `stop`.
///
/// Its queues are registered with every connection's Manager before receiving starts,
/// so replies are routed to the same Queue objects whichever connection carries them;
/// consumers keep dequeuing from them across reconnects. Sends go to the current
/// connection through a Sender, and throw NotConnectedError while there is none: the
/// client holds nothing back for a connection to come.
///
/// Frames in flight when a connection drops are lost, as with any stream: those sent
/// and not yet received by the peer, and those the peer sent that had not arrived.
/// Conversations that must survive a drop resend on their own, after a timeout.
///
/// Threads: every member may be called from any thread at once. One thread of the
/// client's own dials and waits for the endings; each connection has the threads of a
/// Manager (or a share of ManagerOptions::service) and of a Sender.
class ReconnectingClient {
 public:
  /// Starts dialing `address` at once (see Address for the forms). Throws
  /// std::invalid_argument for a malformed address, a liveness setting out of range or
  /// backoffs out of order, and std::system_error when its thread cannot start.
  explicit ReconnectingClient(std::string_view address, ReconnectOptions options = {});
  /// Stops as `stop` does. Never throws.
  ~ReconnectingClient();

  ReconnectingClient(const ReconnectingClient&) = delete;
  ReconnectingClient& operator=(const ReconnectingClient&) = delete;
  ReconnectingClient(ReconnectingClient&&) = delete;
  ReconnectingClient& operator=(ReconnectingClient&&) = delete;

  /// Registers `queue` with the current connection and every later one, as
  /// Manager::addQueue does (nothing when its tag is registered already). Throws
  /// std::invalid_argument for a null queue.
  void addQueue(const std::shared_ptr<Queue>& queue);
  /// Unregisters this very queue from the current connection and the later ones.
  void removeQueue(const std::shared_ptr<Queue>& queue);

  /// Sends `message` on the current connection, as Sender::send does. Throws
  /// NotConnectedError while there is none, and what Sender::send throws when the
  /// connection fails under it (the client then dials again).
  void send(const DataMessage& message);
  /// As Sender::sendUntil, on the current connection; throws NotConnectedError as above.
  [[nodiscard]] bool sendUntil(const DataMessage& message, std::chrono::steady_clock::time_point deadline);
  /// As above, with a timeout of any length.
  template <class Rep, class Period>
  [[nodiscard]] bool sendFor(const DataMessage& message, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(message, deadlineAfter(timeout));
  }

  /// How the client stands now.
  [[nodiscard]] ClientStatus getStatus() const;
  /// Waits until the status differs from `seen` (by its version) or `deadline` passes,
  /// and returns the status then.
  [[nodiscard]] ClientStatus waitForChange(const ClientStatus& seen,
                                           std::chrono::steady_clock::time_point deadline) const;
  /// Waits until a connection is up, the client is stopped or `deadline` passes; true
  /// when connected.
  [[nodiscard]] bool waitUntilConnected(std::chrono::steady_clock::time_point deadline) const;
  /// As above, waiting at most `timeout`.
  template <class Rep, class Period>
  [[nodiscard]] bool waitForConnected(std::chrono::duration<Rep, Period> timeout) const {
    return waitUntilConnected(deadlineAfter(timeout));
  }

  /// Stops dialing and ends the current connection (its Sender's linger applies to what
  /// it still holds); waits for a dial under way, for ConnectOptions::timeout at most.
  /// Later calls do nothing. Throws std::logic_error from the client's own thread (an
  /// onEvent callback).
  void stop();

 private:
  void run();
  // Dials once and, connected, waits for the connection to end. False once stopped.
  bool dialAndServe(std::chrono::milliseconds& backoff);
  // Waits up to `wait` or until stopped; false once stopped.
  bool pause(std::chrono::milliseconds wait);
  // `backoff` with jitter: between half of it and all of it.
  std::chrono::milliseconds jittered(std::chrono::milliseconds backoff);
  // Updates the status under stateLock and wakes its waiters.
  template <class Change>
  void changeStatus(Change change);
  void report(const ClientEvent& event) const;
  [[nodiscard]] std::shared_ptr<Sender> currentSender() const;

  const std::string address;
  const ReconnectOptions options;

  // Held while a connection's manager is built and while a queue is added to or removed
  // from it; no callback of the library takes it.
  std::mutex queuesLock;
  std::vector<std::shared_ptr<Queue>> queues;  // under queuesLock
  Manager* currentManager = nullptr;           // under queuesLock

  mutable std::mutex stateLock;
  mutable std::condition_variable changed;
  ClientStatus status;             // under stateLock
  std::shared_ptr<Sender> sender;  // under stateLock
  std::shared_ptr<Socket> socket;  // under stateLock: hung up by stop
  bool stopping = false;           // under stateLock
  std::uint64_t jitterState;       // the dialing thread's own
  std::atomic<std::thread::id> dialerId{};

  std::unique_ptr<Thread> dialer;  // last: joined before the rest goes
};

}  // namespace quorvex
