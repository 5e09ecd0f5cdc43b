// QueueRegistry: the list, its index by tag and the probe for a free tag.
#include "quorvex/receiving/queueregistry.hpp"

namespace quorvex::detail {

std::shared_ptr<Queue> QueueRegistry::find(std::uint64_t tag) const {
  std::scoped_lock guard(lock);
  const auto found = byTag.find(tag);
  return found == byTag.end() ? nullptr : *found->second;
}

std::vector<std::shared_ptr<Queue>> QueueRegistry::snapshot() const {
  std::scoped_lock guard(lock);
  return {queues.begin(), queues.end()};
}

bool QueueRegistry::add(const Change& /*held*/, const std::shared_ptr<Queue>& queue) {
  const std::uint64_t tag = queue->getTag();
  if (has(tag)) {
    return false;
  }
  queues.push_back(queue);
  try {
    byTag.emplace(tag, std::prev(queues.end()));
  } catch (...) {
    queues.pop_back();
    throw;
  }
  changes.fetch_add(1, std::memory_order_release);
  if (tag == lowestFreeTagHint) {
    ++lowestFreeTagHint;
  }
  return true;
}

bool QueueRegistry::remove(const Change& /*held*/, const std::shared_ptr<Queue>& queue) {
  const auto found = byTag.find(queue->getTag());
  if (found == byTag.end() || *found->second != queue) {
    return false;  // not registered; another object carrying its tag does not count
  }
  queues.erase(found->second);
  byTag.erase(found);
  changes.fetch_add(1, std::memory_order_release);
  if (queue->getTag() < lowestFreeTagHint) {
    lowestFreeTagHint = queue->getTag();
  }
  return true;
}

std::uint64_t QueueRegistry::freeTag(const Change& /*held*/) {
  while (has(lowestFreeTagHint)) {
    ++lowestFreeTagHint;  // every tag below it is registered
  }
  return lowestFreeTagHint;
}

}  // namespace quorvex::detail
