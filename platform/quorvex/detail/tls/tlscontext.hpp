// TlsContext: what one TlsOptions makes of OpenSSL's context, for a client or a server.
// Internal: not installed (see README.md here).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quorvex/detail/tls/tlssession.hpp"
#include "quorvex/tls.hpp"

namespace quorvex::detail {

// The certificates, the trust and the protocol settings of a side, loaded once and shared
// by the sessions made from it. Immutable once made; any thread.
class TlsContext {
 public:
  enum class Role : std::uint8_t { client, server };

  // Loads what `options` names for `role`. Throws std::system_error naming `address`: a
  // code of tlsCategory when a certificate, a key or the CAs cannot be loaded or do not
  // match, std::errc::protocol_not_supported (saying "built without TLS") in a build
  // without OpenSSL, and std::invalid_argument when a server has no certificate or key or
  // a verifying client trusts no CA.
  [[nodiscard]] static std::shared_ptr<const TlsContext> make(const TlsOptions& options, Role role,
                                                              const std::string& address);

  class Native;  // OpenSSL's context, kept out of this header
  explicit TlsContext(std::unique_ptr<Native> native, Role role) noexcept;
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session over `descriptor` (non-blocking, not owned). A client checks the server's
  // certificate against `host` (a name, or an IP address) and sends it as SNI when it is a
  // name. Throws std::system_error (tlsCategory) or std::bad_alloc.
  [[nodiscard]] std::unique_ptr<TlsSession> newSession(int descriptor, const std::string& host) const;

  [[nodiscard]] Role getRole() const noexcept { return role; }

 private:
  std::unique_ptr<Native> native;
  Role role;
};

}  // namespace quorvex::detail
