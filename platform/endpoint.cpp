// Endpoints: name resolution, connecting within a deadline, and an accept that close ends.
#include "quorvex/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvex/detail/tls/handshaker.hpp"
#include "quorvex/detail/tls/tlscontext.hpp"
#include "quorvex/detail/tls/tlssession.hpp"

namespace quorvex {

namespace detail {

// Makes the Socket of a connection whose TLS handshake finished (Socket's TLS constructor
// is the library's own).
class TlsSocketMaker {
 public:
  static std::shared_ptr<Socket> adopt(int fd, std::unique_ptr<TlsSession> session) {
    return std::make_shared<Socket>(Socket::TlsKey(), fd, std::move(session));
  }
};

}  // namespace detail

namespace {

// getaddrinfo's own error numbers, as std::error_code.
class ResolverCategory : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "getaddrinfo"; }
  [[nodiscard]] std::string message(int code) const override { return ::gai_strerror(code); }
};

const ResolverCategory resolverCategory;

[[noreturn]] void fail(int error, const char* what, const Address& address) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + address.toString());
}

// One socket address to try.
struct Target {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

std::vector<Target> resolve(const Address& address, bool passive) {
  std::vector<Target> targets;
  if (address.getScheme() == Address::Scheme::unixSocket) {
    Target target;
    auto& local = reinterpret_cast<sockaddr_un&>(target.storage);
    local.sun_family = AF_UNIX;
    const std::string& path = address.getHost();
    // An abstract name starts with a NUL byte and is exactly as long as given.
    const std::size_t offset = address.isAbstract() ? 1 : 0;
    std::memcpy(local.sun_path + offset, path.data(), path.size());
    target.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (address.isAbstract() ? 0 : 1));
    target.family = AF_UNIX;
    targets.push_back(target);
    return targets;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.getPort());
  const int status = ::getaddrinfo(address.getHost().c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    const std::error_code code = status == EAI_SYSTEM ? std::error_code(errno, std::generic_category())
                                                      : std::error_code(status, resolverCategory);
    throw std::system_error(code, "cannot resolve " + address.toString());
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Target target;
    std::memcpy(&target.storage, entry->ai_addr, entry->ai_addrlen);
    target.length = entry->ai_addrlen;
    target.family = entry->ai_family;
    targets.push_back(target);
  }
  ::freeaddrinfo(found);
  return targets;
}

void setNoDelay(int fd) {
  const int one = 1;
  // Best effort: a connection that works without it is still a connection.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Sets what `liveness` asks on a tcp connection; the errno of the first refusal, or 0.
int setLiveness(int fd, const TcpLiveness& liveness) {
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : errno;
  };
  int error = 0;
  if (liveness.keepAliveIdle.count() > 0) {
    error = set(SOL_SOCKET, SO_KEEPALIVE, 1);
    if (error == 0) {
      error = set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(liveness.keepAliveIdle.count()));
    }
    if (error == 0 && liveness.keepAliveInterval.count() > 0) {
      error = set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(liveness.keepAliveInterval.count()));
    }
    if (error == 0 && liveness.keepAliveProbes > 0) {
      error = set(IPPROTO_TCP, TCP_KEEPCNT, liveness.keepAliveProbes);
    }
  }
  if (error == 0 && liveness.userTimeout.count() > 0) {
    error = set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(liveness.userTimeout.count()));
  }
  return error;
}

// Milliseconds left until `deadline` for poll: at least 1 while any time is left, -1
// without a deadline.
int pollTimeout(std::chrono::steady_clock::time_point deadline, bool bounded) {
  if (!bounded) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// Connects `fd` (non-blocking) to `target`; 0 or the errno of the failure.
int connectTcp(int fd, const Target& target, std::chrono::steady_clock::time_point deadline, bool bounded) {
  // Non-blocking, so that the wait for the handshake is a poll that the deadline bounds.
  // EINTR leaves the attempt going on in the background, exactly like EINPROGRESS.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length) == 0) {
    return 0;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    return errno;
  }
  for (;;) {
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, pollTimeout(deadline, bounded));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return errno;
    }
    if (ready == 0) {
      return ETIMEDOUT;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return errno;
    }
    return error;
  }
}

// Connects `fd` (blocking) to a unix socket. A unix connect never runs in the
// background: when the listener's backlog is full it waits (or, non-blocking, fails at
// once), so the deadline is set as the send timeout, which bounds that wait.
int connectUnix(int fd, const Target& target, std::chrono::steady_clock::time_point deadline, bool bounded) {
  if (bounded) {
    const auto left =
        std::max(std::chrono::microseconds(1),
                 std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()));
    const timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  int error = 0;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0) {
    if (errno != EINTR) {
      error = errno == EAGAIN ? ETIMEDOUT : errno;
      break;
    }
  }
  if (bounded) {
    const timeval none{0, 0};  // sends block as long as they need again
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  }
  return error;
}

std::string formatBound(const sockaddr_storage& storage, const Address& asked) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return (asked.isTls() ? "tls+tcp://" : "tcp://") + std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    return (asked.isTls() ? "tls+tcp://[" : "tcp://[") + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return asked.toString();
}

// Closes a descriptor on every way out unless released.
class DescriptorGuard {
 public:
  explicit DescriptorGuard(int fd) noexcept : fd(fd) {}
  ~DescriptorGuard() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  int release() noexcept { return std::exchange(fd, -1); }
  [[nodiscard]] int get() const noexcept { return fd; }

 private:
  int fd;
};

// A Socket for the descriptor `fd` guards; the guard closes it if making one throws.
std::shared_ptr<Socket> adopt(DescriptorGuard& fd) {
  auto socket = std::make_shared<Socket>(fd.get());
  fd.release();
  return socket;
}

// Takes connected, non-blocking `fd` through the client's TLS handshake by `deadline`, and
// makes its Socket. Throws std::system_error naming `address` when it fails or times out.
std::shared_ptr<Socket> shakeHands(DescriptorGuard& fd, const detail::TlsContext& context, const Address& address,
                                   std::chrono::steady_clock::time_point deadline, bool bounded) {
  std::unique_ptr<detail::TlsSession> session = context.newSession(fd.get(), address.getHost());
  for (;;) {
    const detail::TlsResult step = session->handshake();
    if (step.status == detail::TlsStatus::done) {
      break;
    }
    if (step.status != detail::TlsStatus::wantRead && step.status != detail::TlsStatus::wantWrite) {
      const std::string why = session->describeVerification();
      throw std::system_error(session->getFailure(), "TLS handshake with " + address.toString() + " failed" +
                                                         (why.empty() ? std::string() : " (" + why + ")"));
    }
    pollfd waiting{fd.get(), step.status == detail::TlsStatus::wantRead ? short{POLLIN} : short{POLLOUT}, 0};
    const int ready = ::poll(&waiting, 1, pollTimeout(deadline, bounded));
    if (ready == 0) {
      fail(ETIMEDOUT, "TLS handshake timed out with", address);
    }
    if (ready < 0 && errno != EINTR) {
      fail(errno, "cannot wait for the TLS handshake with", address);
    }
  }
  auto socket = detail::TlsSocketMaker::adopt(fd.get(), std::move(session));
  fd.release();
  return socket;
}

}  // namespace

void checkLiveness(const TcpLiveness& liveness, std::string_view address) {
  const auto inRange = [](auto value, auto most) { return value == 0 || (value >= 1 && value <= most); };
  if (!inRange(liveness.keepAliveIdle.count(), 32767) || !inRange(liveness.keepAliveInterval.count(), 32767) ||
      !inRange(liveness.keepAliveProbes, 127) || !inRange(liveness.userTimeout.count(), INT_MAX)) {
    throw std::invalid_argument(
        "keepalive idle and interval must be 0 to 32767 s, probes 0 to 127, and the user timeout 0 to 2147483647 ms, "
        "for " +
        std::string(address));
  }
}

std::shared_ptr<Socket> connect(std::string_view text, const ConnectOptions& options) {
  const Address address = Address::parse(text);
  checkLiveness(options.liveness, address.toString());
  // Loaded before connecting: options that cannot work fail before the peer sees anything.
  const std::shared_ptr<const detail::TlsContext> tls =
      address.isTls() ? detail::TlsContext::make(options.tls, detail::TlsContext::Role::client, address.toString())
                      : nullptr;
  const bool bounded = options.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + (bounded ? options.timeout : std::chrono::milliseconds(0));
  const bool isTcp = address.getScheme() == Address::Scheme::tcp;
  int error = EADDRNOTAVAIL;
  for (const Target& target : resolve(address, false)) {
    const int flags = SOCK_STREAM | SOCK_CLOEXEC | (isTcp ? SOCK_NONBLOCK : 0);
    DescriptorGuard fd(::socket(target.family, flags, 0));
    if (fd.get() < 0) {
      fail(errno, "cannot create a socket to connect to", address);
    }
    error = isTcp ? connectTcp(fd.get(), target, deadline, bounded) : connectUnix(fd.get(), target, deadline, bounded);
    if (error != 0) {
      if (error == ETIMEDOUT) {
        break;  // the one timeout covers every address
      }
      continue;
    }
    if (!isTcp) {
      return adopt(fd);
    }
    if (options.noDelay) {
      setNoDelay(fd.get());
    }
    if (const int refused = setLiveness(fd.get(), options.liveness)) {
      fail(refused, "cannot set keepalive or the user timeout on the connection to", address);
    }
    if (tls) {
      // Non-blocking for good: the TLS socket polls for itself, within the same deadline.
      return shakeHands(fd, *tls, address, deadline, bounded);
    }
    // Connected: blocking from here on, as every Socket is.
    const int current = ::fcntl(fd.get(), F_GETFL);
    if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0) {
      fail(errno, "cannot make blocking the connection to", address);
    }
    return adopt(fd);
  }
  fail(error, "cannot connect to", address);
}

Listener::Listener(Key /*key*/, int fd, int wakeFd, Address address, const ListenOptions& options,
                   std::shared_ptr<const detail::TlsContext> tls)
    : descriptor(fd),
      wakeDescriptor(wakeFd),
      bound(std::move(address)),
      liveness(options.liveness),
      allowedUids(options.allowedUids),
      allowedGids(options.allowedGids) {
  if (tls) {
    const TcpLiveness settings = liveness;
    handshaker = std::make_unique<detail::Handshaker>(descriptor, std::move(tls), options.tls.handshakeTimeout,
                                                      [settings](int accepted) {
                                                        setNoDelay(accepted);
                                                        (void)setLiveness(accepted, settings);  // best effort
                                                      });
  }
}

ListenerCounters Listener::getCounters() const noexcept {
  ListenerCounters counters;
  counters.peersRefused = peersRefused.load(std::memory_order_relaxed);
  if (handshaker) {
    counters.handshakesFailed = handshaker->getFailedCount();
    counters.handshakesTimedOut = handshaker->getTimedOutCount();
  }
  return counters;
}

bool Listener::admits(int fd) const noexcept {
  if (allowedUids.empty() && allowedGids.empty()) {
    return true;
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return false;  // a peer that cannot be named is not admitted
  }
  return std::find(allowedUids.begin(), allowedUids.end(), peer.uid) != allowedUids.end() ||
         std::find(allowedGids.begin(), allowedGids.end(), peer.gid) != allowedGids.end();
}

Listener::~Listener() { close(); }

std::shared_ptr<Listener> listen(std::string_view text, const ListenOptions& options) {
  const Address address = Address::parse(text);
  checkLiveness(options.liveness, address.toString());
  if (address.getScheme() != Address::Scheme::unixSocket &&
      (!options.allowedUids.empty() || !options.allowedGids.empty())) {
    throw std::invalid_argument("allowed uids and gids are for unix sockets only, not " + address.toString());
  }
  std::shared_ptr<const detail::TlsContext> tls =
      address.isTls() ? detail::TlsContext::make(options.tls, detail::TlsContext::Role::server, address.toString())
                      : nullptr;
  const bool isTcp = address.getScheme() == Address::Scheme::tcp;
  int error = EADDRNOTAVAIL;
  for (const Target& target : resolve(address, true)) {
    DescriptorGuard fd(::socket(target.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      fail(errno, "cannot create a socket to listen on", address);
    }
    if (isTcp) {
      const int one = 1;
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0) {
      error = errno;
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      fail(errno, "cannot listen on", address);
    }
    sockaddr_storage actual{};
    socklen_t length = sizeof(actual);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&actual), &length) != 0) {
      fail(errno, "cannot read the address bound for", address);
    }
    DescriptorGuard wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
      fail(errno, "cannot create the wake-up descriptor of", address);
    }
    Address boundAddress = Address::parse(formatBound(actual, address));
    auto listener = std::make_shared<Listener>(Listener::Key(), fd.get(), wake.get(), std::move(boundAddress), options,
                                               std::move(tls));
    fd.release();  // the listener's from here
    wake.release();
    return listener;
  }
  fail(error, "cannot listen on", address);
}

std::shared_ptr<Socket> Listener::accept() {
  {
    std::scoped_lock guard(stateLock);
    if (closed) {
      return nullptr;
    }
    ++accepting;
  }
  // The descriptors stay open until the last accept has left: close waits for it.
  struct Leave {
    Listener& listener;
    ~Leave() {
      std::scoped_lock guard(listener.stateLock);
      if (--listener.accepting == 0 && listener.closed) {
        listener.acceptsEnded.notify_all();
      }
    }
  } leave{*this};
  if (handshaker) {
    std::optional<detail::Handshaker::Ready> ready = handshaker->next();
    if (!ready) {
      return nullptr;
    }
    DescriptorGuard accepted(ready->descriptor);
    auto socket = detail::TlsSocketMaker::adopt(accepted.get(), std::move(ready->session));
    accepted.release();
    return socket;
  }
  for (;;) {
    // Waits for a connection or for close, whichever comes first.
    pollfd waiting[2] = {{descriptor, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(errno, "cannot wait for connections on", bound);
    }
    if (waiting[1].revents != 0) {
      return nullptr;
    }
    const int fd = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Another thread took it, a signal came, or the peer gave up before it was taken.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
        continue;
      }
      fail(errno, "cannot accept a connection on", bound);
    }
    if (bound.getScheme() == Address::Scheme::tcp) {
      setNoDelay(fd);
      (void)setLiveness(fd, liveness);  // best effort, as above: the values were checked
    } else if (!admits(fd)) {
      ::close(fd);  // refused at once: the peer reads the end before any byte
      peersRefused.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    DescriptorGuard accepted(fd);  // closed if no Socket can be made for it
    return adopt(accepted);
  }
}

void Listener::close() noexcept {
  std::unique_lock guard(stateLock);
  if (closed) {
    return;
  }
  closed = true;
  // Left readable for good: every accept waiting now or later sees it at once.
  const std::uint64_t one = 1;
  (void)!::write(wakeDescriptor, &one, sizeof(one));
  if (handshaker) {
    handshaker->stop();  // ends the waits of accept, and the handshakes under way
  }
  acceptsEnded.wait(guard, [&] { return accepting == 0; });
  // Don't retry close on EINTR: on Linux the descriptor is released whatever it returns.
  ::close(descriptor);
  ::close(wakeDescriptor);
  if (bound.getScheme() == Address::Scheme::unixSocket && !bound.isAbstract()) {
    ::unlink(bound.getHost().c_str());
  }
}

}  // namespace quorvex
