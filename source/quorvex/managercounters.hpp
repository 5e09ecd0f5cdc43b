// ManagerCounters: what a Manager has received and dropped.
#pragma once

#include <cstdint>

namespace quorvex {

/// What a Manager has received and dropped, one consistent snapshot. Monotonic.
struct ManagerCounters {
  std::uint64_t framesReceived = 0;     ///< frames received whole (routed, delivered or dropped)
  std::uint64_t bytesReceived = 0;      ///< their bytes on the wire, headers included
  std::uint64_t droppedUnknownTag = 0;  ///< frames for a tag with no queue
  std::uint64_t droppedByCap = 0;       ///< frames dropped by a full capped queue
  std::uint64_t droppedByBudget = 0;    ///< frames dropped for want of budget (BudgetPolicy::drop)
};

}  // namespace quorvex
