// Test helpers: the CPU time a thread has used, for checks that a wait does not burn a core.
#pragma once

#include <time.h>

namespace quorvex::testing {

// Seconds of CPU time the calling thread has used so far.
inline double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace quorvex::testing
