// Doorbell: a non-blocking eventfd.
#include "quorvex/detail/system/doorbell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quorvex {

// Wakes a thread blocked in ppoll through an eventfd's counter: a nonzero count makes the
// descriptor readable, and one read sets it back to zero. Several rings before a clear therefore
// leave one readable state, which waiting does not use up. waitFor watches the bell alone, while
// pollBesideBell watches it next to another descriptor and reports that one's events only.
Doorbell::Doorbell() : descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (descriptor < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

Doorbell::~Doorbell() { ::close(descriptor); }

void Doorbell::ring() const noexcept {
  const std::uint64_t one = 1;
  // Fails only when the count would overflow, and then the descriptor is readable anyway.
  (void)!::write(descriptor, &one, sizeof(one));
}

void Doorbell::clear() const noexcept {
  std::uint64_t count = 0;
  // Fails with EAGAIN when it was not rung: then it is clear already.
  (void)!::read(descriptor, &count, sizeof(count));
}

bool Doorbell::waitFor(std::chrono::nanoseconds timeout) const noexcept {
  pollfd watched{descriptor, POLLIN, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // ppoll takes whole seconds and the remainder apart: 1500 ms becomes 1 s and 500000000 ns.
  const timespec bounded{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
  return ::ppoll(&watched, 1, &bounded, nullptr) > 0;
}

short pollBesideBell(int descriptor, short events, const Doorbell* bell,
                     std::chrono::steady_clock::time_point deadline) noexcept {
  std::array<pollfd, 2> watched = {pollfd{descriptor, events, 0},
                                   pollfd{bell != nullptr ? bell->getDescriptor() : -1, POLLIN, 0}};
  timespec timeout{};
  timespec* const bounded = deadline == std::chrono::steady_clock::time_point::max() ? nullptr : &timeout;
  if (bounded != nullptr) {
    // A deadline already passed becomes zero, so ppoll looks once and returns at once; a negative
    // time would make it fail with EINVAL without looking at either descriptor.
    const auto left =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
  }
  if (::ppoll(watched.data(), bell != nullptr ? 2 : 1, bounded, nullptr) <= 0) {
    return 0;
  }
  return static_cast<short>(watched[0].revents & (events | POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace quorvex
