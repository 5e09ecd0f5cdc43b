// QueueItem: one received payload waiting in a Queue.
#pragma once

#include <cstdint>

#include "quorvex/bytebuffer.hpp"

namespace quorvex {

namespace detail {
class QueueEntry;
}

/// Wraps one payload (a message's bytes after its tag) and the connection it came from.
/// Immutable.
class QueueItem {
 public:
  /// Holds `payload` as given (the same storage), not copied. `from` is the
  /// Manager::getConnectionId of the manager that received it; 0 for an item a program
  /// made itself.
  explicit QueueItem(ByteBuffer payload, std::uint64_t from = 0) noexcept : data(std::move(payload)), origin(from) {}

  /// The very buffer the item holds.
  [[nodiscard]] const ByteBuffer& getData() const noexcept { return data; }

  /// The connection id of the manager that received the payload, so that one queue
  /// registered with many managers can tell where each item came from (to answer on the
  /// right connection, say); 0 for an item enqueued by a program.
  [[nodiscard]] std::uint64_t getOrigin() const noexcept { return origin; }

 private:
  friend class detail::QueueEntry;  // a queue's storage, which keeps runs of received frames in items' places

  ByteBuffer data;
  std::uint64_t origin;
};

}  // namespace quorvex
