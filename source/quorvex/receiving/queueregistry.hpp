// QueueRegistry: one manager's queues by tag.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <cstdint>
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
// Threads: every call from any thread. A change holds the registry's lock for as long as
// its Change lives, so that the manager can attach a queue's budget and feed in the same
// step (taking the queue's lock meanwhile); the router's lookups never hold a queue's lock
// while they take this one, and consumers never take it.
class QueueRegistry {
 public:
  // Proof that the calling thread holds the lock for a change.
  using Change = std::unique_lock<std::mutex>;

  QueueRegistry() = default;
  QueueRegistry(const QueueRegistry&) = delete;
  QueueRegistry& operator=(const QueueRegistry&) = delete;

  // Takes the lock for a change.
  [[nodiscard]] Change change() { return Change(lock); }

  // The queue registered under `tag`, or null.
  [[nodiscard]] std::shared_ptr<Queue> find(std::uint64_t tag) const;
  // The registered queues, oldest registration first.
  [[nodiscard]] std::vector<std::shared_ptr<Queue>> snapshot() const;

  // Registers `queue` under its tag; false, and nothing changed, when the tag is taken.
  bool add(const Change& held, const std::shared_ptr<Queue>& queue);
  // Unregisters this very queue object; false when it is not registered.
  bool remove(const Change& held, const std::shared_ptr<Queue>& queue);
  // The lowest tag no registered queue carries; add a queue under it to take it.
  [[nodiscard]] std::uint64_t freeTag(const Change& held);
  // Calls `visit` for every registered queue, oldest first, without a copy.
  template <class Visit>
  void forEach(const Change& /*held*/, Visit visit) const {
    for (const auto& queue : queues) {
      visit(queue);
    }
  }

  // Changes whenever a queue is registered or removed.
  [[nodiscard]] std::uint64_t version() const noexcept { return changes.load(std::memory_order_acquire); }

 private:
  using List = std::list<std::shared_ptr<Queue>>;

  [[nodiscard]] bool has(std::uint64_t tag) const { return byTag.find(tag) != byTag.end(); }

  mutable std::mutex lock;
  List queues;                                              // under lock
  std::unordered_map<std::uint64_t, List::iterator> byTag;  // under lock
  // Every tag below this one is registered; freeTag starts probing here. Under lock.
  std::uint64_t lowestFreeTagHint = 0;
  std::atomic<std::uint64_t> changes{0};
};

}  // namespace quorvex::detail
