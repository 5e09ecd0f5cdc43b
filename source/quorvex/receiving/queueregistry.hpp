// QueueRegistry: one manager's queues by tag.
// Internal: not installed; for Manager and the routing of its frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quorvex/queue.hpp"

namespace quorvex::detail {

// Registration order, for a snapshot, plus an index by tag, so that routing a frame and
// probing a tag cost the same however many queues are registered; and a version that
// changes with every registration and removal, so that the router can keep using the
// queue it found for a tag while nothing has changed, without taking the lock.
//
// Threads: every call from any thread. The lock is never held while a queue's lock is
// taken, nor while anything outside this class runs but `make` in generate.
class QueueRegistry {
 public:
  QueueRegistry() = default;
  QueueRegistry(const QueueRegistry&) = delete;
  QueueRegistry& operator=(const QueueRegistry&) = delete;

  // The queue registered under `tag`, or null.
  [[nodiscard]] std::shared_ptr<Queue> find(std::uint64_t tag) const;
  // Registers `queue` under its tag; false, and nothing changed, when the tag is taken.
  bool add(const std::shared_ptr<Queue>& queue);
  // Unregisters this very queue object; false when it is not registered.
  bool remove(const std::shared_ptr<Queue>& queue);
  // A queue made by `make` for the lowest tag no registered queue carries, registered.
  std::shared_ptr<Queue> generate(const std::function<std::shared_ptr<Queue>(std::uint64_t tag)>& make);
  // The registered queues, oldest registration first.
  [[nodiscard]] std::vector<std::shared_ptr<Queue>> snapshot() const;
  // Calls `visit` for every registered queue, oldest first, without a copy. Only while no
  // other thread changes the registry (the caller makes sure); `visit` must not throw.
  template <class Visit>
  void forEachUnchanging(Visit visit) const noexcept {
    for (const auto& queue : queues) {
      visit(queue);
    }
  }

  // Changes whenever a queue is registered or removed.
  [[nodiscard]] std::uint64_t version() const noexcept { return changes.load(std::memory_order_acquire); }

 private:
  using List = std::list<std::shared_ptr<Queue>>;

  [[nodiscard]] bool has(std::uint64_t tag) const { return byTag.find(tag) != byTag.end(); }
  void insert(const std::shared_ptr<Queue>& queue);

  mutable std::mutex lock;
  List queues;                                              // under lock
  std::unordered_map<std::uint64_t, List::iterator> byTag;  // under lock
  // Every tag below this one is registered; generate starts probing here. Under lock.
  std::uint64_t lowestFreeTagHint = 0;
  std::atomic<std::uint64_t> changes{0};
};

}  // namespace quorvex::detail
