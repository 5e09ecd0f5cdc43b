// The OpenSSL objects behind TlsContext and TlsSession, for their sources only.
// Internal: not installed (see README.md here); compiled only in builds with OpenSSL.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "quorvex/detail/tls/recordlayer.hpp"
#include "quorvex/detail/tls/socketbio.hpp"
#include "quorvex/detail/tls/tlscontext.hpp"
#include "quorvex/detail/tls/tlssession.hpp"

namespace quorvex::detail {

struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

class TlsContext::Native {
 public:
  std::unique_ptr<SSL_CTX, SslContextFree> context;
  std::string serverName;  // a client's name to check instead of the connect address's host
  bool verifyPeer = true;
};

class TlsSession::Native {
 public:
  explicit Native(int descriptor) noexcept : bio(descriptor) {}
  SocketBioState bio;  // before `ssl`, whose BIO points at it: it goes after
  std::unique_ptr<SSL, SslFree> ssl;
  TrafficSecrets secrets;                // handed over by OpenSSL during a TLS 1.3 handshake
  std::unique_ptr<RecordLayer> records;  // after a TLS 1.3 handshake: the records' own layer
};

// The newest error OpenSSL queued on this thread as a code of tlsCategory, with the queue
// emptied; `fallback` when it queued none.
[[nodiscard]] std::error_code takeTlsError(std::error_code fallback) noexcept;

}  // namespace quorvex::detail
