// The built quorvex executable, run as a process: its exact output, status and failure reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using quorvex::testing::runProcess;

// Runs the built driver as a child process and checks its standard output, standard error and exit
// status. The tests share this expected line and vary the arguments, then redirect the output to a
// file and to a device that cannot take it.
const std::string confirmation = "All unit tests have been run successfully.\n";

TEST(Driver, PrintsTheConfirmationLineWhateverTheArguments) {
  const std::vector<std::vector<std::string>> argumentLists = {{}, {"input.txt"}, {"-x", "--help", "two words"}};
  for (const auto& args : argumentLists) {
    const auto run = runProcess(QUORVEX_DRIVER_PATH, args);
    EXPECT_EQ(run.out, confirmation);
    // The sentence is 42 characters and the newline makes 43.
    EXPECT_EQ(run.out.size(), 43U);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

TEST(Driver, WritesExactlyFortyThreeBytesToAFile) {
  char path[] = "/tmp/quorvex-driver-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto run = runProcess(QUORVEX_DRIVER_PATH, {}, path);
  EXPECT_EQ(run.status, 0);
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  EXPECT_EQ(written.str(), confirmation);
  ::unlink(path);
}

TEST(Driver, AFullDeviceGivesAMessageAndStatusOne) {
  // Writes to /dev/full fail with ENOSPC, so the driver must notice lost output and not exit with
  // 0.
  const auto run = runProcess(QUORVEX_DRIVER_PATH, {}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

}  // namespace
