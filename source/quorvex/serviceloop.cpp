// ServiceLoop: epoll, the wake-ups and the turn order.
#include "quorvex/serviceloop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "quorvex/framereader.hpp"
#include "quorvex/serviceconnection.hpp"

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
  post(wakeId);
  (void)thread.join(false);
  ::close(epollDescriptor);
}

bool ServiceLoop::watch(int descriptor, std::uint64_t id) noexcept {
  // Level-triggered: a connection left with bytes after its turn is reported again, after
  // the others that are ready, which is what makes the turns fair.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  return ::epoll_ctl(epollDescriptor, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

void ServiceLoop::unwatch(int descriptor) noexcept {
  // Fails only for a descriptor not watched, which changes nothing.
  (void)::epoll_ctl(epollDescriptor, EPOLL_CTL_DEL, descriptor, nullptr);
}

void ServiceLoop::add(const std::shared_ptr<ServiceConnection>& connection, int descriptor) {
  const std::uint64_t id = connection->getId();
  {
    std::scoped_lock guard(lock);
    connections.emplace(id, connection);
    count.fetch_add(1, std::memory_order_relaxed);  // forget takes it back
  }
  if (!watch(descriptor, id)) {
    const int error = errno;
    forget(id);
    throw std::system_error(error, std::generic_category(), "cannot watch a connection");
  }
}

bool ServiceLoop::forget(std::uint64_t id) noexcept {
  std::shared_ptr<ServiceConnection> gone;  // released after the lock
  std::scoped_lock guard(lock);
  const auto found = connections.find(id);
  if (found == connections.end()) {
    return false;
  }
  gone = std::move(found->second);
  connections.erase(found);
  count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void ServiceLoop::post(std::uint64_t id) noexcept {
  if (id != wakeId) {
    std::scoped_lock guard(lock);
    try {
      resumes.push_back(id);
    } catch (...) {
      // Out of memory: the connection stays paused until a later post or its shutdown.
      return;
    }
  }
  wakeBell.ring();
}

std::shared_ptr<ServiceConnection> ServiceLoop::find(std::uint64_t id) {
  std::scoped_lock guard(lock);
  const auto found = connections.find(id);
  return found == connections.end() ? nullptr : found->second;
}

void ServiceLoop::run() {
  Thread::nameCurrent("quorvex-service");
  std::array<epoll_event, 64> events{};
  std::vector<std::uint64_t> resuming;
  for (;;) {
    const int ready = ::epoll_wait(epollDescriptor, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot wait for connections");
    }
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id != wakeId) {
        // A local reference: the connection may be forgotten while its turn runs.
        if (const auto connection = find(id)) {
          connection->takeTurn();
        }
        continue;
      }
      wakeBell.clear();
      {
        std::scoped_lock guard(lock);
        if (stopping) {
          return;
        }
        resuming.swap(resumes);
      }
      for (const std::uint64_t paused : resuming) {
        if (const auto connection = find(paused)) {
          connection->resume();
        }
      }
      resuming.clear();
    }
  }
}

}  // namespace quorvex::detail
