// Receiving: what a Manager asks of whatever reads its connection.
// Internal: not installed; for Manager, the Watcher and the receive service.
#pragma once

#include <exception>
#include <memory>

#include "quorvex/detail/queueing/feed.hpp"
#include "quorvex/managercounters.hpp"

namespace quorvex::detail {

// The receiving of one manager's connection: a thread of its own (Watcher) or a place on a
// receive service's threads. Either one runs a ConnectionEngine, and ends by recording the
// ending (EndingRecord::end) as its last act on the manager.
class Receiving {
 public:
  Receiving() = default;
  virtual ~Receiving() = default;
  Receiving(const Receiving&) = delete;
  Receiving& operator=(const Receiving&) = delete;

  // Stops reading and closes the socket; once this returns no frame is read any more.
  // Does not wait for the ending to be recorded. Any thread but the receiving one.
  virtual void shutdown() noexcept = 0;

  // Waits until the ending is recorded; rethrows (or returns) the error that ended the
  // receiving, null when shutdown ended it.
  virtual std::exception_ptr join(bool rethrow) = 0;

  // The counters as last published. Any thread.
  [[nodiscard]] virtual ManagerCounters getCounters() const noexcept = 0;
};

// A receiving as it starts, and the feed that its manager's queues wait on (the same
// object, seen as what consumers may ask of it).
struct StartedReceiving {
  std::shared_ptr<Receiving> receiving;
  std::shared_ptr<Feed> feed;
};

}  // namespace quorvex::detail
