// PeerSide: the far end of a measurement, on a thread of this process or in a child process.
#pragma once

#include <sys/types.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Where every PeerSide made from now on runs: on a thread of this process (false, the
// default) or in a child process of its own (true), as when two programs talk.
void setPeersInChildProcess(bool inChild) noexcept;
[[nodiscard]] bool peersInChildProcess() noexcept;

// Runs `side` (the sender of a measurement, or the end that answers its requests) from
// construction until join. In a child process, `side` runs in a copy of this process made
// by fork, which first closes the descriptors in `closeInChild` (this end's own, so that
// the child sees the connection end with this process) and then exits: 0 when `side`
// returned, 1 after printing what it threw. This process then lets go of the descriptors
// in `handedToChild` (the child's end), so that it too sees the connection end with the
// child; each is replaced by /dev/null rather than closed, because a Socket still owns it.
// Everything `side` needs must be made before the PeerSide or by `side` itself;
// libraries with threads of their own (ZeroMQ) must open their end inside `side`, and
// those that cannot run after fork (nng) must exec a program of their own there.
// Replaces this process (a PeerSide's child) with a fresh run of this program given
// `--peer` and `arguments`, which main hands to runPeerCommand. Throws only when exec fails.
[[noreturn]] void execPeer(const std::vector<std::string>& arguments);

class PeerSide {
 public:
  explicit PeerSide(std::function<void()> side, std::initializer_list<int> closeInChild = {},
                    std::initializer_list<int> handedToChild = {});
  // Waits for the side as join does, but a child still running is killed first, and a
  // failure is not reported: for a measurement that failed on this end.
  ~PeerSide();

  PeerSide(const PeerSide&) = delete;
  PeerSide& operator=(const PeerSide&) = delete;
  PeerSide(PeerSide&&) = delete;
  PeerSide& operator=(PeerSide&&) = delete;

  // Waits until the side has finished; throws what it threw (on a thread) or
  // std::runtime_error when the child failed.
  void join();

 private:
  std::thread thread;
  std::exception_ptr failure;
  pid_t child = -1;
};

}  // namespace bench
