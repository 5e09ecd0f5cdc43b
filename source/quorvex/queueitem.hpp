// QueueItem: one received payload waiting in a Queue.
#pragma once

#include "quorvex/bytebuffer.hpp"

namespace quorvex {

/// Wraps one payload (a message's bytes after its tag). Immutable.
class QueueItem {
 public:
  /// Holds `data` as given (the same storage), not copied.
  explicit QueueItem(ByteBuffer data) noexcept : data(std::move(data)) {}

  /// The very buffer the item holds.
  [[nodiscard]] const ByteBuffer& getData() const noexcept { return data; }

 private:
  ByteBuffer data;
};

}  // namespace quorvex
