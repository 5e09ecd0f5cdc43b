// Test helpers: the CPU time a thread has used, for checks that a wait does not burn a core;
// and the threads there are of a name.
#pragma once

#include <time.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvex::testing {

// Seconds of CPU time the calling thread has used so far.
inline double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The name of one of this process's threads (an entry of /proc/self/task), as
// Thread::nameCurrent gave it.
inline std::string threadNameOf(const std::filesystem::directory_entry& task) {
  std::string name;
  std::getline(std::ifstream(task.path() / "comm"), name);
  return name;
}

// Seconds of CPU time used so far by this process's threads with any of `names`, such as
// a manager's receiving thread.
inline double namedThreadsCpuSeconds(std::initializer_list<std::string_view> names) {
  double seconds = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string name = threadNameOf(task);
    bool wanted = false;
    for (std::string_view candidate : names) {
      wanted = wanted || name == candidate;
    }
    if (!wanted) {
      continue;
    }
    // The kernel's clock of one thread of this process, by its id: what
    // pthread_getcpuclockid gives for a thread one has a handle to.
    const long id = std::stol(task.path().filename().string());
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned long>(id) << 3U) | 6U);
    timespec used{};
    if (::clock_gettime(clock, &used) == 0) {
      seconds += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
  }
  return seconds;
}

// Seconds of CPU time used so far by the threads that receive for managers: their own
// receiving threads (and the threads that decrypt ahead of them) and receive services'.
inline double receivingCpuSeconds() {
  return namedThreadsCpuSeconds({"quorvex-watcher", "quorvex-decrypt", "quorvex-service"});
}

// How many of this process's threads are named `name`.
inline int threadsNamed(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    count += threadNameOf(task) == name ? 1 : 0;
  }
  return count;
}

}  // namespace quorvex::testing
