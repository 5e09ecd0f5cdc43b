// Test helpers: a certificate authority made at run time, and the certificates it issues.
// No private key is ever written to the source tree.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quorvex::testing {

// A certificate and its private key, as PEM text.
struct Issued {
  std::string certificatePem;
  std::string keyPem;
};

// What a certificate says and how long it holds.
struct Subject {
  std::string commonName;
  // "DNS:localhost", "IP:127.0.0.1", ...
  std::vector<std::string> alternativeNames;
  // Valid from now + notBefore to now + notAfter.
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

// A self-signed CA with a P-256 key, made anew by each call of `make`.
class TestAuthority {
 public:
  // Throws std::runtime_error when OpenSSL refuses.
  [[nodiscard]] static TestAuthority make(const std::string& name = "quorvex test CA");

  // A certificate for `subject`, signed by this CA.
  [[nodiscard]] Issued issue(const Subject& subject) const;
  // A certificate for `subject` signed by its own key: trusted by no one.
  [[nodiscard]] static Issued selfSigned(const Subject& subject);

  [[nodiscard]] const std::string& getCertificatePem() const noexcept { return own.certificatePem; }

 private:
  Issued own;
};

// Makes OpenSSL context `context` present `identity` (for peers written with OpenSSL
// itself, beside quorvex). False when OpenSSL refuses.
[[nodiscard]] bool useIdentity(ssl_ctx_st* context, const Issued& identity);

// The certificate a local TLS server usually gets: CN=localhost, DNS:localhost and
// IP:127.0.0.1.
[[nodiscard]] Subject localServer();

}  // namespace quorvex::testing
