// Test helpers: fork and exec with pipes.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorvex::testing {
namespace {

// Reads until end of file, which comes only once every copy of the pipe's write end is closed.
// Callers therefore close their own copy before draining, or this would never return. An
// interrupted read is retried.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t count = 0;
  while ((count = ::read(fd, chunk, sizeof(chunk))) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) {
      text.append(chunk, static_cast<std::size_t>(count));
    }
  }
  return text;
}

// Close-on-exec keeps the pipe ends out of the executed program. The copies that dup2 puts on
// standard output and error do not carry the flag, so those survive the exec.
void makePipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
}

// Forks and execs `path`; the child's standard output and error go to the given descriptors.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, int outFd, int errFd) {
  // The array is built before the fork, so the child has nothing to allocate. It borrows the
  // characters of `path` and `args`, and execv needs the null pointer at its end.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  // The child never returns from this block: if execv fails, it leaves with status 127 through
  // _exit, which skips the exit handlers and stdio buffers copied from the parent.
  if (child == 0) {
    ::dup2(outFd, STDOUT_FILENO);
    // A negative errFd leaves standard error shared with the parent.
    if (errFd >= 0) {
      ::dup2(errFd, STDERR_FILENO);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return child;
}

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args, const char* stdoutPath) {
  int outPipe[2];
  int errPipe[2];
  makePipe(outPipe);
  makePipe(errPipe);
  const int outFd = stdoutPath != nullptr ? ::open(stdoutPath, O_WRONLY | O_CLOEXEC) : outPipe[1];
  const pid_t child = spawn(path, args, outFd, errPipe[1]);
  if (stdoutPath != nullptr) {
    ::close(outFd);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProcessResult result;
  // With `stdoutPath` nothing holds this pipe's write end any more, so the read ends at once and
  // `out` stays empty.
  result.out = drain(outPipe[0]);
  result.err = drain(errPipe[0]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  // Reaped only after draining: a child blocked on a full pipe would never exit.
  result.status = waitFor(child);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args) {
  int outPipe[2];
  makePipe(outPipe);
  child = spawn(path, args, outPipe[1], -1);
  ::close(outPipe[1]);
  outFd = outPipe[0];
}

// A child that wait() has already reaped is skipped, since `child` is then -1. Otherwise it is
// killed first, so that the waitFor that reaps it cannot block for long.
BackgroundProcess::~BackgroundProcess() {
  if (child > 0) {
    ::kill(child, SIGKILL);
    waitFor(child);
  }
  if (outFd >= 0) {
    ::close(outFd);
  }
}

// One read may bring several lines or part of one, so the surplus stays in `pending` for the next
// call. After reading "ab\ncd" this returns "ab" and keeps "cd".
std::string BackgroundProcess::readLine() {
  for (;;) {
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    char chunk[256];
    const ssize_t count = ::read(outFd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      // At end of stream a last line without a line feed is returned once; later calls find
      // `pending` empty.
      return std::exchange(pending, std::string());
    }
    pending.append(chunk, static_cast<std::size_t>(count));
  }
}

int BackgroundProcess::wait(std::string* rest) {
  // Bytes that readLine read ahead come before what is still in the pipe. Draining before waitFor
  // also lets a child with much output left finish.
  std::string tail = pending + drain(outFd);
  pending.clear();
  if (rest != nullptr) {
    *rest = tail;
  }
  const int status = waitFor(child);
  // Keeps the destructor from signalling a process id that the system may have given to another
  // process.
  child = -1;
  return status;
}

}  // namespace quorvex::testing
