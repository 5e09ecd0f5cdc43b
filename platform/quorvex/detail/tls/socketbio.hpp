// SocketBio: the BIO through which a TLS session reads and writes its descriptor.
// Internal: not installed (see README.md here); compiled only in builds with OpenSSL.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvex::detail {

// What the BIO of one session knows: its descriptor (non-blocking, not owned) and the
// bytes of records made and not yet sent. Owned by the session; used under its lock.
//
// A write through the BIO never waits and never fails for want of room: what the socket
// does not take is kept, in order, and sent by the next flush. OpenSSL is then never left
// halfway through a write, which matters because a read must be able to write too (the
// reply a key update owes the peer): a read's write while a write waits to be retried
// breaks the session. The session bounds what is kept by not writing while it holds much.
class SocketBioState {
 public:
  explicit SocketBioState(int descriptor) noexcept : descriptor(descriptor) {}

  // While gathering, records are kept and sent together once gatherBytes are there: one
  // send per 256 KiB instead of one per 16 KiB record.
  void gather(bool on) noexcept { gathering = on; }
  [[nodiscard]] bool isGathering() const noexcept { return gathering; }
  // Once the handshake is over its flushes no longer report want write: a post-handshake
  // message (a key update's reply) is kept like any record.
  void established() noexcept { handshakeOver = true; }
  // Sends what is kept, without waiting: 0 when all went, EAGAIN when the socket has no
  // room for the rest, or the errno of the failure (what was kept is then dropped). The
  // buffer is let go once empty.
  [[nodiscard]] int flush() noexcept;
  // Bytes kept and not yet sent.
  [[nodiscard]] std::size_t unsent() const noexcept { return kept - sent; }
  // The last read of the descriptor took less than it asked for: it had no more then.
  [[nodiscard]] bool lastReadEmptied() const noexcept { return emptied; }

  // For records made in place: room for `size` bytes behind what is kept (nullptr when
  // there is no memory for it), which `commit` then keeps (0 to keep none). Between the
  // two, `flush` may send what was kept before; the room stays where it is.
  [[nodiscard]] std::uint8_t* reserve(std::size_t size) noexcept;
  void commit(std::size_t size) noexcept;
  // One recv(2) of the descriptor, as the BIO reads it.
  ssize_t receive(std::uint8_t* into, std::size_t size) noexcept;

  static constexpr std::size_t gatherBytes = std::size_t{256} * 1024;

 private:
  friend struct SocketBioCalls;

  // Keeps `bytes` behind what is kept: false when there is no memory for them.
  bool keep(const char* bytes, std::size_t size) noexcept;
  // Room for `size` more bytes behind what is kept: false when there is no memory for it.
  bool makeRoom(std::size_t size) noexcept;

  const int descriptor;
  bool gathering = false;
  bool handshakeOver = false;
  bool emptied = false;
  bool reserving = false;          // between reserve and commit
  std::unique_ptr<char[]> buffer;  // `capacity` bytes, while records are kept
  std::size_t capacity = 0;
  std::size_t kept = 0;  // bytes in `buffer`
  std::size_t sent = 0;  // of them, already sent
};

// Gives `ssl` one BIO over `state`'s descriptor for reading and writing: OpenSSL's own
// socket BIO writes with write(2), which raises SIGPIPE when the peer has gone; this one
// sends with MSG_NOSIGNAL. `state` must outlive `ssl`. False when OpenSSL has no memory
// for it.
[[nodiscard]] bool attachSocketBio(SSL* ssl, SocketBioState& state) noexcept;

}  // namespace quorvex::detail
