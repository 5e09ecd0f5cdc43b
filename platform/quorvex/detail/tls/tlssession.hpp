// TlsSession: one connection's TLS state, stepped without waiting.
// Internal: not installed (see README.md here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include "quorvex/tls.hpp"

namespace quorvex::detail {

// What a step of a session did.
enum class TlsStatus : std::uint8_t {
  done,       // the call did its work (`bytes` of it for a read or a write)
  wantRead,   // it needs bytes from the socket: poll for readable, then call again
  wantWrite,  // it needs room in the socket: poll for writable, then call again
  closed,     // the peer sent close_notify: the stream ended in order
  failed      // the connection is over: `failure` says why
};

struct TlsResult {
  TlsStatus status = TlsStatus::done;
  std::size_t bytes = 0;
  // A read that was done: the session holds nothing more, and the descriptor had no more
  // when last read. Another read now would only find it empty, as after a short recv.
  bool drained = false;
};

// One TLS connection over a non-blocking descriptor that the session does not own (its
// Socket or handshaker does). Made by TlsContext::newSession.
//
// Threads: every call may come from any thread; they are serialised by the session's lock,
// held only for the call (no call waits). One thread reads while others write, as a
// Socket's receiving thread and its senders do.
class TlsSession {
 public:
  class Native;  // OpenSSL's objects, kept out of this header
  explicit TlsSession(std::unique_ptr<Native> native) noexcept;
  ~TlsSession();

  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One step of the handshake: done once it has finished (the peer is verified), else
  // wantRead/wantWrite, or failed.
  TlsResult handshake() noexcept;
  // Decrypts into `into` what the records received hold, as much as is there; never more
  // than one read of the socket per record. done with `bytes` > 0, wantRead when nothing
  // whole is there yet, wantWrite while the replies the protocol owes (key updates), kept
  // for want of room, are past a bound (poll for writable and call again), closed, or
  // failed.
  TlsResult read(std::span<std::int8_t> into) noexcept;
  // Encrypts and writes `bytes` (at most writeBytes are taken at once): done with the bytes
  // taken, which may be kept in the session while the socket has no room; wantWrite,
  // before taking any, while too much is kept (poll for writable and call again), or
  // failed. Whatever was taken is sent by the writes after it or by flush.
  TlsResult write(std::span<const std::int8_t> bytes) noexcept;
  // While on, the records of writes are kept and sent in large pieces (`flush` sends what
  // is kept); off, each goes out as it is made, as far as the socket has room. For one
  // large write at a time.
  void gather(bool on) noexcept;
  // Sends the records kept, without waiting: done, wantWrite while some are left, or
  // failed.
  TlsResult flush() noexcept;
  // Sends close_notify once, without waiting; what the socket has no room for goes only
  // with a later flush.
  void notifyClose() noexcept;
  // Decrypted or received bytes held in the session that the descriptor no longer shows.
  [[nodiscard]] bool hasBuffered() noexcept;
  // Of `wanted` more bytes of plaintext, how many bytes the descriptor must still bring at
  // least (0 when the session cannot tell).
  [[nodiscard]] std::size_t bytesStillToCome(std::size_t wanted) noexcept;

  // After failed: the cause, a code of tlsCategory (or the system's, for a failed
  // descriptor); and, when a certificate was refused, why ("certificate has expired").
  [[nodiscard]] std::error_code getFailure() const noexcept;
  [[nodiscard]] std::string describeVerification() const;
  // After the handshake: the peer as its certificate names it.
  [[nodiscard]] TlsPeer getPeer() const;

  // The most plaintext one record carries.
  static constexpr std::size_t recordBytes = 16384;
  // The most plaintext one write takes (a gathering write over the session's own record
  // layer takes up to SocketBioState::gatherBytes).
  static constexpr std::size_t writeBytes = 4 * recordBytes;
  // Replies a read owes the peer that are kept, at most, before reads wait for room.
  static constexpr std::size_t repliesKept = std::size_t{64} * 1024;

 private:
  // Under lock: what the failed call's result `outcome` means (want read or write, the
  // peer's close_notify, or a failure, which is kept).
  TlsResult settle(int outcome) noexcept;
  // Under lock: the most plaintext one write takes now.
  [[nodiscard]] std::size_t largestWrite() const noexcept;
  // Under lock: what a gathering session keeps before a write waits for room.
  [[nodiscard]] std::size_t gatherRoom() const noexcept;
  // Under lock: the descriptor failed with `error` while the session sent what it kept.
  TlsResult failWith(int error) noexcept;
  TlsResult failWith(std::error_code cause) noexcept;

  mutable std::mutex lock;
  std::unique_ptr<Native> native;  // under lock
  std::error_code failure;         // under lock
  std::string verification;        // under lock
  bool closeSent = false;          // under lock
  bool starved = false;            // under lock: the last read wanted the descriptor's bytes
};

}  // namespace quorvex::detail
