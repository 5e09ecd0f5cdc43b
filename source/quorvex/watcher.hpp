// Watcher: a Manager's receiving thread, which routes every frame to its tag's queue.
// Internal: not part of the public API, and not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "quorvex/detail/system/thread.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/receiving/connectionreader.hpp"
#include "quorvex/receiving/receiving.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

// Created and owned by a Manager without a receive service; not for direct use. The thread
// reads frames from the socket and routes each through a FrameRouter, in turns with the
// consumers that wait on the socket (see ConnectionReader). It ends normally
// after `shutdown`; when a receive fails while it is running it ends with
// QuorvexException("vundle socket error"). Any error that ends it (that one, the
// FrameTooShortError of a frame too short for a tag, std::bad_alloc) is kept and
// rethrown by `join`. Whatever ends it, its last act is recording the ending.
class Watcher final : public detail::Receiving {
 public:
  // Starts the thread at once, reading through `reader`; it may look queues up
  // before this returns. Throws std::system_error when the thread cannot start.
  explicit Watcher(std::shared_ptr<detail::ConnectionReader> reader);

  // Stops and joins the thread if that has not been done, discarding its error.
  ~Watcher() override;

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  Watcher(Watcher&&) = delete;
  Watcher& operator=(Watcher&&) = delete;

  // Clears `running` and closes the socket, which ends a receive the thread is
  // waiting in. Does not wait for the thread. Any thread; never throws.
  void shutdown() noexcept override;

  // The counters as last published: one consistent snapshot. Any thread.
  [[nodiscard]] ManagerCounters getCounters() const noexcept override { return reader->getCounters(); }

  // Waits for the thread to end; rethrows or returns its error as Thread::join does.
  std::exception_ptr join(bool rethrow) override { return thread.join(rethrow); }

 private:
  void run();

  const std::shared_ptr<detail::ConnectionReader> reader;
  std::atomic<bool> running{false};

  // Last member: destroyed first, so the thread is joined before anything it uses goes.
  Thread thread;
};

}  // namespace quorvex
