// ServiceLoop: epoll, the wake-ups and the turn order.
#include "quorvex/receiving/serviceloop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

#include "quorvex/detail/reading/framereader.hpp"
#include "quorvex/receiving/receivingthread.hpp"

namespace quorvex::detail {

namespace {

constexpr std::uint64_t wakeId = 0;

int checked(int result, const char* what) {
  if (result < 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
  return result;
}

}  // namespace

ServiceLoop::ServiceLoop() : staging(FrameReader::stagingSize), thread([this] { run(); }) {
  // Made last, so nothing that can still throw leaves them open.
  epollDescriptor = checked(::epoll_create1(EPOLL_CLOEXEC), "cannot create an epoll set");
  if (!watch(wakeBell.getDescriptor(), wakeId)) {
    const int error = errno;
    ::close(epollDescriptor);
    throw std::system_error(error, std::generic_category(), "cannot set up a receive service thread");
  }
  try {
    thread.start();
  } catch (...) {
    ::close(epollDescriptor);
    throw;
  }
}

ServiceLoop::~ServiceLoop() {
  {
    std::scoped_lock guard(lock);
    stopping = true;
  }
  wakeBell.ring();  // the thread sees `stopping` on its next look
  (void)thread.join(false);
  ::close(epollDescriptor);
}

namespace {

epoll_event eventFor(std::uint64_t id, ServiceLoop::Interest interest) noexcept {
  // Level-triggered: a connection left with bytes after its turn is reported again, after
  // the others that are ready, which is what makes the turns fair.
  epoll_event event{};
  switch (interest) {
    case ServiceLoop::Interest::bytes:
      event.events = EPOLLIN;
      break;
    case ServiceLoop::Interest::room:
      event.events = EPOLLOUT;
      break;
    case ServiceLoop::Interest::hangUp:
      event.events = EPOLLRDHUP;
      break;
  }
  event.data.u64 = id;
  return event;
}

}  // namespace

bool ServiceLoop::watch(int descriptor, std::uint64_t id, Interest interest) noexcept {
  epoll_event event = eventFor(id, interest);
  return ::epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

bool ServiceLoop::watchFor(int descriptor, std::uint64_t id, Interest interest) noexcept {
  epoll_event event = eventFor(id, interest);
  return ::epoll_ctl(epollDescriptor, EPOLL_CTL_MOD, descriptor, &event) == 0;
}

void ServiceLoop::unwatch(int descriptor) noexcept {
  // Fails only for a descriptor not watched, which changes nothing.
  (void)::epoll_ctl(epollDescriptor, EPOLL_CTL_DEL, descriptor, nullptr);
}

void ServiceLoop::add(const std::shared_ptr<LoopConnection>& connection, int descriptor, Clock::time_point deadline) {
  const std::uint64_t id = connection->getId();
  const bool timed = deadline != Clock::time_point::min();
  {
    std::scoped_lock guard(lock);
    if (hasFailed()) {
      throw std::system_error(EIO, std::generic_category(), "the receive service thread has failed");
    }
    if (timed) {
      deadlines.emplace(deadline, id);  // the connection's one node, moved from now on
      timedCount.fetch_add(1, std::memory_order_relaxed);
    }
    try {
      connections.emplace(id, Entry{connection, notPosted, timed ? deadline : Clock::time_point::min()});
    } catch (...) {
      if (timed) {
        deadlines.erase({deadline, id});
        timedCount.fetch_sub(1, std::memory_order_relaxed);
      }
      throw;
    }
    count.fetch_add(1, std::memory_order_relaxed);  // forget takes it back
  }
  if (timed) {
    wakeBell.ring();  // epoll may be waiting past the new deadline
  }
  if (!watch(descriptor, id)) {
    const int error = errno;
    forget(id);
    throw std::system_error(error, std::generic_category(), "cannot watch a connection");
  }
}

bool ServiceLoop::forget(std::uint64_t id) noexcept {
  std::shared_ptr<LoopConnection> gone;  // released after the lock
  std::scoped_lock guard(lock);
  const auto found = connections.find(id);
  if (found == connections.end()) {
    return false;
  }
  unlinkPosted(id, found->second);
  if (found->second.deadline != Clock::time_point::min()) {
    deadlines.erase({found->second.deadline, id});
    timedCount.fetch_sub(1, std::memory_order_relaxed);
  }
  if (found->second.asideCheck != Clock::time_point::min()) {
    deadlines.erase({found->second.asideCheck, id | asideKey});
    timedCount.fetch_sub(1, std::memory_order_relaxed);
  }
  gone = std::move(found->second.connection);
  connections.erase(found);
  count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void ServiceLoop::setDeadline(std::uint64_t id, Clock::time_point when, bool onlyEarlier) noexcept {
  std::scoped_lock guard(lock);
  const auto found = connections.find(id);
  if (found == connections.end()) {
    return;
  }
  Clock::time_point& deadline = found->second.deadline;
  if (deadline == Clock::time_point::min() || deadline == when || (onlyEarlier && when > deadline)) {
    return;
  }
  auto node = deadlines.extract({deadline, id});
  node.value().first = when;
  deadlines.insert(std::move(node));
  deadline = when;
}

bool ServiceLoop::standAsideUntil(std::uint64_t id, Clock::time_point when, bool wake) noexcept {
  bool sooner = false;
  {
    std::scoped_lock guard(lock);
    const auto found = connections.find(id);
    if (found == connections.end()) {
      return true;  // forgotten: nothing is read for it any more
    }
    Clock::time_point& check = found->second.asideCheck;
    sooner = deadlines.empty() || when < deadlines.begin()->first;
    if (check == Clock::time_point::min()) {
      try {
        deadlines.emplace(when, id | asideKey);
      } catch (const std::bad_alloc&) {
        return false;
      }
      timedCount.fetch_add(1, std::memory_order_relaxed);
    } else {
      auto node = deadlines.extract({check, id | asideKey});
      node.value().first = when;
      deadlines.insert(std::move(node));
    }
    check = when;
  }
  if (sooner && wake) {
    wakeBell.ring();  // epoll may be waiting past it
  }
  return true;
}

int ServiceLoop::waitTimeout() {
  if (timedCount.load(std::memory_order_relaxed) == 0) {
    return -1;  // no connection of this loop is timed: no lock, no clock
  }
  Clock::time_point earliest = Clock::time_point::max();
  {
    std::scoped_lock guard(lock);
    if (!deadlines.empty()) {
      earliest = deadlines.begin()->first;
    }
  }
  if (earliest == Clock::time_point::max()) {
    return -1;
  }
  const auto left = earliest - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  // Rounded up, so that the wait does not end just before the deadline and spin.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return milliseconds >= INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

void ServiceLoop::checkDueClocks() {
  if (timedCount.load(std::memory_order_relaxed) == 0) {
    return;
  }
  const Clock::time_point now = Clock::now();
  for (;;) {
    std::shared_ptr<LoopConnection> connection;
    bool aside = false;
    {
      std::scoped_lock guard(lock);
      if (deadlines.empty() || deadlines.begin()->first > now) {
        return;
      }
      const std::uint64_t key = deadlines.begin()->second;
      aside = (key & asideKey) != 0;
      // Parked until its check sets the next, so every due node is looked at once.
      auto node = deadlines.extract(deadlines.begin());
      node.value().first = Clock::time_point::max();
      deadlines.insert(std::move(node));
      Entry& entry = connections.find(key & ~asideKey)->second;
      (aside ? entry.asideCheck : entry.deadline) = Clock::time_point::max();
      connection = entry.connection;
    }
    if (aside) {
      connection->checkAside(now);
    } else {
      connection->checkClock(now);
    }
  }
}

void ServiceLoop::unlinkPosted(std::uint64_t id, Entry& entry) noexcept {
  if (entry.nextPosted == notPosted) {
    return;
  }
  // Only posted connections are walked, and a post is taken off the list at the loop's
  // next round: the list is short.
  std::uint64_t previous = 0;
  for (std::uint64_t at = firstPosted; at != id; at = connections.find(at)->second.nextPosted) {
    previous = at;
  }
  if (previous == 0) {
    firstPosted = entry.nextPosted;
  } else {
    connections.find(previous)->second.nextPosted = entry.nextPosted;
  }
  if (lastPosted == id) {
    lastPosted = previous;
  }
  entry.nextPosted = notPosted;
  --postedCount;
}

void ServiceLoop::post(std::uint64_t id) noexcept {
  {
    // The list runs through the entries themselves: posting allocates nothing.
    std::scoped_lock guard(lock);
    const auto found = connections.find(id);
    if (found == connections.end() || found->second.nextPosted != notPosted) {
      return;  // forgotten, or posted already
    }
    found->second.nextPosted = 0;
    if (lastPosted == 0) {
      firstPosted = id;
    } else {
      connections.find(lastPosted)->second.nextPosted = id;
    }
    lastPosted = id;
    ++postedCount;
  }
  wakeBell.ring();
}

std::shared_ptr<LoopConnection> ServiceLoop::popPosted() {
  const std::uint64_t id = firstPosted;
  const auto found = connections.find(id);
  std::shared_ptr<LoopConnection> connection = found->second.connection;
  unlinkPosted(id, found->second);
  return connection;
}

std::shared_ptr<LoopConnection> ServiceLoop::find(std::uint64_t id) {
  std::scoped_lock guard(lock);
  const auto found = connections.find(id);
  return found == connections.end() ? nullptr : found->second.connection;
}

bool ServiceLoop::resumePosted() {
  // Only those posted before: a resume that pauses again at once waits for the next round.
  std::size_t left = 0;
  {
    std::scoped_lock guard(lock);
    left = postedCount;
  }
  for (; left != 0; --left) {
    std::shared_ptr<LoopConnection> connection;
    {
      std::scoped_lock guard(lock);
      if (stopping) {
        return false;
      }
      if (postedCount == 0) {
        break;
      }
      connection = popPosted();
    }
    connection->resume();
  }
  std::scoped_lock guard(lock);
  if (postedCount != 0) {
    wakeBell.ring();  // posted meanwhile: the next round of epoll returns at once
  }
  return !stopping;
}

void ServiceLoop::failEveryConnection(int error) noexcept {
  failed.store(true, std::memory_order_release);
  for (;;) {
    std::shared_ptr<LoopConnection> connection;
    {
      std::scoped_lock guard(lock);
      if (connections.empty()) {
        return;
      }
      connection = connections.begin()->second.connection;
    }
    connection->failLoop(error);  // forgets it
  }
}

void ServiceLoop::run() {
  Thread::nameCurrent("quorvex-service");
  ReceivingThread::markCurrent();
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int ready = ::epoll_wait(epollDescriptor, events.data(), static_cast<int>(events.size()), waitTimeout());
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing of this loop can be read any more: its connections end now, with the
      // system's reason, rather than never.
      failEveryConnection(errno);
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id != wakeId) {
        // A local reference: the connection may be forgotten while its turn runs.
        if (const auto connection = find(id)) {
          connection->serveTurn();
        }
        continue;
      }
      wakeBell.clear();
      if (!resumePosted()) {
        return;
      }
    }
    checkDueClocks();
  }
}

}  // namespace quorvex::detail
