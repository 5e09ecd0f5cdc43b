// PeerSide: a thread, or fork and waitpid.
#include "peerside.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace bench {
namespace {

// Runs one callable beside the caller, on a thread or in a forked child, and brings its failure
// back to whoever joins. A process-wide flag, read once by each constructor, picks the way; after
// that `thread` and `child` tell join which was taken, so changing the flag leaves a running side
// alone. A thread hands over its exception itself, while a child reports through its exit status.
std::atomic<bool> inChildProcess{false};

}  // namespace

void setPeersInChildProcess(bool inChild) noexcept { inChildProcess.store(inChild); }

bool peersInChildProcess() noexcept { return inChildProcess.load(); }

void execPeer(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"quorvex-peer", "--peer"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    // These pointers lead into `words`, which must stay unchanged until execv.
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  throw std::system_error(errno, std::generic_category(), "exec /proc/self/exe");
}

PeerSide::PeerSide(std::function<void()> side, std::initializer_list<int> closeInChild,
                   std::initializer_list<int> handedToChild) {
  if (!peersInChildProcess()) {
    thread = std::thread([this, run = std::move(side)] {
      try {
        run();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    return;
  }
  std::fflush(nullptr);  // what is buffered is printed once, by this process
  child = ::fork();
  if (child < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (child == 0) {
    for (const int descriptor : closeInChild) {
      ::close(descriptor);
    }
    int status = 0;
    try {
      side();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "peer process: %s\n", error.what());
      status = 1;
    } catch (...) {
      status = 1;
    }
    // _exit does not flush stdio, so output the side buffered would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);  // no destructors or exit handlers of the parent's state
  }
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) {
    throw std::system_error(errno, std::generic_category(), "open /dev/null");
  }
  // Keeping the number occupied means the owner's later close cannot hit an unrelated descriptor
  // that reused it.
  for (const int descriptor : handedToChild) {
    ::dup3(nothing, descriptor, O_CLOEXEC);
  }
  ::close(nothing);
}

PeerSide::~PeerSide() {
  if (child > 0) {
    ::kill(child, SIGKILL);
  }
  try {
    join();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a failure of this end is being reported
  }
}

void PeerSide::join() {
  if (thread.joinable()) {
    thread.join();
    if (failure) {
      std::rethrow_exception(std::exchange(failure, nullptr));
    }
    return;
  }
  if (child <= 0) {
    return;
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Forget the child before any throw, so that the destructor cannot signal a process id that may
  // have been reused.
  child = -1;
  if (waited < 0) {
    throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // This is the raw wait status: exit code 1 prints as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the peer process failed (status " + std::to_string(status) + ")");
  }
}

}  // namespace bench
