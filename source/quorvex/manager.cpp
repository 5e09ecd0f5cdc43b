// Manager: the registry and the watcher's lifecycle.
#include "quorvex/manager.hpp"

#include <stdexcept>
#include <string>

#include "quorvex/detail/receiving/connectionreader.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/detail/receiving/payloadbudget.hpp"
#include "quorvex/receiveservice.hpp"
#include "quorvex/detail/receiving/receiving.hpp"
#include "quorvex/watcher.hpp"

namespace quorvex {
namespace {

std::atomic<std::uint64_t> lastConnectionId{0};

void requireQueue(const std::shared_ptr<Queue>& queue) {
  if (!queue) {
    throw std::invalid_argument("a null queue cannot be registered or removed");
  }
}

}  // namespace

Manager::Manager(std::shared_ptr<Socket> endpoint, const ManagerOptions& options)
    : connectionId(lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1),
      socket(std::move(endpoint)),
      budget(options.payloadBudget == noPayloadBudget ? nullptr
                                                      : std::make_shared<detail::PayloadBudget>(options.payloadBudget)),
      budgetPolicy(options.budgetPolicy),
      slicesPayloads(options.sliceReceivedPayloads),
      service(options.service) {
  if (!socket) {
    throw std::invalid_argument("a Manager needs a socket, not null");
  }
  if (options.frameLengthLimit < tagSize) {
    throw std::invalid_argument("frame length limit " + std::to_string(options.frameLengthLimit) +
                                " is below 8, the size of a tag");
  }
  if (slicesPayloads && budget) {
    throw std::invalid_argument(
        "sliced payloads cannot be combined with a payload budget: a slice holds its whole "
        "receive buffer, which the budget does not count");
  }
  for (const auto& queue : options.initialQueues) {
    requireQueue(queue);
  }
  if (!service) {
    ownReader = std::make_shared<detail::ConnectionReader>(*this, socket, options.frameLengthLimit);
  }
  try {
    for (const auto& queue : options.initialQueues) {
      addQueue(queue);
    }
    // The registry and its lock exist before the receiving can ask for a queue.
    if (service) {
      receiving = service->attach(*this, socket, options.frameLengthLimit);
    } else {
      receiving = std::make_shared<Watcher>(*this, ownReader);
    }
  } catch (...) {
    leaveEveryQueue();  // the queues registered so far no longer count against this budget
    throw;
  }
}

Manager::~Manager() {
  std::scoped_lock guard(shutdownLock);
  if (!isShutDown) {
    receiving->shutdown();
    (void)receiving->join(false);
    leaveEveryQueue();
  }
}

std::shared_ptr<Queue> Manager::getQueue(std::uint64_t tag) {
  std::scoped_lock guard(queuesLock);
  const auto found = queuesByTag.find(tag);
  return found == queuesByTag.end() ? nullptr : *found->second;
}

bool Manager::isValidTag(std::uint64_t tag) { return getQueue(tag) != nullptr; }

namespace {

std::shared_ptr<Queue> makeQueue(std::uint64_t tag, std::optional<std::uint64_t> lengthCap) {
  if (!lengthCap) {
    return std::make_shared<Queue>(tag, QueuePolicy{0});
  }
  auto queue = std::make_shared<Queue>(tag, QueuePolicy::LENGTH_CAP);
  queue->setLengthCap(*lengthCap);  // no one else can see it yet: no lock is held with it
  return queue;
}

}  // namespace

std::shared_ptr<Queue> Manager::generateQueue() { return generateQueueWith(std::nullopt); }

std::shared_ptr<Queue> Manager::generateQueue(std::uint64_t lengthCap) { return generateQueueWith(lengthCap); }

std::shared_ptr<Queue> Manager::generateQueueWith(std::optional<std::uint64_t> lengthCap) {
  std::scoped_lock membership(membershipLock);
  std::shared_ptr<Queue> queue;
  {
    std::scoped_lock guard(queuesLock);
    std::uint64_t curGuess = lowestFreeTagHint;
    while (isValidTag(curGuess)) {
      ++curGuess;
    }
    queue = makeQueue(curGuess, lengthCap);
    registerQueue(queue);
    lowestFreeTagHint = curGuess + 1;
  }
  // After the registry lock, which is never held with a queue's lock. A new queue counts
  // against no budget yet.
  if (budget) {
    (void)queue->attachBudget(budget);
  }
  joinQueue(queue);
  return queue;
}

void Manager::joinQueue(const std::shared_ptr<Queue>& queue) {
  if (!service) {
    queue->attachFeed(ownReader, stopSource.get_token());
  }
}

void Manager::leaveQueue(const std::shared_ptr<Queue>& queue) noexcept {
  if (budget) {
    queue->detachBudget(*budget);  // its items no longer wait in this manager's queues
  }
  if (!service) {
    queue->detachFeed(*ownReader);
  }
}

void Manager::leaveEveryQueue() noexcept {
  // Every change of the registry holds membershipLock, so the list can be walked without
  // the registry lock (which must not be held with a queue's) and without a copy.
  std::scoped_lock membership(membershipLock);
  for (const auto& queue : queues) {
    leaveQueue(queue);
  }
}

std::vector<std::shared_ptr<Queue>> Manager::getQueues() {
  std::scoped_lock guard(queuesLock);
  return {queues.begin(), queues.end()};
}

bool Manager::registerQueue(const std::shared_ptr<Queue>& queue) {
  std::scoped_lock guard(queuesLock);
  if (isValidTag(queue->getTag())) {
    return false;
  }
  queues.push_back(queue);
  queuesByTag.emplace(queue->getTag(), std::prev(queues.end()));
  registryVersion.fetch_add(1, std::memory_order_release);
  return true;
}

void Manager::addQueue(const std::shared_ptr<Queue>& queue) {
  requireQueue(queue);
  // Serialises the queue's budget with its registration; the registry lock is never held
  // with a queue's lock, this one may be.
  std::scoped_lock membership(membershipLock);
  bool charged = false;
  if (budget) {
    // A payload is released against the budget it was charged to, so a queue counts
    // against one manager's budget at most.
    const Queue::BudgetAttached attached = queue->attachBudget(budget);
    if (attached == Queue::BudgetAttached::refused) {
      throw std::invalid_argument("queue " + std::to_string(queue->getTag()) +
                                  " counts against another manager's payload budget already; a queue can count "
                                  "against one budget at a time");
    }
    charged = attached == Queue::BudgetAttached::now;
  }
  if (!registerQueue(queue)) {
    if (charged) {
      queue->detachBudget(*budget);  // its tag is taken here by another queue
    }
    return;
  }
  joinQueue(queue);
}

void Manager::removeQueue(const std::shared_ptr<Queue>& queue) {
  requireQueue(queue);
  std::scoped_lock membership(membershipLock);
  {
    std::scoped_lock guard(queuesLock);
    const auto found = queuesByTag.find(queue->getTag());
    if (found == queuesByTag.end() || *found->second != queue) {
      return;  // not registered; another object carrying its tag does not count
    }
    queues.erase(found->second);
    queuesByTag.erase(found);
    registryVersion.fetch_add(1, std::memory_order_release);
    if (queue->getTag() < lowestFreeTagHint) {
      lowestFreeTagHint = queue->getTag();
    }
  }
  leaveQueue(queue);
}

ManagerCounters Manager::getCounters() const noexcept { return receiving->getCounters(); }

std::optional<Ending> Manager::getEnding() const {
  std::scoped_lock guard(endingLock);
  return ending;
}

Ending Manager::waitForEnding() const {
  std::unique_lock guard(endingLock);
  endingReached.wait(guard, [&] { return ending.has_value(); });
  return *ending;
}

std::optional<Ending> Manager::waitForEndingUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(endingLock);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    endingReached.wait(guard, [&] { return ending.has_value(); });
  } else {
    endingReached.wait_until(guard, deadline, [&] { return ending.has_value(); });
  }
  return ending;
}

void Manager::endReceiving(const Ending& how) noexcept {
  {
    std::scoped_lock guard(endingLock);
    ending = how;
  }
  endingReached.notify_all();
  // Last: a consumer woken by the stop finds the ending recorded.
  stopSource.request_stop();
}

void Manager::shutdown() {
  std::scoped_lock guard(shutdownLock);
  if (isShutDown) {
    return;
  }
  isShutDown = true;
  receiving->shutdown();
  try {
    (void)receiving->join(true);
  } catch (...) {
    leaveEveryQueue();
    throw;
  }
  leaveEveryQueue();
}

}  // namespace quorvex
