// ConnectionContext: what the receiving of one connection is given by its manager.
// Internal: not installed; for Manager and whatever receives for it.
#pragma once

#include <chrono>
#include <cstdint>

#include "quorvex/budgetpolicy.hpp"

namespace quorvex {
class Manager;
}  // namespace quorvex

namespace quorvex::detail {

class EndingRecord;
class PayloadBudget;
class QueueRegistry;

// The manager's parts that its receiving uses, each of which outlives the receiving (the
// manager joins it before they go). The manager itself is only named, in the exceptions
// the receiving raises; nothing is called on it.
struct ConnectionContext {
  const Manager& manager;
  QueueRegistry& registry;
  EndingRecord& ending;
  PayloadBudget* budget;  // null without a budget
  BudgetPolicy budgetPolicy;
  bool slicesPayloads;
  std::uint64_t connectionId;
  std::uint32_t frameLengthLimit;
  std::chrono::milliseconds idleTimeout;   // zero: off
  std::chrono::milliseconds frameTimeout;  // zero: off
};

}  // namespace quorvex::detail
