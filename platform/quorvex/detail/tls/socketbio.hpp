// SocketBio: the BIO through which a TLS session reads and writes its descriptor.
// Internal: not installed (see README.md here); compiled only in builds with OpenSSL.
#pragma once

#include <openssl/ssl.h>

namespace quorvex::detail {

// Gives `ssl` one BIO over `descriptor` (non-blocking, not owned) for reading and writing:
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has
// gone; this one sends with MSG_NOSIGNAL. False when OpenSSL has no memory for it.
[[nodiscard]] bool attachSocketBio(SSL* ssl, int descriptor) noexcept;

}  // namespace quorvex::detail
