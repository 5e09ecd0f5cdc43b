// ReceiveService: a fixed group of threads that receives for many managers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorvex/ending.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

class Manager;

namespace detail {
struct ConnectionContext;
class Receiving;
struct StartedReceiving;
class ServiceLoop;
}  // namespace detail

/// How a ReceiveService is set up.
struct ReceiveServiceOptions {
  /// The threads that receive for all the service's managers; at least 1.
  std::size_t threads = 1;
};

/// Receives for many managers on a fixed number of threads, instead of a thread per
/// manager: give it to each one in ManagerOptions::service.
///
///   auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 4});
///   Manager manager(socket, {.initialQueues = {queue}, .service = service});
///
/// Each thread waits in epoll for any of its connections to have bytes and reads them
/// without waiting, into a staging buffer of the thread's own, so an idle connection
/// holds neither a thread nor a staging buffer: only the part of a frame that has not
/// all arrived. A new manager goes to the thread with the fewest connections and stays
/// there. Every manager routes, drops, counts, pauses and ends exactly as with a thread
/// of its own; a paused connection leaves its thread's epoll set, the others go on.
///
/// Fairness: a connection reads at most 256 KiB per turn, then the other ready
/// connections of its thread have theirs (level-triggered epoll reports it again after
/// them); a large frame is read into its own buffer across as many turns as it needs.
///
/// Threads: managers may be made and shut down on any threads at once. The service's
/// threads run the queues' wake-ups and stop callbacks of the endings; those must not
/// shut down or destroy a manager of the service (as on a manager's own thread).
///
/// Lifetime: each manager keeps the service alive; the service's threads stop and are
/// joined when the last reference goes.
class ReceiveService {
 public:
  /// Starts `options.threads` threads. Throws std::invalid_argument for no threads and
  /// std::system_error when the system refuses a thread or an epoll set.
  explicit ReceiveService(const ReceiveServiceOptions& options = {});

  /// Stops and joins the threads. Never throws.
  ~ReceiveService();

  ReceiveService(const ReceiveService&) = delete;
  ReceiveService& operator=(const ReceiveService&) = delete;
  ReceiveService(ReceiveService&&) = delete;
  ReceiveService& operator=(ReceiveService&&) = delete;

  /// The number of threads.
  [[nodiscard]] std::size_t getThreadCount() const noexcept { return loops.size(); }

  /// The managers whose connections the threads are watching now (paused ones included,
  /// ended and shut down ones not). Any thread.
  [[nodiscard]] std::size_t getConnectionCount() const noexcept;
  /// How many connections served by this service have ended as `kind` so far (shutdowns
  /// included): how many peers a server dropped for silence, say. Any thread.
  [[nodiscard]] std::uint64_t getEndingCount(EndingKind kind) const noexcept;

 private:
  friend class Manager;
  // Starts receiving for a manager's connection on the least busy thread whose epoll set
  // works. Throws std::system_error when epoll refuses the descriptor, or every thread has
  // failed.
  [[nodiscard]] detail::StartedReceiving attach(const detail::ConnectionContext& context,
                                                const std::shared_ptr<Socket>& socket);

  std::vector<std::unique_ptr<detail::ServiceLoop>> loops;
};

}  // namespace quorvex
