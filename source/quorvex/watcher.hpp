// Watcher: a Manager's receiving thread, which routes every frame to its tag's queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quorvex/socket.hpp"
#include "quorvex/thread.hpp"

namespace quorvex {

class Manager;
class Queue;

// Created and owned by a Manager; not for direct use. The thread reads frames from the
// socket, decodes each as a tagged message and enqueues its payload (a buffer of its own) in
// the manager's queue for the tag, dropping it when there is none. It ends normally
// after `shutdown`; when a receive fails while it is running it ends with
// QuorvexException("vundle socket error"). Any error that ends it (that one, the
// std::out_of_range of a frame too short for a tag, std::bad_alloc) is kept and
// rethrown by `join`.
class Watcher : public Thread {
 public:
  // Starts the thread at once; it may call manager.getQueue before this returns.
  // Frames announcing more than `frameLengthLimit` bytes end it as a failed connection.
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

 private:
  void run();
  // The manager's queue for `tag`: the one found last time while the registry has not
  // changed since, otherwise a fresh lookup.
  const std::shared_ptr<Queue>& route(std::uint64_t tag);

  Manager& manager;
  const std::shared_ptr<Socket> socket;
  std::atomic<bool> running{false};
  const std::uint32_t frameLengthLimit;

  // The last lookup, used only by the watcher thread.
  std::uint64_t routedTag = 0;
  std::uint64_t routedVersion = 0;
  std::shared_ptr<Queue> routedQueue;
  bool routed = false;
};

}  // namespace quorvex
