// Manager: registration, the receiving's lifecycle, and the ending as users read it.
#include "quorvex/manager.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/receiveservice.hpp"
#include "quorvex/receiving/connectioncontext.hpp"
#include "quorvex/receiving/connectionreader.hpp"
#include "quorvex/receiving/endingrecord.hpp"
#include "quorvex/receiving/queueregistry.hpp"
#include "quorvex/receiving/receiving.hpp"
#include "quorvex/receiving/receivingthread.hpp"
#include "quorvex/watcher.hpp"

namespace quorvex {

namespace detail {

// What a manager keeps beside itself, in one allocation: its registry and its ending.
struct ManagerParts {
  QueueRegistry registry;
  EndingRecord ending;
};

}  // namespace detail

namespace {

std::atomic<std::uint64_t> lastConnectionId{0};

void requireQueue(const std::shared_ptr<Queue>& queue) {
  if (!queue) {
    throw std::invalid_argument("a null queue cannot be registered or removed");
  }
}

std::shared_ptr<Queue> makeQueue(std::uint64_t tag, std::optional<std::uint64_t> lengthCap) {
  if (!lengthCap) {
    return std::make_shared<Queue>(tag, QueuePolicy{0});
  }
  auto queue = std::make_shared<Queue>(tag, QueuePolicy::LENGTH_CAP);
  queue->setLengthCap(*lengthCap);  // no one else can see it yet: no lock is held with it
  return queue;
}

}  // namespace

Manager::Manager(std::shared_ptr<Socket> endpoint, const ManagerOptions& options)
    : connectionId(lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1),
      socket(std::move(endpoint)),
      parts(std::make_unique<detail::ManagerParts>()),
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
  const detail::ConnectionContext context = contextFor(options);
  std::shared_ptr<detail::ConnectionReader> ownReader;
  if (!service) {
    ownReader = std::make_shared<detail::ConnectionReader>(context, socket);
    feed = ownReader;
  }
  try {
    for (const auto& queue : options.initialQueues) {
      addQueue(queue);
    }
    // The registry exists before the receiving can ask for a queue.
    if (service) {
      detail::StartedReceiving started = service->attach(context, socket);
      receiving = std::move(started.receiving);
      // The queues registered already may wait on the connection from now on; until then
      // their consumers slept as without it.
      feed = std::move(started.feed);
      const detail::QueueRegistry::Change change = parts->registry.change();
      parts->registry.forEach(change, [this](const std::shared_ptr<Queue>& queue) { joinQueue(queue); });
    } else {
      receiving = std::make_shared<Watcher>(ownReader);
    }
  } catch (...) {
    if (receiving) {
      // Started, but the manager is not made: nothing may read for it any more.
      receiving->shutdown();
      (void)receiving->join(false);
    }
    leaveEveryQueue();  // the queues registered so far no longer count against this budget
    throw;
  }
}

detail::ConnectionContext Manager::contextFor(const ManagerOptions& options) const noexcept {
  return {.manager = *this,
          .registry = parts->registry,
          .ending = parts->ending,
          .budget = budget.get(),
          .budgetPolicy = budgetPolicy,
          .slicesPayloads = slicesPayloads,
          .connectionId = connectionId,
          .frameLengthLimit = options.frameLengthLimit,
          .idleTimeout = std::max(options.idleTimeout, std::chrono::milliseconds::zero()),
          .frameTimeout = std::max(options.frameTimeout, std::chrono::milliseconds::zero())};
}

namespace {

// Shutting a manager down waits for its receiving to end; on a receiving thread (in a stop
// callback, say) that could be a wait for the very thread that waits.
std::string receivingThreadRefusal(const char* what) {
  return std::string(what) +
         " is called on a receiving thread (a stop callback, or a thread of a manager or receive service), where it "
         "could wait for itself: hand the manager to another thread";
}

void refuseOnReceivingThread(const char* what) {
  if (detail::ReceivingThread::isCurrent()) {
    throw std::logic_error(receivingThreadRefusal(what));
  }
}

}  // namespace

Manager::~Manager() {
  if (detail::ReceivingThread::isCurrent()) {
    // A destructor cannot throw: the program ends here, saying why, rather than wait for
    // the very thread it runs on.
    std::fprintf(stderr, "quorvex: std::logic_error: %s\n", receivingThreadRefusal("a Manager's destructor").c_str());
    std::terminate();
  }
  std::scoped_lock guard(shutdownLock);
  if (!isShutDown) {
    receiving->shutdown();
    (void)receiving->join(false);
    leaveEveryQueue();
  }
}

std::shared_ptr<Queue> Manager::getQueue(std::uint64_t tag) { return parts->registry.find(tag); }

bool Manager::isValidTag(std::uint64_t tag) { return getQueue(tag) != nullptr; }

std::shared_ptr<Queue> Manager::generateQueue() { return generateQueueWith(std::nullopt); }

std::shared_ptr<Queue> Manager::generateQueue(std::uint64_t lengthCap) { return generateQueueWith(lengthCap); }

std::shared_ptr<Queue> Manager::generateQueueWith(std::optional<std::uint64_t> lengthCap) {
  const detail::QueueRegistry::Change change = parts->registry.change();
  std::shared_ptr<Queue> queue = makeQueue(parts->registry.freeTag(change), lengthCap);
  (void)parts->registry.add(change, queue);
  // A new queue counts against no budget yet.
  if (budget) {
    (void)queue->attachBudget(budget);
  }
  joinQueue(queue);
  return queue;
}

void Manager::joinQueue(const std::shared_ptr<Queue>& queue) {
  if (feed) {
    queue->attachFeed(feed, parts->ending.token());
  }
}

void Manager::leaveQueue(const std::shared_ptr<Queue>& queue) noexcept {
  if (budget) {
    queue->detachBudget(*budget);  // its items no longer wait in this manager's queues
  }
  if (feed) {
    queue->detachFeed(*feed);
  }
}

void Manager::leaveEveryQueue() noexcept {
  const detail::QueueRegistry::Change change = parts->registry.change();
  parts->registry.forEach(change, [this](const std::shared_ptr<Queue>& queue) { leaveQueue(queue); });
}

std::vector<std::shared_ptr<Queue>> Manager::getQueues() { return parts->registry.snapshot(); }

void Manager::addQueue(const std::shared_ptr<Queue>& queue) {
  requireQueue(queue);
  // The queue's budget and its registration change in one step.
  const detail::QueueRegistry::Change change = parts->registry.change();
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
  if (!parts->registry.add(change, queue)) {
    if (charged) {
      queue->detachBudget(*budget);  // its tag is taken here by another queue
    }
    return;
  }
  joinQueue(queue);
}

void Manager::removeQueue(const std::shared_ptr<Queue>& queue) {
  requireQueue(queue);
  const detail::QueueRegistry::Change change = parts->registry.change();
  if (parts->registry.remove(change, queue)) {
    leaveQueue(queue);
  }
}

bool Manager::isReceiving() const noexcept { return !parts->ending.hasEnded(); }

std::stop_token Manager::getStopToken() const noexcept { return parts->ending.token(); }

ManagerCounters Manager::getCounters() const noexcept { return receiving->getCounters(); }

std::optional<Ending> Manager::getEnding() const { return parts->ending.get(); }

Ending Manager::waitForEnding() const { return *parts->ending.waitUntil(std::chrono::steady_clock::time_point::max()); }

std::optional<Ending> Manager::waitForEndingUntil(std::chrono::steady_clock::time_point deadline) const {
  return parts->ending.waitUntil(deadline);
}

void Manager::shutdown() {
  refuseOnReceivingThread("Manager::shutdown");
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
