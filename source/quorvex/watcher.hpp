// Watcher: a Manager's receiving thread, which routes every frame to its tag's queue.
// Internal: not part of the public API, and not included by quorvex/package.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "quorvex/ending.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/socket.hpp"
#include "quorvex/thread.hpp"

namespace quorvex {

class Queue;

// Created and owned by a Manager; not for direct use. The thread reads frames from the
// socket, decodes each as a tagged message and enqueues its payload (a buffer of its own) in
// the manager's queue for the tag, dropping it when there is none. It ends normally
// after `shutdown`; when a receive fails while it is running it ends with
// QuorvexException("vundle socket error"). Any error that ends it (that one, the
// FrameTooShortError of a frame too short for a tag, std::bad_alloc) is kept and
// rethrown by `join`. Whatever ends it, its last act is Manager::endReceiving.
class Watcher {
 public:
  // Starts the thread at once; it may call manager.getQueue before this returns.
  // Frames announcing more than `frameLengthLimit` bytes end it as frameTooLong.
  // Throws std::system_error when the thread cannot start.
  Watcher(Manager& manager, std::shared_ptr<Socket> endpoint, std::uint32_t frameLengthLimit);

  // Stops and joins the thread if that has not been done, discarding its error.
  ~Watcher();

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  Watcher(Watcher&&) = delete;
  Watcher& operator=(Watcher&&) = delete;

  // Clears `running` and closes the socket, which ends a receive the thread is
  // waiting in. Does not wait for the thread. Any thread; never throws.
  void shutdown() noexcept;

  // The counters as last published: one consistent snapshot. Any thread.
  [[nodiscard]] ManagerCounters getCounters() const noexcept;

  // Waits for the thread to end; rethrows or returns its error as Thread::join does.
  std::exception_ptr join(bool rethrow = true) { return thread.join(rethrow); }

 private:
  void run();
  // Reads and routes frames until the reader stops; returns how the stream ended.
  Ending receiveFrames();
  // Makes `counts` readable by getCounters.
  void publishCounts() noexcept;

  Manager& manager;
  const std::shared_ptr<Socket> socket;
  std::atomic<bool> running{false};
  const std::uint32_t frameLengthLimit;

  // What the thread has received and dropped; its own, written as it goes.
  ManagerCounters counts;
  // The same, as last published for other threads, under a sequence lock.
  struct {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> framesReceived{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> droppedUnknownTag{0};
    std::atomic<std::uint64_t> droppedByCap{0};
    std::atomic<std::uint64_t> droppedByBudget{0};
  } published;

  // Last member: destroyed first, so the thread is joined before anything it uses goes.
  Thread thread;
};

}  // namespace quorvex
