// Endpoints: opening connections by address, and listening for them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "quorvex/address.hpp"
#include "quorvex/socket.hpp"
#include "quorvex/tls.hpp"

namespace quorvex {

namespace detail {
class Handshaker;
class TlsContext;
}  // namespace detail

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
  /// For `tls+tcp://`: whom to trust, and this side's certificate if the server asks for one.
  TlsOptions tls = {};
};

/// Opens a connection to `address` (see Address for the forms): a connected, blocking,
/// close-on-exec stream socket. A host name is resolved and each of its addresses tried
/// in turn within the one timeout. For `tls+tcp://`, the TLS handshake follows within the
/// same timeout, and the server's certificate is verified as `options.tls` says. Blocks
/// until connected or failed.
/// Throws std::invalid_argument naming the address when it is malformed, a liveness
/// setting is out of range or the TLS options lack what they need, and
/// std::system_error whose message names the address when the system refuses (refused,
/// timed out, no such host, no such socket file) or the handshake fails (a code of
/// tlsCategory with OpenSSL's reason, and why the certificate was refused:
/// "TLS handshake with tls+tcp://127.0.0.1:7000 failed (certificate has expired):
/// certificate verify failed"), or std::errc::protocol_not_supported in a build without TLS.
[[nodiscard]] std::shared_ptr<Socket> connect(std::string_view address, const ConnectOptions& options = {});

class Listener;

/// How `listen` listens, and how the connections it accepts are set up.
struct ListenOptions {
  /// Keepalive and the user timeout of every tcp connection accepted; the system's
  /// defaults unless set. Set as each is accepted, best effort.
  TcpLiveness liveness = {};
  /// For `tls+tcp://`: the certificate and key, whom to trust for client certificates,
  /// and the handshake timeout.
  TlsOptions tls = {};
  /// For unix sockets: when not empty, only peers whose uid (as the kernel recorded it)
  /// is listed, or whose gid is in `allowedGids`, are accepted; any other is closed at
  /// once and counted (ListenerCounters::peersRefused). Both empty: every peer.
  std::vector<uid_t> allowedUids = {};
  /// The gids admitted, as above.
  std::vector<gid_t> allowedGids = {};
};

/// What a listener turned away, counted since it was made.
struct ListenerCounters {
  /// Unix peers not admitted by ListenOptions::allowedUids or allowedGids.
  std::uint64_t peersRefused = 0;
  /// TLS handshakes that failed (a refused certificate, garbage, plaintext, an alert).
  std::uint64_t handshakesFailed = 0;
  /// TLS handshakes not finished within TlsOptions::handshakeTimeout.
  std::uint64_t handshakesTimedOut = 0;
};

/// Listens on `address` (see Address; tcp port 0 picks a free port, which getAddress
/// tells). SO_REUSEADDR is set for tcp, so a restarted server can bind its port at once.
/// For `tls+tcp://`, a thread of the listener's own takes every connection through its
/// handshake (at most TlsOptions::handshakeTimeout each, many at once), so `accept` only
/// ever returns connections whose handshake is done, and a peer that stalls holds nothing
/// but its own descriptor.
/// Throws std::invalid_argument naming the address when it is malformed, a liveness
/// setting is out of range or the TLS options lack a certificate or key, and
/// std::system_error naming the address when the system refuses (in use, no permission),
/// the certificate or key cannot be loaded, or TLS is asked of a build without it.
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
  /// Only `listen` can call it: the key is private. Takes both descriptors; with `tls`,
  /// starts the handshake thread (throws std::system_error when it cannot).
  Listener(Key, int descriptor, int wakeDescriptor, Address bound, const ListenOptions& options,
           std::shared_ptr<const detail::TlsContext> tls);

  /// Closes as `close` does. Never throws.
  ~Listener();

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&&) = delete;
  Listener& operator=(Listener&&) = delete;

  /// Waits for the next connection and returns it: connected, blocking, close-on-exec,
  /// TCP_NODELAY and the liveness options on for tcp, its TLS handshake done for tls+tcp,
  /// its peer admitted for a unix listener with allowed uids or gids. Returns null once the listener is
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

  /// What it turned away so far. Any thread.
  [[nodiscard]] ListenerCounters getCounters() const noexcept;

 private:
  /// Whether the peer of accepted unix socket `fd` may be served.
  [[nodiscard]] bool admits(int fd) const noexcept;

  const int descriptor;      ///< the listening socket, non-blocking
  const int wakeDescriptor;  ///< an eventfd made readable by close
  const Address bound;
  const TcpLiveness liveness;
  const std::vector<uid_t> allowedUids;
  const std::vector<gid_t> allowedGids;
  std::atomic<std::uint64_t> peersRefused{0};
  /// For tls+tcp: the thread that accepts and takes connections through their handshakes.
  std::unique_ptr<detail::Handshaker> handshaker;
  std::mutex stateLock;
  std::condition_variable acceptsEnded;
  int accepting = 0;  ///< accept calls between their start and their return; under stateLock
  bool closed = false;
};

}  // namespace quorvex
