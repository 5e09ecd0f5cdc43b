// Deadlines: a timeout of any length turned into a steady-clock time point without overflow.
#pragma once

#include <chrono>

namespace quorvex {

/// The steady-clock time `timeout` from now, saturating at the clock's end instead of
/// overflowing (so hours::max() means "no deadline"); now for a timeout of zero or less.
template <class Rep, class Period>
[[nodiscard]] std::chrono::steady_clock::time_point deadlineAfter(std::chrono::duration<Rep, Period> timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (!(timeout > timeout.zero())) {
    return now;
  }
  /// Compared in floating point, which neither unit's range can overflow.
  using Wide = std::chrono::duration<long double>;
  if (std::chrono::duration_cast<Wide>(timeout) >= std::chrono::duration_cast<Wide>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::ceil<Clock::duration>(timeout);
}

}  // namespace quorvex
