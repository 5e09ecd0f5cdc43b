// BudgetPolicy: what a Manager does when its payload budget is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorvex {

/// What a Manager does with a payload that its budget has no room for.
enum class BudgetPolicy : std::uint8_t {
  /// Drop it, counted in ManagerCounters::droppedByBudget.
  drop,
  /// Stop reading the socket until consumers have taken items: nothing is lost, and the
  /// peer's sends block through the connection's own flow control.
  pause
};

/// ManagerOptions::payloadBudget for no budget at all.
inline constexpr std::size_t noPayloadBudget = std::numeric_limits<std::size_t>::max();

}  // namespace quorvex
