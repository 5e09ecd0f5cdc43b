// receiveLarge: poll with a raised low-water mark, then receive what came.
#include "quorvex/detail/system/largereceive.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quorvex::detail {
namespace {

bool isTcp(int descriptor) noexcept {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_TCP;
}

// A TCP socket's low-water mark raised for the waits of one receive, and put back when it
// goes. Wait in poll, which never consumes bytes: a blocked recv with a raised mark could
// sleep past the last bytes of a stream, since the kernel compares the mark with what is
// unread, not with what the receive still needs. Never throws; does nothing on a socket
// that is not TCP (a unix socket wakes its reader for every send whatever the mark).
class LowWaterMark {
 public:
  explicit LowWaterMark(int descriptor) noexcept;
  LowWaterMark(const LowWaterMark&) = delete;
  LowWaterMark& operator=(const LowWaterMark&) = delete;
  ~LowWaterMark();

  // Whether the socket is TCP and its mark could be read.
  [[nodiscard]] bool serves() const noexcept { return before != 0; }
  // Sets the mark to `bytes`, which must be no more than the stream is still to bring, or
  // a wait may never end. The kernel bounds it by the receive buffer it may grow to.
  void setTo(std::size_t bytes) noexcept;

 private:
  const int descriptor;
  int before = 0;  // the mark found, or 0 when the socket is not served
  int now = 0;
};

LowWaterMark::LowWaterMark(int descriptor) noexcept : descriptor(descriptor) {
  int mark = 0;
  socklen_t length = sizeof mark;
  if (isTcp(descriptor) && ::getsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &mark, &length) == 0 && mark > 0) {
    before = mark;
    now = mark;
  }
}

LowWaterMark::~LowWaterMark() {
  if (now != before) {
    (void)::setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &before, sizeof before);
  }
}

void LowWaterMark::setTo(std::size_t bytes) noexcept {
  const int wanted = static_cast<int>(std::clamp<std::size_t>(bytes, 1, INT_MAX));
  if (serves() && wanted != now && ::setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0) {
    now = wanted;
  }
}

// Blocking, with no receive timeout to honour.
bool waitsUnbounded(int descriptor) noexcept {
  const int status = ::fcntl(descriptor, F_GETFL);
  if (status < 0 || (status & O_NONBLOCK) != 0) {
    return false;
  }
  timeval timeout{};
  socklen_t length = sizeof timeout;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) == 0 && timeout.tv_sec == 0 &&
         timeout.tv_usec == 0;
}

}  // namespace

std::optional<int> exchangeLowWater(int descriptor, int bytes) noexcept {
  int before = 0;
  socklen_t length = sizeof before;
  if (!isTcp(descriptor) || ::getsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &before, &length) != 0 ||
      ::setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) {
    return std::nullopt;
  }
  return before;
}

std::optional<std::int64_t> receiveLarge(int descriptor, std::span<std::int8_t> into, int flags) noexcept {
  if (into.size() < lowWaterFrom || into.size() > lowWaterUpTo || flags != MSG_WAITALL || !waitsUnbounded(descriptor)) {
    return std::nullopt;
  }
  LowWaterMark mark(descriptor);
  if (!mark.serves()) {
    return std::nullopt;
  }
  std::size_t done = 0;
  int failed = 0;
  for (;;) {
    const ssize_t count = ::recv(descriptor, into.data() + done, into.size() - done, MSG_DONTWAIT);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      if (done == into.size()) {
        break;
      }
    } else if (count == 0) {
      break;  // the peer's end: what came before it
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failed = errno;  // a signal too, as for a receive that waits
      break;
    }
    // Nothing more is there: sleep until the rest has come.
    mark.setTo(into.size() - done);
    pollfd watched{descriptor, POLLIN, 0};
    if (::poll(&watched, 1, -1) < 0) {
      failed = errno;
      break;
    }
  }
  if (done != 0) {
    return static_cast<std::int64_t>(done);
  }
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return 0;
}

}  // namespace quorvex::detail
