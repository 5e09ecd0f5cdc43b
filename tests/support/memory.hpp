// Test helpers: the process's resident memory, for checks that a buffer was not committed.
#pragma once

#include <cstddef>

namespace quorvex::testing {

// Resets the peak resident size that peakResidentBytes reports (Linux clear_refs).
void resetPeakResident();

// The process's peak resident size (VmHWM) in bytes.
std::size_t peakResidentBytes();

// How far the peak resident size has risen above `before` (0 when it reads lower: the
// kernel's counters are approximate, kept per thread and folded in from time to time).
std::size_t peakGrowthSince(std::size_t before);

// The process's current resident size (VmRSS) in bytes.
std::size_t residentBytes();

}  // namespace quorvex::testing
