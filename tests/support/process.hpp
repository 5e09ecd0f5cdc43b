// Test helpers: running the project's executables as real processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvex::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the process did not exit normally
};

// Runs `path` with `args` to its end. Standard output goes to `stdoutPath` when given
// (opened for writing), to a pipe that is returned otherwise.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const char* stdoutPath = nullptr);

// A process that runs while the test talks to it; killed by the destructor if still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of its standard output, without the line feed; empty at its end.
  std::string readLine();

  // The child's process id.
  [[nodiscard]] pid_t getPid() const noexcept { return child; }

  // Waits for its end; returns what `ProcessResult::status` would hold, with the rest
  // of its standard output appended to `rest` when given.
  int wait(std::string* rest = nullptr);

 private:
  pid_t child = -1;
  int outFd = -1;
  std::string pending;
};

}  // namespace quorvex::testing
