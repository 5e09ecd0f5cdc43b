// SocketBio: the BIO through which a TLS session reads and writes its descriptor.
// Internal: not installed (see README.md here); compiled only in builds with OpenSSL.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>

namespace quorvex::detail {

// What the BIO of one session knows: its descriptor (non-blocking, not owned) and, while
// a large write gathers its records, the records not yet sent. Owned by the session;
// used under its lock.
class SocketBioState {
 public:
  explicit SocketBioState(int descriptor) noexcept : descriptor(descriptor) {}

  // While gathering, records are kept (up to gatherBytes) and sent together: one send per
  // 256 KiB instead of one per 16 KiB record.
  void gather(bool on) noexcept { gathering = on; }
  // Sends what is kept, without waiting: 0 when all went, EAGAIN when the socket has no
  // room for the rest, or the errno of the failure. The buffer is let go once empty.
  [[nodiscard]] int flush() noexcept;
  [[nodiscard]] bool hasPending() const noexcept { return kept != 0; }

  static constexpr std::size_t gatherBytes = std::size_t{256} * 1024;

 private:
  friend struct SocketBioCalls;

  const int descriptor;
  bool gathering = false;
  std::unique_ptr<char[]> buffer;  // gatherBytes, while records are kept
  std::size_t kept = 0;            // bytes in `buffer`
  std::size_t sent = 0;            // of them, already sent
};

// Gives `ssl` one BIO over `state`'s descriptor for reading and writing: OpenSSL's own
// socket BIO writes with write(2), which raises SIGPIPE when the peer has gone; this one
// sends with MSG_NOSIGNAL. `state` must outlive `ssl`. False when OpenSSL has no memory
// for it.
[[nodiscard]] bool attachSocketBio(SSL* ssl, SocketBioState& state) noexcept;

}  // namespace quorvex::detail
