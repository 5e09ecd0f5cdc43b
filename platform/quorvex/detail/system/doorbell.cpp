// Doorbell: a non-blocking eventfd.
#include "quorvex/detail/system/doorbell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quorvex {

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
  const timespec bounded{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
  return ::ppoll(&watched, 1, &bounded, nullptr) > 0;
}

}  // namespace quorvex
