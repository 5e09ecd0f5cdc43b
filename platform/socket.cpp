// Socket: POSIX calls, and the use count that makes close safe against blocked calls.
#include "quorvex/socket.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/largereceive.hpp"
#include "quorvex/detail/system/sendtrail.hpp"
#include "quorvex/detail/tls/decryptahead.hpp"
#include "quorvex/detail/tls/tlssession.hpp"

namespace quorvex {

Socket::Socket(int fd) : Socket(TlsKey(), fd, nullptr) {}

Socket::Socket(TlsKey /*key*/, int fd, std::unique_ptr<detail::TlsSession> session)
    : ownedDescriptor(fd),
      descriptor(fd),
      tls(std::move(session)),
      tlsPeer(tls ? std::optional(tls->getPeer()) : std::nullopt) {
  if (fd < 0) {
    throw std::invalid_argument("socket descriptor must not be negative");
  }
}

Socket::~Socket() { close(); }

std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> Socket::connectedPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create socket pair");
  }
  // Each descriptor is closed here if no Socket can be made to own it.
  std::shared_ptr<Socket> first;
  try {
    first = std::make_shared<Socket>(fds[0]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  try {
    return {std::move(first), std::make_shared<Socket>(fds[1])};
  } catch (...) {
    ::close(fds[1]);
    throw;
  }
}

bool Socket::waitReadable(const Doorbell& bell, std::chrono::steady_clock::time_point deadline) noexcept {
  if (ahead && ahead->isActive()) {
    // The thread that decrypts ahead reads the descriptor: what it decrypted is the input.
    return isOpen() && ahead->pollInput(&bell, deadline);
  }
  // Decrypted bytes in the session (or an end it met) are there to read, whatever the
  // descriptor says; and a read that owes the peer a reply can go on once there is room.
  return hasBufferedInput() || pollWith(readAwaitsRoom() ? POLLOUT : POLLIN, &bell, deadline);
}

bool Socket::waitReadable(std::chrono::steady_clock::time_point deadline) noexcept {
  if (ahead && ahead->isActive()) {
    return isOpen() && ahead->pollInput(nullptr, deadline);
  }
  return hasBufferedInput() || pollWith(readAwaitsRoom() ? POLLOUT : POLLIN, nullptr, deadline);
}

bool Socket::hasBufferedInput() const noexcept {
  if (ahead && ahead->isActive()) {
    return ahead->hasInput();
  }
  return tls && (readEndPending.load(std::memory_order_acquire) || tls->hasBuffered());
}

bool Socket::readAwaitsRoom() const noexcept {
  // While a thread decrypts ahead, it waits for the room its reads need itself.
  return readWantsRoom.load(std::memory_order_relaxed) && !(ahead && ahead->isActive());
}

void Socket::allowDecryptAhead() {
  if (tls && !ahead) {
    ahead = std::make_unique<detail::DecryptAhead>(
        *tls, ownedDescriptor, [this] { return acquire(); }, [this] { release(); });
  }
}

std::error_code Socket::getTlsFailure() const noexcept { return tls ? tls->getFailure() : std::error_code(); }

std::optional<PeerCredentials> Socket::getPeerCredentials() const noexcept {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  const int fd = getDescriptor();
  sockaddr_storage local{};
  socklen_t localLength = sizeof(local);
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      local.ss_family != AF_UNIX || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool Socket::waitForHangUp(const Doorbell& bell, std::chrono::steady_clock::time_point deadline) noexcept {
  // Only the peer's end of sending is asked for (besides a hang-up and an error, which are
  // always reported): arriving bytes, whose wake-up names only the events it is for, do
  // not wake this thread.
  return pollWith(POLLRDHUP, &bell, deadline);
}

bool Socket::pollWith(short events, const Doorbell* bell, std::chrono::steady_clock::time_point deadline) noexcept {
  if (!acquire()) {
    return false;
  }
  // EINTR and the rest end the wait as a wake-up would: the caller looks again.
  const bool reported = pollBesideBell(ownedDescriptor, events, bell, deadline) != 0;
  release();
  return reported;
}

bool Socket::isNonBlocking() const noexcept {
  if (tls) {
    return false;  // non-blocking underneath, by the library's choice: its calls still wait
  }
  const int flags = ::fcntl(ownedDescriptor, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

std::optional<int> Socket::exchangeReceiveMark(int bytes) noexcept {
  if (tls || !acquire()) {
    return std::nullopt;  // TLS: what is readable is records, not the frame's bytes
  }
  const std::optional<int> before = detail::exchangeLowWater(ownedDescriptor, bytes);
  release();
  return before;
}

bool Socket::acquire() noexcept {
  if ((users.fetch_add(1, std::memory_order_acquire) & closingBit) != 0) {
    release();
    return false;
  }
  return true;
}

void Socket::release() noexcept {
  const std::uint64_t after = users.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if ((after & closingBit) != 0 && (after & callMask) == 0) {
    // The last call out after closing began: with no hold left it releases the
    // descriptor itself, and it wakes the closer waiting in close() for the calls.
    if (after == closingBit) {
      closeDescriptor();
    }
    users.notify_all();
  }
}

bool Socket::acquireHold() noexcept {
  if ((users.fetch_add(oneHold, std::memory_order_acquire) & closingBit) != 0) {
    releaseHold();
    return false;
  }
  return true;
}

void Socket::releaseHold() noexcept {
  // The last hold to end after closing began, with no call left, releases the descriptor.
  if (users.fetch_sub(oneHold, std::memory_order_acq_rel) - oneHold == closingBit) {
    closeDescriptor();
  }
}

void Socket::closeDescriptor() noexcept {
  if (!descriptorClosed.exchange(true, std::memory_order_acq_rel)) {
    // Don't retry close on EINTR: on Linux the descriptor is released whatever it returns.
    ::close(ownedDescriptor);
  }
}

std::int64_t Socket::receive(std::span<std::int8_t> buffer, int flags) {
  if (buffer.empty()) {
    return 0;
  }
  if (!acquire()) {
    errno = EBADF;
    return -1;
  }
  std::int64_t count = 0;
  if (tls) {
    count = receiveTls(buffer, flags);
  } else if (const std::optional<std::int64_t> large = detail::receiveLarge(ownedDescriptor, buffer, flags)) {
    count = *large;
  } else {
    count = ::recv(ownedDescriptor, buffer.data(), buffer.size(), flags);
  }
  const int savedErrno = errno;
  release();
  errno = savedErrno;
  return count;
}

// Holds the socket's send turn for one send; `acquired` is false when the deadline came first.
class Socket::SendTurn {
 public:
  SendTurn(Socket& socket, std::chrono::steady_clock::time_point deadline) : socket(socket) {
    std::unique_lock guard(socket.sendLock);
    const auto free = [&] { return !socket.sending; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      socket.sendTurnFree.wait(guard, free);
    } else if (!socket.sendTurnFree.wait_until(guard, deadline, free)) {
      return;
    }
    socket.sending = true;
    acquired = true;
  }
  ~SendTurn() {
    if (acquired) {
      {
        std::scoped_lock guard(socket.sendLock);
        socket.sending = false;
      }
      socket.sendTurnFree.notify_one();
    }
  }
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;

  bool acquired = false;

 private:
  Socket& socket;
};

int Socket::pollDescriptor(short events, std::chrono::steady_clock::time_point deadline) noexcept {
  pollfd waiting{ownedDescriptor, events, 0};
  int timeout = -1;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return 0;
    }
    timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
  }
  // A hang-up or an error counts as ready: the next call meets it.
  return ::poll(&waiting, 1, timeout) > 0 ? 1 : (errno == EINTR ? -1 : 0);
}

std::int64_t Socket::receiveTls(std::span<std::int8_t> buffer, int flags) {
  if (ahead && ahead->isActive()) {
    return receiveDecrypted(buffer, flags);
  }
  const std::int64_t count = receiveFromSession(buffer, flags);
  if (ahead && count >= decryptAheadFrom && (flags & MSG_WAITALL) == 0 &&
      !readEndPending.load(std::memory_order_relaxed) && !shutHere.load(std::memory_order_relaxed)) {
    // Records keep coming (not the rest of one large frame): from here on a thread decrypts
    // them while this one works.
    if (ahead->start()) {
      readWantsRoom.store(false, std::memory_order_relaxed);
    }
  }
  return count;
}

std::int64_t Socket::receiveDecrypted(std::span<std::int8_t> buffer, int flags) {
  const bool waitAll = (flags & MSG_WAITALL) != 0;
  if (waitAll && buffer.size() >= detail::DecryptAhead::largeRead) {
    ahead->handBack();  // the rest of a large frame: decrypted straight into its buffer
  }
  std::size_t got = 0;
  for (;;) {
    const detail::DecryptAhead::Taken taken = ahead->take(buffer.subspan(got));
    got += taken.bytes;
    if (got == buffer.size()) {
      return static_cast<std::int64_t>(got);
    }
    switch (taken.state) {
      case detail::DecryptAhead::State::ended:
        // The end stays with the thread: the next call meets it again.
        return got != 0 ? static_cast<std::int64_t>(got) : receiveEnd(taken.end == detail::TlsStatus::closed);
      case detail::DecryptAhead::State::inactive:
        if (got == 0 || waitAll) {
          // The session is this thread's again: the rest comes from it.
          const std::int64_t rest = receiveFromSession(buffer.subspan(got), flags);
          return got == 0 ? rest : static_cast<std::int64_t>(got) + std::max<std::int64_t>(rest, 0);
        }
        return static_cast<std::int64_t>(got);
      case detail::DecryptAhead::State::more:
        break;
    }
    if (const std::optional<std::int64_t> now = returnWithoutWaiting(got, flags)) {
      return *now;
    }
    ahead->awaitInput();
  }
}

std::optional<std::int64_t> Socket::returnWithoutWaiting(std::size_t got, int flags) noexcept {
  const bool waitAll = (flags & MSG_WAITALL) != 0;
  const bool dontWait = (flags & MSG_DONTWAIT) != 0;
  if (got != 0 && (!waitAll || dontWait)) {
    return static_cast<std::int64_t>(got);  // a short result, as recv's
  }
  if (dontWait) {
    errno = EAGAIN;
    return -1;
  }
  return std::nullopt;
}

std::int64_t Socket::receiveEnd(bool closed) noexcept {
  if (closed || shutHere.load(std::memory_order_acquire)) {
    return 0;  // an ordered end; or this side ended the stream, and its end reads as a plain one does
  }
  const std::error_code failure = tls->getFailure();
  errno = failure.category() == std::generic_category() ? failure.value() : EPROTO;
  return -1;
}

std::int64_t Socket::receiveFromSession(std::span<std::int8_t> buffer, int flags) {
  const bool waitAll = (flags & MSG_WAITALL) != 0;
  std::size_t got = 0;
  readEndPending.store(false, std::memory_order_release);  // this call meets it, if it was pending
  for (;;) {
    // As much as the records already received hold: a short result means the socket had
    // no more, as a short recv does.
    const detail::TlsResult result = tls->read(buffer.subspan(got));
    readWantsRoom.store(result.status == detail::TlsStatus::wantWrite, std::memory_order_relaxed);
    switch (result.status) {
      case detail::TlsStatus::done:
        got += result.bytes;
        if (got == buffer.size() || (result.drained && !waitAll)) {
          // Full; or short as a recv is when the socket had no more: one more read would
          // only ask the descriptor again and find it empty.
          return static_cast<std::int64_t>(got);
        }
        continue;
      case detail::TlsStatus::closed:
        if (got != 0) {
          readEndPending.store(true, std::memory_order_release);  // the next call meets the end
        }
        return static_cast<std::int64_t>(got);
      case detail::TlsStatus::failed: {
        if (got != 0) {
          readEndPending.store(true, std::memory_order_release);
          return static_cast<std::int64_t>(got);  // the next call meets the failure again
        }
        return receiveEnd(false);
      }
      case detail::TlsStatus::wantRead:
      case detail::TlsStatus::wantWrite:
        break;
    }
    // Without waiting, a read that needs a write (a key update owed to a peer that does
    // not read) waits for the next bytes too: the next turn writes it first.
    if (const std::optional<std::int64_t> now = returnWithoutWaiting(got, flags)) {
      return *now;
    }
    const short events = result.status == detail::TlsStatus::wantRead ? POLLIN : POLLOUT;
    // The rest of a large frame waits for most of its records at once, as a large receive
    // over TCP does (see receiveLarge): woken once, not per segment.
    std::optional<int> mark;
    if (waitAll && events == POLLIN) {
      const std::size_t coming = tls->bytesStillToCome(buffer.size() - got);
      if (coming >= detail::lowWaterFrom) {
        mark = detail::exchangeLowWater(descriptor, static_cast<int>(std::min(coming, detail::lowWaterUpTo)));
      }
    }
    const int polled = pollDescriptor(events, std::chrono::steady_clock::time_point::max());
    if (mark) {
      (void)detail::exchangeLowWater(descriptor, *mark);
    }
    if (polled < 0 && got == 0) {
      errno = EINTR;
      return -1;  // as recv, no retry on a signal
    }
  }
}

int Socket::writeTls(std::span<const std::int8_t> bytes, std::chrono::steady_clock::time_point deadline, bool& begun) {
  while (!bytes.empty()) {
    begun = true;  // handed to the session: a record is made, and must go out whole
    const detail::TlsResult result = tls->write(bytes);
    switch (result.status) {
      case detail::TlsStatus::done:
        bytes = bytes.subspan(result.bytes);
        continue;
      case detail::TlsStatus::wantRead:
      case detail::TlsStatus::wantWrite: {
        // Called again with the same bytes: the record already made goes out first.
        const short events = result.status == detail::TlsStatus::wantRead ? POLLIN : POLLOUT;
        if (pollDescriptor(events, deadline) == 0) {
          return ETIMEDOUT;
        }
        continue;
      }
      case detail::TlsStatus::closed:
      case detail::TlsStatus::failed:
        return -1;
    }
  }
  return 0;
}

int Socket::sendTls(std::span<const std::span<const std::int8_t>> pieces,
                    std::chrono::steady_clock::time_point deadline, bool& begun) {
  std::size_t total = 0;
  for (const std::span<const std::int8_t> piece : pieces) {
    total += piece.size();
  }
  if (total < gatherFrom) {
    if (const int failed = encryptTls(pieces, deadline, begun); failed != 0) {
      return failed;
    }
    return flushTls(deadline);  // what the socket had no room for was kept
  }
  // A large unit: its records are kept and sent a quarter MiB at a time, which halves what
  // the system calls cost a record; all of it is sent before the call returns.
  struct Gathering {
    detail::TlsSession& session;
    explicit Gathering(detail::TlsSession& tlsSession) noexcept : session(tlsSession) { session.gather(true); }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;
    ~Gathering() {
      session.gather(false);
      (void)session.flush();  // nothing is left after a success; the buffer is let go
    }
  } gathering(*tls);
  if (const int failed = encryptTls(pieces, deadline, begun); failed != 0) {
    return failed;
  }
  return flushTls(deadline);
}

int Socket::flushTls(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const detail::TlsResult result = tls->flush();
    if (result.status == detail::TlsStatus::done) {
      return 0;
    }
    if (result.status != detail::TlsStatus::wantWrite) {
      return -1;
    }
    if (pollDescriptor(POLLOUT, deadline) == 0) {
      return ETIMEDOUT;
    }
  }
}

int Socket::encryptTls(std::span<const std::span<const std::int8_t>> pieces,
                       std::chrono::steady_clock::time_point deadline, bool& begun) {
  // Small pieces (frame headers, small payloads) are gathered into whole records: a record
  // per piece would cost a header, a tag and an encryption each. Large ones are written
  // from where they lie, record by record.
  // Not zeroed: only what is filled is written, and clearing 16 KiB per send costs more
  // than a small send itself.
  std::array<std::int8_t, detail::TlsSession::recordBytes> record;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t filled = 0;
  const auto flush = [&] {
    const int failed = filled != 0 ? writeTls(std::span(record).first(filled), deadline, begun) : 0;
    filled = 0;
    return failed;
  };
  for (std::span<const std::int8_t> piece : pieces) {
    if (piece.size() >= record.size() / 2) {
      if (const int failed = flush(); failed != 0) {
        return failed;
      }
      if (const int failed = writeTls(piece, deadline, begun); failed != 0) {
        return failed;
      }
      continue;
    }
    while (!piece.empty()) {
      const std::size_t taken = std::min(piece.size(), record.size() - filled);
      std::copy_n(piece.data(), taken, record.data() + filled);
      filled += taken;
      piece = piece.subspan(taken);
      if (filled == record.size()) {
        if (const int failed = flush(); failed != 0) {
          return failed;
        }
      }
    }
  }
  return flush();
}

void Socket::failTlsSend(int error, bool begun) {
  if (begun) {
    ::shutdown(ownedDescriptor, SHUT_RDWR);  // part of a record or a frame went out: the stream is over
  }
  const std::error_code code = error == -1 ? tls->getFailure() : std::error_code(error, std::generic_category());
  release();
  throw std::system_error(
      code, error == ETIMEDOUT ? "send timed out part-way; the connection was shut down" : "cannot send on socket");
}

void Socket::raiseSendBufferFor(std::span<const std::span<const std::int8_t>> pieces) noexcept {
  if (sendBufferRaised) {
    return;
  }
  std::size_t bytes = 0;
  for (const auto& piece : pieces) {
    bytes += piece.size();
  }
  if (bytes < largeUnit) {
    return;
  }
  sendBufferRaised = true;
  // The kernel reports twice what was set (its bookkeeping included); a buffer the program
  // made as large already is left as it is.
  const int fd = ownedDescriptor;
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current < 2 * largeSendBuffer) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &largeSendBuffer, sizeof largeSendBuffer);
  }
}

void Socket::send(std::span<const std::int8_t> bytes) {
  const std::span<const std::int8_t> pieces[] = {bytes};
  sendGathered(pieces);
}

void Socket::sendGathered(std::span<const std::span<const std::int8_t>> pieces) {
  detail::SendTrail::noteSent(this);
  const SendTurn turn(*this, std::chrono::steady_clock::time_point::max());
  if (!acquire()) {
    throw std::system_error(EBADF, std::generic_category(), "cannot send on closed socket");
  }
  raiseSendBufferFor(pieces);
  if (tls) {
    bool begun = false;
    if (const int failed = sendTls(pieces, std::chrono::steady_clock::time_point::max(), begun); failed != 0) {
      failTlsSend(failed, begun);
    }
    release();
    return;
  }
  const int fd = ownedDescriptor;
  // Up to this many pieces per system call, on the stack: no allocation per send.
  constexpr std::size_t piecesPerCall = std::min<std::size_t>(64, IOV_MAX);
  std::array<iovec, piecesPerCall> vectors{};
  std::size_t next = 0;     // the first piece not yet handed to the kernel whole
  std::size_t offset = 0;   // bytes of it already written
  std::size_t written = 0;  // of this unit: while it is not all written, the loop goes on
  while (next < pieces.size()) {
    std::size_t used = 0;
    for (std::size_t i = next; i < pieces.size() && used < piecesPerCall; ++i) {
      const std::size_t skip = i == next ? offset : 0;
      if (pieces[i].size() > skip) {
        // sendmsg takes non-const pointers but only reads through them.
        vectors[used++] = {const_cast<std::int8_t*>(pieces[i].data()) + skip, pieces[i].size() - skip};
      }
    }
    if (used == 0) {
      break;  // only empty pieces were left
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = used;
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of killing the process.
    const ssize_t count = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      failSend(fd, errno, written);
    }
    written += static_cast<std::size_t>(count);
    // Step over what the kernel took: whole pieces, then part of the next.
    auto left = static_cast<std::size_t>(count);
    while (next < pieces.size() && left >= pieces[next].size() - offset) {
      left -= pieces[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  release();
}

bool Socket::sendUntil(std::span<const std::int8_t> bytes, std::chrono::steady_clock::time_point deadline) {
  detail::SendTrail::noteSent(this);
  const SendTurn turn(*this, deadline);
  if (!turn.acquired) {
    return false;
  }
  if (!acquire()) {
    throw std::system_error(EBADF, std::generic_category(), "cannot send on closed socket");
  }
  const std::span<const std::int8_t> unit[] = {bytes};
  raiseSendBufferFor(unit);
  if (tls) {
    // Nothing is handed to the session before the socket has room: until then, giving up
    // leaves the stream as it was.
    int room = -1;
    while ((room = pollDescriptor(POLLOUT, deadline)) < 0) {
    }
    if (room == 0) {
      release();
      return false;
    }
    bool begun = false;
    const std::span<const std::int8_t> pieces[] = {bytes};
    if (const int failed = sendTls(pieces, deadline, begun); failed != 0) {
      failTlsSend(failed, begun);
    }
    release();
    return true;
  }
  const int fd = ownedDescriptor;
  std::size_t sent = 0;
  int error = 0;
  while (sent < bytes.size()) {
    // Non-blocking for this call only, so that the wait for room is a poll the deadline
    // bounds; the descriptor itself stays blocking for everyone else.
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (bounded && left.count() <= 0) {
      error = ETIMEDOUT;
      break;
    }
    pollfd room{fd, POLLOUT, 0};
    const int timeout =
        bounded ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)) : -1;
    if (::poll(&room, 1, timeout) < 0 && errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (error != 0 && sent != 0) {
    // Part of a frame is on the wire: the stream cannot go on.
    ::shutdown(fd, SHUT_RDWR);
  }
  release();
  if (error == ETIMEDOUT && sent == 0) {
    return false;
  }
  if (error != 0) {
    throw std::system_error(
        error, std::generic_category(),
        error == ETIMEDOUT ? "send timed out part-way; the connection was shut down" : "cannot send on socket");
  }
  return true;
}

void Socket::close() noexcept {
  std::scoped_lock serialised(closeLock);
  if (std::exchange(closeBegun, true)) {
    return;
  }
  // From here on no new call or hold may use the descriptor. The closer counts as a call
  // while it shuts the connection down, so that no one releases the descriptor under it.
  users.fetch_add(closingBit | 1, std::memory_order_acq_rel);
  endStreamHere();
  // Closing a descriptor does not wake a thread blocked in recv or send on it; shutting
  // the connection down does. The error is ignored: a connection the peer has already
  // reset may refuse it, and the close must happen anyway.
  ::shutdown(ownedDescriptor, SHUT_RDWR);
  descriptor.store(-1, std::memory_order_relaxed);
  if (ahead) {
    ahead->stop();  // a receive waiting on it ends as the closed socket's
  }
  release();
  // The calls in progress return at once now; the last of them (or this thread, or the
  // end of the last hold) releases the descriptor. A hold is not waited for: its holder
  // may be the very thread that called this.
  std::uint64_t current = users.load(std::memory_order_acquire);
  while ((current & callMask) != 0) {
    users.wait(current, std::memory_order_acquire);
    current = users.load(std::memory_order_acquire);
  }
}

void Socket::hangUp() noexcept {
  if (!acquire()) {
    return;
  }
  endStreamHere();
  // The error is ignored, as in close: a connection already reset may refuse it.
  ::shutdown(ownedDescriptor, SHUT_RDWR);
  release();
}

void Socket::shutdownSending() noexcept {
  if (!acquire()) {
    return;
  }
  if (tls) {
    tls->notifyClose();
  }
  ::shutdown(ownedDescriptor, SHUT_WR);
  release();
}

void Socket::endStreamHere() noexcept {
  shutHere.store(true, std::memory_order_release);
  if (tls) {
    tls->notifyClose();  // the peer reads an ordered end, not a stream cut short
  }
}

bool Socket::isOpen() const noexcept { return (users.load(std::memory_order_acquire) & closingBit) == 0; }

void Socket::failSend(int fd, int error, std::size_t written) {
  const bool partWritten = written != 0;
  if (partWritten) {
    ::shutdown(fd, SHUT_RDWR);  // what went out can never be completed
  }
  release();
  throw std::system_error(
      error, std::generic_category(),
      partWritten ? "cannot send on socket; the part already written ended the connection" : "cannot send on socket");
}

}  // namespace quorvex
