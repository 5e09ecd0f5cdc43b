// Test helpers: resident size from /proc/self/status.
#include "support/memory.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace quorvex::testing {
namespace {

// Reads word by word, and skipping the rest of every line that does not match means only a line's
// first word is tried as a key. A line "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
std::size_t statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == name + ":") {
      std::size_t kibibytes = 0;
      status >> kibibytes;
      return kibibytes * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  throw std::runtime_error("no " + name + " in /proc/self/status");
}

}  // namespace

// The write reaches the kernel when the stream is destroyed on return.
void resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::size_t peakResidentBytes() { return statusField("VmHWM"); }

std::size_t peakGrowthSince(std::size_t before) {
  const std::size_t peak = peakResidentBytes();
  // The sizes are unsigned, so a plain subtraction would wrap to a huge value when the peak reads
  // lower.
  return peak > before ? peak - before : 0;
}

std::size_t residentBytes() { return statusField("VmRSS"); }

}  // namespace quorvex::testing
