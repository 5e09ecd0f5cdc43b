// Endpoints: opening connections by address, and listening for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "quorvex/address.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

/// How the kernel finds a TCP peer that has gone without a word: a machine that lost
/// power, a cable pulled, a NAT that forgot the flow. Without these, a connection to such
/// a peer stays open for hours (while nothing is sent) or about 15 minutes (while sends go
/// unanswered). The connection then fails as the kernel reports it: a receive ends as
/// EndingKind::ioError or connectionReset with the system's code (ETIMEDOUT after
/// keepalive probes or the user timeout), and a send throws std::system_error with it.
/// Zero keeps the system's setting; nothing applies to unix sockets.
///
/// For a peer across a network, say: keepAliveIdle 30 s, keepAliveInterval 10 s,
/// keepAliveProbes 3 (a silent peer is found within a minute and a half) and userTimeout
/// 60 s (sent data unacknowledged for a minute ends the connection).
struct TcpLiveness {
  /// Turns keepalive on (SO_KEEPALIVE): probes begin after the connection has been idle
  /// this long (TCP_KEEPIDLE). 1 to 32767 s; zero: no keepalive.
  std::chrono::seconds keepAliveIdle = std::chrono::seconds::zero();
  /// Between unanswered probes (TCP_KEEPINTVL), 1 to 32767 s; zero: the system's (75 s).
  std::chrono::seconds keepAliveInterval = std::chrono::seconds::zero();
  /// Unanswered probes after which the connection is dropped (TCP_KEEPCNT), 1 to 127;
  /// zero: the system's (9).
  int keepAliveProbes = 0;
  /// Data sent and not acknowledged for this long drops the connection
  /// (TCP_USER_TIMEOUT), also while the peer's window is closed; zero: the system's.
  std::chrono::milliseconds userTimeout = std::chrono::milliseconds::zero();
};

/// Throws std::invalid_argument, naming `address`, for a setting of `liveness` out of
/// the ranges above: the check that `connect` and `listen` make.
void checkLiveness(const TcpLiveness& liveness, std::string_view address);

/// How `connect` opens a connection.
struct ConnectOptions {
  /// How long connecting may take before it fails with ETIMEDOUT; zero or less: as long
  /// as the system takes. Resolving a host name is not bounded by it.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  /// TCP_NODELAY on a tcp connection, so that small frames go out at once.
  bool noDelay = true;
  /// Keepalive and the user timeout of a tcp connection; the system's defaults unless set.
  TcpLiveness liveness = {};
};

/// Opens a connection to `address` (see Address for the forms): a connected, blocking,
/// close-on-exec stream socket. A host name is resolved and each of its addresses tried
/// in turn within the one timeout. Blocks until connected or failed.
/// Throws std::invalid_argument naming the address when it is malformed or a liveness
/// setting is out of range, and
/// std::system_error whose message names the address when the system refuses (refused,
/// timed out, no such host, no such socket file).
[[nodiscard]] std::shared_ptr<Socket> connect(std::string_view address, const ConnectOptions& options = {});

class Listener;

/// How `listen` listens, and how the connections it accepts are set up.
struct ListenOptions {
  /// Keepalive and the user timeout of every tcp connection accepted; the system's
  /// defaults unless set. Set as each is accepted, best effort.
  TcpLiveness liveness = {};
};

/// Listens on `address` (see Address; tcp port 0 picks a free port, which getAddress
/// tells). SO_REUSEADDR is set for tcp, so a restarted server can bind its port at once.
/// Throws std::invalid_argument naming the address when it is malformed or a liveness
/// setting is out of range, and std::system_error naming the address when the system
/// refuses (in use, no permission).
[[nodiscard]] std::shared_ptr<Listener> listen(std::string_view address, const ListenOptions& options = {});

/// A listening socket. Made by `listen`, shared as std::shared_ptr<Listener>.
///
/// Threads: any number of threads may `accept` at once, and `close` may be called from
/// any thread while others wait in `accept`: they return null at once.
class Listener {
  /// Only `listen` can make one.
  struct Key {
    explicit Key() = default;
  };
  friend std::shared_ptr<Listener> listen(std::string_view address, const ListenOptions& options);

 public:
  /// Only `listen` can call it: the key is private. Takes both descriptors.
  Listener(Key, int descriptor, int wakeDescriptor, Address bound, TcpLiveness liveness) noexcept;

  /// Closes as `close` does. Never throws.
  ~Listener();

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&&) = delete;
  Listener& operator=(Listener&&) = delete;

  /// Waits for the next connection and returns it: connected, blocking, close-on-exec,
  /// TCP_NODELAY and the liveness options on for tcp. Returns null once the listener is
  /// closed, also when `close` is called while this waits. Throws std::system_error naming the address when the
  /// system refuses (out of descriptors, say); a connection that was reset before it
  /// could be accepted is skipped.
  [[nodiscard]] std::shared_ptr<Socket> accept();

  /// Stops listening: waits in `accept` end with null, later calls return null at once,
  /// and the socket file of a unix path is removed. Later calls do nothing. Never throws.
  void close() noexcept;

  /// The address actually bound, with the port the system chose when 0 was asked for
  /// and the host as a numeric address.
  [[nodiscard]] const Address& getAddress() const noexcept { return bound; }

  /// The listening descriptor, for socket options. Do not close it yourself.
  [[nodiscard]] int getDescriptor() const noexcept { return descriptor; }

 private:
  const int descriptor;      ///< the listening socket, non-blocking
  const int wakeDescriptor;  ///< an eventfd made readable by close
  const Address bound;
  const TcpLiveness liveness;
  std::mutex stateLock;
  std::condition_variable acceptsEnded;
  int accepting = 0;  ///< accept calls between their start and their return; under stateLock
  bool closed = false;
};

}  // namespace quorvex
