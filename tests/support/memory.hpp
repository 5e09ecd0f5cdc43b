// Test helpers: the process's resident memory, for checks that a buffer was not committed.
#pragma once

#include <cstddef>

namespace quorvex::testing {

// Resets the peak resident size that peakResidentBytes reports (Linux clear_refs).
void resetPeakResident();

// The process's peak resident size (VmHWM) in bytes.
std::size_t peakResidentBytes();

// The process's current resident size (VmRSS) in bytes.
std::size_t residentBytes();

}  // namespace quorvex::testing
