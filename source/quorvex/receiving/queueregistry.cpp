// QueueRegistry: the list, its index by tag and the probe for a free tag.
#include "quorvex/receiving/queueregistry.hpp"

namespace quorvex::detail {

std::shared_ptr<Queue> QueueRegistry::find(std::uint64_t tag) const {
  std::scoped_lock guard(lock);
  const auto found = byTag.find(tag);
  return found == byTag.end() ? nullptr : *found->second;
}

void QueueRegistry::insert(const std::shared_ptr<Queue>& queue) {
  queues.push_back(queue);
  try {
    byTag.emplace(queue->getTag(), std::prev(queues.end()));
  } catch (...) {
    queues.pop_back();
    throw;
  }
  changes.fetch_add(1, std::memory_order_release);
}

bool QueueRegistry::add(const std::shared_ptr<Queue>& queue) {
  std::scoped_lock guard(lock);
  if (has(queue->getTag())) {
    return false;
  }
  insert(queue);
  return true;
}

bool QueueRegistry::remove(const std::shared_ptr<Queue>& queue) {
  std::scoped_lock guard(lock);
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

std::shared_ptr<Queue> QueueRegistry::generate(const std::function<std::shared_ptr<Queue>(std::uint64_t)>& make) {
  std::scoped_lock guard(lock);
  std::uint64_t tag = lowestFreeTagHint;
  while (has(tag)) {
    ++tag;
  }
  std::shared_ptr<Queue> queue = make(tag);  // no one else can see it yet
  insert(queue);
  lowestFreeTagHint = tag + 1;
  return queue;
}

std::vector<std::shared_ptr<Queue>> QueueRegistry::snapshot() const {
  std::scoped_lock guard(lock);
  return {queues.begin(), queues.end()};
}

}  // namespace quorvex::detail
