// The built quorvex executable, run as a process: its exact output, status and failure reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct DriverRun {
  std::string out;
  std::string err;
  int status = -1;
};

std::string drain(int fd) {
  std::string text;
  char chunk[256];
  ssize_t count = 0;
  while ((count = ::read(fd, chunk, sizeof(chunk))) > 0) {
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

// Runs the driver with `args`; its standard output goes to `stdoutPath` when given,
// to a pipe otherwise.
DriverRun runDriver(const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
  int outPipe[2];
  int errPipe[2];
  EXPECT_EQ(::pipe(outPipe), 0);
  EXPECT_EQ(::pipe(errPipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = stdoutPath != nullptr ? ::open(stdoutPath, O_WRONLY) : outPipe[1];
    ::dup2(out, STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(QUORVEX_DRIVER_PATH)};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(QUORVEX_DRIVER_PATH, argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  DriverRun run;
  run.out = drain(outPipe[0]);
  run.err = drain(errPipe[0]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Driver, PrintsTheConfirmationLineWhateverTheArguments) {
  const std::vector<std::vector<std::string>> argumentLists = {{}, {"input.txt"}, {"-x", "--help", "two words"}};
  for (const auto& args : argumentLists) {
    const DriverRun run = runDriver(args);
    EXPECT_EQ(run.out, "All unit tests have been run successfully.\n");
    EXPECT_EQ(run.out.size(), 43U);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

TEST(Driver, WritesExactlyFortyThreeBytesToAFile) {
  char path[] = "/tmp/quorvex-driver-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const DriverRun run = runDriver({}, path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(drain(fd), "All unit tests have been run successfully.\n");
  ::close(fd);
  ::unlink(path);
}

TEST(Driver, AFullDeviceGivesAMessageAndStatusOne) {
  const DriverRun run = runDriver({}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

}  // namespace
