// Test helpers: X.509 certificates with OpenSSL's API, in memory.
#include "support/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace quorvex::testing {
namespace {

// Makes P-256 keys and X.509 certificates and passes them around as PEM text. Both authorities and
// end certificates go through build, which fills in, extends and finally signs one certificate; a
// TestAuthority keeps only its own PEM and parses it again for each certificate it issues. OpenSSL
// objects are held by unique_ptrs with these deleters, so a failed check, which throws, still
// frees them. Loading an identity into a TLS context reports failure by its result instead.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("cannot make a test certificate: ") + what);
  }
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The memory BIO keeps ownership of its buffer, which has no terminating zero, so the text is
// copied by length before the BIO is freed on return.
std::string pemOf(X509* certificate) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

// The null cipher and passphrase arguments leave the key unencrypted, so parse can read it back
// without a password.
std::string pemOf(EVP_PKEY* key) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

// The value uses OpenSSL's configuration syntax; text it cannot parse yields null and throws.
// X509_add_ext appends a copy, which is why the local extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate of `subject` for `key`, signed by `issuerKey` as `issuer` (itself when null).
Certificate build(const Subject& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  // Shared by all calls in the process, so certificates from one issuer get different serial
  // numbers.
  static long serial = 1;
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate");
  X509* const made = certificate.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
  // The offset is in seconds from now, and a negative one puts the start in the past.
  X509_gmtime_adj(X509_getm_notBefore(made), static_cast<long>(subject.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(made), static_cast<long>(subject.notAfter.count()));
  X509_set_pubkey(made, key);
  // Points into the certificate, so adding the entry changes it in place and there is nothing to
  // free.
  X509_NAME* const name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.commonName.c_str()), -1, -1, 0);
  // Copies the name, so for a self-signed certificate the common name must have been added
  // already.
  X509_set_issuer_name(made, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* const signer = issuer != nullptr ? issuer : made;
  // Verifiers accept a certificate as an issuer only with CA:TRUE and keyCertSign, which end
  // certificates are denied.
  addExtension(made, signer, NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(made, signer, NID_key_usage,
               authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (!authority) {
    addExtension(made, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string names;
  for (const std::string& alternative : subject.alternativeNames) {
    names += (names.empty() ? "" : ",") + alternative;
  }
  if (!names.empty()) {
    addExtension(made, signer, NID_subject_alt_name, names);
  }
  // Comes last because the signature covers every field and extension above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(made, issuerKey, EVP_sha256()) > 0, "signature");
  return certificate;
}

// The certificate and the key of `issued`, parsed; null where the text is not PEM.
std::pair<Certificate, Key> parse(const Issued& issued) {
  // The BIOs read the strings in place without copying, so issued must outlive them.
  const std::unique_ptr<BIO, BioFree> certificateText(
      BIO_new_mem_buf(issued.certificatePem.data(), static_cast<int>(issued.certificatePem.size())));
  const std::unique_ptr<BIO, BioFree> keyText(
      BIO_new_mem_buf(issued.keyPem.data(), static_cast<int>(issued.keyPem.size())));
  return {Certificate(PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr)),
          Key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr))};
}

}  // namespace

TestAuthority TestAuthority::make(const std::string& name) {
  const Key key = newKey();
  // With no issuer and its own key as the signing key, the authority is a self-signed root.
  const Certificate certificate =
      build({name, {}, std::chrono::hours(-1), std::chrono::hours(48)}, key.get(), nullptr, key.get(), true);
  TestAuthority authority;
  authority.own = {pemOf(certificate.get()), pemOf(key.get())};
  return authority;
}

Issued TestAuthority::issue(const Subject& subject) const {
  const auto [issuer, issuerKey] = parse(own);
  // Must precede build, which would take a null issuer as a request for a self-signed certificate.
  check(issuer && issuerKey, "issuer");
  const Key key = newKey();
  const Certificate certificate = build(subject, key.get(), issuer.get(), issuerKey.get(), false);
  return {pemOf(certificate.get()), pemOf(key.get())};
}

// The result is an end certificate naming itself as issuer, so no TestAuthority's certificate
// verifies it.
Issued TestAuthority::selfSigned(const Subject& subject) {
  const Key key = newKey();
  const Certificate certificate = build(subject, key.get(), nullptr, key.get(), false);
  return {pemOf(certificate.get()), pemOf(key.get())};
}

// The context takes its own references, so the parsed objects can be freed on return. With the
// certificate set first, OpenSSL refuses a key that does not match it.
bool useIdentity(ssl_ctx_st* context, const Issued& identity) {
  const auto [certificate, key] = parse(identity);
  return certificate && key && SSL_CTX_use_certificate(context, certificate.get()) == 1 &&
         SSL_CTX_use_PrivateKey(context, key.get()) == 1;
}

// Covers both the host name and the loopback address, so a client may connect by either; the
// validity times keep Subject's defaults.
Subject localServer() { return {"localhost", {"DNS:localhost", "IP:127.0.0.1"}}; }

}  // namespace quorvex::testing
