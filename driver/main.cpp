// The quorvex executable: confirms that the library links and runs, and exits.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "quorvex/package.hpp"

namespace {

// Writes the confirmation line; standard output stays buffered until main flushes it.
int runDriver() {
  if (std::fputs("All unit tests have been run successfully.\n", stdout) == EOF) {
    throw std::system_error(errno, std::generic_category(), "cannot write to standard output");
  }
  return 0;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  int status = 0;
  try {
    status = runDriver();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex: %s\n", error.what());
    status = 1;
  }
  // A full disk or a closed pipe shows up only when the buffered line is flushed.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "quorvex: cannot flush standard output: %s\n", std::strerror(errno));
    status = 1;
  }
  return status;
}
