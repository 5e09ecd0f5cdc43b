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

/// How `connect` opens a connection.
struct ConnectOptions {
  /// How long connecting may take before it fails with ETIMEDOUT; zero or less: as long
  /// as the system takes. Resolving a host name is not bounded by it.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  /// TCP_NODELAY on a tcp connection, so that small frames go out at once.
  bool noDelay = true;
};

/// Opens a connection to `address` (see Address for the forms): a connected, blocking,
/// close-on-exec stream socket. A host name is resolved and each of its addresses tried
/// in turn within the one timeout. Blocks until connected or failed.
/// Throws std::invalid_argument naming the address when it is malformed, and
/// std::system_error whose message names the address when the system refuses (refused,
/// timed out, no such host, no such socket file).
[[nodiscard]] std::shared_ptr<Socket> connect(std::string_view address, const ConnectOptions& options = {});

class Listener;

/// Listens on `address` (see Address; tcp port 0 picks a free port, which getAddress
/// tells). SO_REUSEADDR is set for tcp, so a restarted server can bind its port at once.
/// Throws std::invalid_argument naming the address when it is malformed, and
/// std::system_error naming the address when the system refuses (in use, no permission).
[[nodiscard]] std::shared_ptr<Listener> listen(std::string_view address);

/// A listening socket. Made by `listen`, shared as std::shared_ptr<Listener>.
///
/// Threads: any number of threads may `accept` at once, and `close` may be called from
/// any thread while others wait in `accept`: they return null at once.
class Listener {
  /// Only `listen` can make one.
  struct Key {
    explicit Key() = default;
  };
  friend std::shared_ptr<Listener> listen(std::string_view address);

 public:
  /// Only `listen` can call it: the key is private. Takes both descriptors.
  Listener(Key, int descriptor, int wakeDescriptor, Address bound) noexcept;

  /// Closes as `close` does. Never throws.
  ~Listener();

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&&) = delete;
  Listener& operator=(Listener&&) = delete;

  /// Waits for the next connection and returns it: connected, blocking, close-on-exec,
  /// TCP_NODELAY on for tcp. Returns null once the listener is closed, also when `close`
  /// is called while this waits. Throws std::system_error naming the address when the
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
  std::mutex stateLock;
  std::condition_variable acceptsEnded;
  int accepting = 0;  ///< accept calls between their start and their return; under stateLock
  bool closed = false;
};

}  // namespace quorvex
