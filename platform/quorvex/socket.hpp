// Socket: a connected stream socket shared by the program, a Manager and its Watcher.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/deadline.hpp"
#include "quorvex/tls.hpp"

namespace quorvex {

class Doorbell;

namespace detail {
class DecryptAhead;
class SocketAccess;
class SocketHold;
class TlsSession;
class TlsSocketMaker;
}  // namespace detail

/// Who is at the other end of a unix socket, as the kernel recorded it when the connection
/// was made (SO_PEERCRED): not what the peer says of itself.
struct PeerCredentials {
  pid_t pid = 0;  ///< the process that connected (or listened, seen from the client)
  uid_t uid = 0;  ///< its effective user id
  gid_t gid = 0;  ///< its effective group id
};

/// Owns one connected stream socket descriptor. Shared as std::shared_ptr<Socket>.
///
/// Threads: `receive`, `send` and `close` may be called from any threads at once.
/// One thread at a time should receive (two readers would split frames between them);
/// concurrent `send` calls are serialised so their bytes never interleave.
/// `close` may run while another thread is blocked in `receive` or `send`: that call
/// returns at once with a failure, and the descriptor is released only after every
/// call that could still use it has returned, so no call ever touches a descriptor
/// number that the system may already have handed to someone else.
///
/// A socket made by `connect` or `Listener::accept` for a `tls+tcp://` address is
/// encrypted: `receive` returns the decrypted stream and the sends encrypt, with the same
/// calls and guarantees (its descriptor is non-blocking underneath, which the calls hide;
/// do not read or write the descriptor yourself). A receive that meets a record that fails
/// to decrypt or a TLS alert fails with EPROTO, and getTlsFailure says why; `close` and
/// `hangUp` send close_notify first.
class Socket {
  struct TlsKey {
    explicit TlsKey() = default;
  };
  friend class detail::TlsSocketMaker;

 public:
  /// Adopts `descriptor`, a connected stream socket; the Socket closes it.
  /// Throws std::invalid_argument for a negative descriptor.
  explicit Socket(int descriptor);
  /// Only the library can call it (the key is private): adopts `descriptor` with the TLS
  /// session whose handshake finished on it.
  Socket(TlsKey key, int descriptor, std::unique_ptr<detail::TlsSession> session);

  /// Closes the socket if it is still open. Never throws.
  ~Socket();

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&&) = delete;
  Socket& operator=(Socket&&) = delete;

  /// A connected pair of AF_UNIX stream sockets, for tests, examples and threads of
  /// one process. Throws std::system_error when the system refuses.
  [[nodiscard]] static std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> connectedPair();

  /// One POSIX recv into `buffer` with `flags`, its result unchanged: the byte count,
  /// 0 when the peer has closed, -1 on error with errno set. No retry, not even on
  /// EINTR. An empty `buffer` returns 0 at once without a system call. After `close`,
  /// returns -1 (errno EBADF) at once. Blocks as recv does. One exception: a blocking
  /// receive with MSG_WAITALL alone, of 256 KiB to 4 MiB on TCP, waits in poll with the
  /// socket's SO_RCVLOWAT raised to the bytes it still needs (put back before it
  /// returns), so that it is woken once, not per segment; its result is MSG_WAITALL's.
  [[nodiscard]] std::int64_t receive(std::span<std::int8_t> buffer, int flags);

  /// Writes all of `bytes`, looping over short writes and retrying EINTR; never raises
  /// SIGPIPE. Blocks until the kernel has taken every byte. Throws std::system_error
  /// when the connection fails or the socket is closed (or, on a descriptor the program
  /// made non-blocking, when the kernel has no room: EAGAIN). When that happens after some
  /// of the bytes went out, the peer would read the next bytes as the rest of them, so the
  /// connection is shut down both ways (hangUp) before the throw.
  void send(std::span<const std::int8_t> bytes);
  /// As above, for the bytes of `bytes`.
  void send(const ByteBuffer& bytes) { send(std::span<const std::int8_t>(bytes.span())); }

  /// Writes all of `pieces`, one after another, as one unit: with as few system calls as
  /// the kernel takes (`sendmsg` of up to 64 pieces each), none copied, and no other
  /// send's bytes between them. Otherwise as `send`.
  void sendGathered(std::span<const std::span<const std::int8_t>> pieces);

  /// Writes all of `bytes` unless `deadline` passes first (waiting for other senders
  /// counts). True when every byte was written. False when the deadline passed before any
  /// byte left: nothing was sent and the connection goes on as it was. When it passes
  /// after some bytes left, what was sent is part of a frame that can never be completed
  /// (the peer would read the next bytes as its rest), so the connection is shut down both
  /// ways (hangUp) and std::system_error with ETIMEDOUT is thrown. Other failures throw
  /// std::system_error as `send` does. Never raises SIGPIPE.
  [[nodiscard]] bool sendUntil(std::span<const std::int8_t> bytes, std::chrono::steady_clock::time_point deadline);

  /// As sendUntil, with a timeout of any length.
  template <class Rep, class Period>
  [[nodiscard]] bool sendFor(std::span<const std::int8_t> bytes, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(bytes, deadlineAfter(timeout));
  }

  /// Shuts the connection down in both directions, which ends any receive or send
  /// blocked on it, waits until no call still uses the descriptor, then closes it. Any
  /// thread, a receive service's stop callbacks included. While a receive service still
  /// watches the descriptor (it does until its next turn on this connection sees the end),
  /// the descriptor itself is released by that turn instead, so that its number cannot be
  /// reused while it is still watched; this call does not wait for it. Later calls do
  /// nothing. Never throws.
  void close() noexcept;

  /// Waits until a receive would return at once (bytes, decrypted bytes of a TLS record
  /// already received, the peer's end, or a failure) or `deadline` passes, without reading
  /// anything: true when it would, false at the deadline, after a signal, or at once once
  /// closing has begun. For a program that reads the socket itself (receiveMessage) and
  /// wants a bound on the wait; a poll of the descriptor would not see TLS bytes already
  /// decrypted. Never throws.
  bool waitReadable(std::chrono::steady_clock::time_point deadline) noexcept;
  /// As waitReadable, with a timeout of any length.
  template <class Rep, class Period>
  bool waitReadableFor(std::chrono::duration<Rep, Period> timeout) noexcept {
    return waitReadable(deadlineAfter(timeout));
  }

  /// Ends this side's sending and keeps receiving (a half-close): on a TLS connection
  /// close_notify is sent first, so the peer reads an ordered end; then the descriptor is
  /// shut down for writing. Later sends fail. Does nothing once closed. Never throws.
  void shutdownSending() noexcept;

  /// Shuts the connection down in both directions but keeps the descriptor: the peer
  /// sees the end of the stream, calls blocked on the socket return, later receives see
  /// the end and later sends fail. For a stream that can no longer be read in step.
  /// `close` still releases the descriptor. Does nothing once closed. Never throws.
  void hangUp() noexcept;

  /// False once `close` has begun.
  [[nodiscard]] bool isOpen() const noexcept;

  /// The descriptor, for socket options; -1 once closed. Do not close it yourself.
  [[nodiscard]] int getDescriptor() const noexcept { return descriptor.load(std::memory_order_relaxed); }

  /// Whether the connection is encrypted (TLS). Any thread.
  [[nodiscard]] bool isEncrypted() const noexcept { return tls != nullptr; }
  /// The peer of a TLS connection as its handshake verified it; nothing for a plain one.
  /// Any thread. Throws std::bad_alloc.
  [[nodiscard]] std::optional<TlsPeer> getTlsPeer() const { return tlsPeer; }
  /// What ended a TLS connection (a code of tlsCategory, or the system's), once a receive
  /// or a send has failed on it; empty before, and for a plain connection. Any thread.
  [[nodiscard]] std::error_code getTlsFailure() const noexcept;
  /// The peer of a unix socket: its pid, uid and gid when it connected (SO_PEERCRED);
  /// nothing for other sockets, or once closed. Any thread. Never throws.
  [[nodiscard]] std::optional<PeerCredentials> getPeerCredentials() const noexcept;

 private:
  friend class detail::SocketAccess;
  friend class detail::SocketHold;

  /// Registers one call that will use the descriptor; false (and nothing registered)
  /// once closing has begun. Paired with `release`.
  bool acquire() noexcept;
  void release() noexcept;
  /// A hold keeps the descriptor open past `close` (see detail::SocketHold); false, and
  /// nothing held, once closing has begun. Paired with `releaseHold`.
  bool acquireHold() noexcept;
  void releaseHold() noexcept;
  // Reached through detail::SocketAccess, which documents them.
  bool waitReadable(const Doorbell& bell, std::chrono::steady_clock::time_point deadline) noexcept;
  bool waitForHangUp(const Doorbell& bell, std::chrono::steady_clock::time_point deadline) noexcept;
  [[nodiscard]] bool isNonBlocking() const noexcept;
  [[nodiscard]] bool hasBufferedInput() const noexcept;
  [[nodiscard]] std::optional<int> exchangeReceiveMark(int bytes) noexcept;
  [[nodiscard]] bool readAwaitsRoom() const noexcept;
  void allowDecryptAhead();

  /// The TLS forms of receive and the sends, on an acquired descriptor.
  std::int64_t receiveTls(std::span<std::int8_t> buffer, int flags);
  /// receiveTls from the session itself, and from what a thread decrypted ahead.
  std::int64_t receiveFromSession(std::span<std::int8_t> buffer, int flags);
  std::int64_t receiveDecrypted(std::span<std::int8_t> buffer, int flags);
  /// For a TLS receive with `got` bytes that would wait for more: what it returns now
  /// (`got`, or -1 with EAGAIN when `flags` forbid a wait and it has none), or nothing
  /// when it waits.
  static std::optional<std::int64_t> returnWithoutWaiting(std::size_t got, int flags) noexcept;
  /// What a TLS receive that met the session's end (`closed`) or failure returns.
  std::int64_t receiveEnd(bool closed) noexcept;
  /// A receive of at least this many bytes from the session starts the thread that
  /// decrypts ahead, where that is allowed.
  static constexpr std::int64_t decryptAheadFrom = 16384;
  /// Writes `pieces` through the session, small ones gathered into full records; sets
  /// `begun` once any byte was handed to it. 0 or the errno of the failure, or -1 with the
  /// failure kept in the session; ETIMEDOUT when `deadline` passed.
  int sendTls(std::span<const std::span<const std::int8_t>> pieces, std::chrono::steady_clock::time_point deadline,
              bool& begun);
  /// sendTls's records, made and handed to the session, which sends them or keeps them.
  int encryptTls(std::span<const std::span<const std::int8_t>> pieces, std::chrono::steady_clock::time_point deadline,
                 bool& begun);
  int writeTls(std::span<const std::int8_t> bytes, std::chrono::steady_clock::time_point deadline, bool& begun);
  /// Sends what the session keeps, waiting for room until `deadline`: 0, ETIMEDOUT, or -1
  /// with the failure kept in the session.
  int flushTls(std::chrono::steady_clock::time_point deadline);
  /// Units of at least this many bytes (two records' worth) have their records gathered
  /// into large sends: a send for each record costs the sender, and on loopback the
  /// reader too, more than the copy into the gathering buffer.
  static constexpr std::size_t gatherFrom = std::size_t{32} * 1024;
  /// The first unit of at least largeUnit bytes raises the kernel's send buffer of the
  /// socket to largeSendBuffer (when it is smaller, and as far as the system allows): with
  /// the default, a large message crosses in many rounds of the sender filling the buffer
  /// and waiting for the reader to empty it. Only connections that send large messages
  /// pay for the room, and only while bytes wait in it.
  static constexpr std::size_t largeUnit = std::size_t{256} * 1024;
  static constexpr int largeSendBuffer = 2 * 1024 * 1024;
  /// Raises the send buffer for `pieces` if they are the first large unit. During a send
  /// turn, with the descriptor in use.
  void raiseSendBufferFor(std::span<const std::span<const std::int8_t>> pieces) noexcept;
  /// Waits on the descriptor for `events` (or its hang-up or failure) until `deadline`: 1
  /// when it came, 0 when the deadline passed first, -1 for a signal.
  int pollDescriptor(short events, std::chrono::steady_clock::time_point deadline) noexcept;
  /// Throws for a TLS send that failed with `error` (see sendTls), after the connection is
  /// shut down if part of it went out.
  [[noreturn]] void failTlsSend(int error, bool begun);
  /// Notes that this side ends the stream, and sends close_notify on a TLS connection.
  void endStreamHere() noexcept;

  /// Closes the descriptor once: by `close`, or by whichever call or hold ends last.
  void closeDescriptor() noexcept;
  /// Waits in ppoll for `events` on this socket (besides hang-ups and errors, which are
  /// always reported) or for `bell` (when not null), until `deadline`; true when this
  /// socket reported one.
  bool pollWith(short events, const Doorbell* bell, std::chrono::steady_clock::time_point deadline) noexcept;
  /// After a send failed with `error` once `written` bytes of a unit not yet all written
  /// had gone out: a part-written unit leaves the peer reading the next bytes as its rest,
  /// so the connection is shut down both ways. Throws std::system_error.
  [[noreturn]] void failSend(int fd, int error, std::size_t written);

  /// The word `users`: bit 63 marks the socket closing, bits 32-62 count holds, and the
  /// low 32 bits count calls using the descriptor.
  static constexpr std::uint64_t closingBit = std::uint64_t{1} << 63;
  static constexpr std::uint64_t oneHold = std::uint64_t{1} << 32;
  static constexpr std::uint64_t callMask = oneHold - 1;

  const int ownedDescriptor;
  std::atomic<int> descriptor;
  std::atomic<std::uint64_t> users{0};
  std::atomic<bool> descriptorClosed{false};
  /// Whose turn it is to send: one sender at a time, so bytes never interleave. A flag under
  /// a mutex rather than a timed mutex, so that a timed send can wait for its turn with a
  /// deadline (and ThreadSanitizer understands the wait).
  class SendTurn;
  std::mutex sendLock;
  std::condition_variable sendTurnFree;
  bool sending = false;           ///< under sendLock
  bool sendBufferRaised = false;  ///< during a send turn
  std::mutex closeLock;
  bool closeBegun = false;  ///< under closeLock
  /// The TLS session of an encrypted connection, or null; and the peer it verified.
  const std::unique_ptr<detail::TlsSession> tls;
  const std::optional<TlsPeer> tlsPeer;
  /// Decrypts a busy TLS connection's records on a thread of its own; null unless the
  /// connection's one receiving thread allowed it (before anyone else used the socket).
  std::unique_ptr<detail::DecryptAhead> ahead;
  /// This side shut the connection down (hangUp, close): a TLS stream that ends then ends
  /// as a plain one does, not as a record cut short.
  std::atomic<bool> shutHere{false};
  /// The last TLS receive without waiting stopped for room to write (readAwaitsRoom).
  std::atomic<bool> readWantsRoom{false};
  /// A TLS receive returned bytes and then met the session's end or failure, which the
  /// next receive reports: input to read, though the descriptor may have none.
  std::atomic<bool> readEndPending{false};
};

}  // namespace quorvex
