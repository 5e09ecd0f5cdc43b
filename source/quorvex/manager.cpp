// Manager: the registry and the watcher's lifecycle.
#include "quorvex/manager.hpp"

namespace quorvex {

Manager::Manager(std::shared_ptr<Socket> endpoint, std::uint32_t frameLengthLimit)
    : Manager(std::move(endpoint), {}, frameLengthLimit) {}

Manager::Manager(std::shared_ptr<Socket> endpoint, const std::vector<std::shared_ptr<Queue>>& initialQueues,
                 std::uint32_t frameLengthLimit)
    : socket(std::move(endpoint)) {
  for (const auto& queue : initialQueues) {
    addQueue(queue);
  }
  // The registry and its lock exist before the watcher can ask for a queue.
  watcher = std::make_unique<Watcher>(*this, socket, frameLengthLimit);
}

Manager::~Manager() {
  std::scoped_lock guard(shutdownLock);
  if (!isShutDown) {
    watcher->shutdown();
    watcher->join(false);
  }
}

std::shared_ptr<Queue> Manager::getQueue(std::uint64_t tag) {
  std::scoped_lock guard(queuesLock);
  const auto found = queuesByTag.find(tag);
  return found == queuesByTag.end() ? nullptr : *found->second;
}

bool Manager::isValidTag(std::uint64_t tag) { return getQueue(tag) != nullptr; }

std::shared_ptr<Queue> Manager::generateQueue() {
  std::scoped_lock guard(queuesLock);
  std::uint64_t curGuess = lowestFreeTagHint;
  while (isValidTag(curGuess)) {
    ++curGuess;
  }
  auto queue = std::make_shared<Queue>(curGuess, QueuePolicy{0});
  addQueue(queue);
  lowestFreeTagHint = curGuess + 1;
  return queue;
}

std::vector<std::shared_ptr<Queue>> Manager::getQueues() {
  std::scoped_lock guard(queuesLock);
  return {queues.begin(), queues.end()};
}

void Manager::addQueue(const std::shared_ptr<Queue>& queue) {
  std::scoped_lock guard(queuesLock);
  if (isValidTag(queue->getTag())) {
    return;
  }
  queues.push_back(queue);
  queuesByTag.emplace(queue->getTag(), std::prev(queues.end()));
  registryVersion.fetch_add(1, std::memory_order_release);
}

void Manager::removeQueue(const std::shared_ptr<Queue>& queue) {
  std::scoped_lock guard(queuesLock);
  if (!isValidTag(queue->getTag())) {
    return;
  }
  const auto found = queuesByTag.find(queue->getTag());
  if (*found->second != queue) {
    return;  // another object carries this tag; queues compare by identity
  }
  queues.erase(found->second);
  queuesByTag.erase(found);
  registryVersion.fetch_add(1, std::memory_order_release);
  if (queue->getTag() < lowestFreeTagHint) {
    lowestFreeTagHint = queue->getTag();
  }
}

void Manager::shutdown() {
  std::scoped_lock guard(shutdownLock);
  if (isShutDown) {
    return;
  }
  isShutDown = true;
  watcher->shutdown();
  watcher->join(true);
}

}  // namespace quorvex
