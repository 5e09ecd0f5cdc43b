// The soak programs' count of the process's threads, from /proc.
#pragma once

#include <dirent.h>

namespace quorvex::soak {

// The threads of this process now (main thread included).
inline int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      count += entry->d_name[0] != '.';
    }
    ::closedir(tasks);
  }
  return count;
}

}  // namespace quorvex::soak
