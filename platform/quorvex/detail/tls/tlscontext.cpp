// TlsContext: OpenSSL's context made from TlsOptions; and the TLS error category.
#include "quorvex/detail/tls/tlscontext.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "quorvex/detail/tls/socketbio.hpp"
#include "quorvex/detail/tls/tlsnative.hpp"

namespace quorvex {
namespace {

class TlsCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "quorvex tls"; }
  [[nodiscard]] std::string message(int code) const override {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(code));
    return reason != nullptr ? reason : "TLS error " + std::to_string(code);
  }
};

const TlsCategory category;

}  // namespace

bool hasTls() noexcept { return true; }

const std::error_category& tlsCategory() noexcept { return category; }

namespace detail {

std::error_code takeTlsError(std::error_code fallback) noexcept {
  // The newest error is the one the TLS layer reports ("certificate verify failed"); the
  // older ones are what led to it inside the crypto library.
  const unsigned long newest = ERR_peek_last_error();
  ERR_clear_error();
  if (newest == 0) {
    return fallback;
  }
  if (ERR_SYSTEM_ERROR(newest)) {
    return {static_cast<int>(ERR_GET_REASON(newest)), std::generic_category()};
  }
  return {static_cast<int>(newest & INT_MAX), tlsCategory()};
}

namespace {

// What one receive of a session may read ahead: four full records.
constexpr std::size_t readAheadBytes = std::size_t{4} * (16384 + 256);

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// Throws what OpenSSL queued for `what`, naming the address.
[[noreturn]] void failLoading(const std::string& what, const std::string& address) {
  const std::error_code code = takeTlsError({static_cast<int>(std::errc::invalid_argument), std::generic_category()});
  throw std::system_error(code, "cannot load the " + what + " for " + address);
}

std::unique_ptr<BIO, BioFree> memoryOf(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The leaf certificate and the rest of the chain from PEM text.
bool useChainPem(SSL_CTX* context, const std::string& pem) {
  const auto bio = memoryOf(pem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!bio || !leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    return false;
  }
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {  // takes `next` when it succeeds
      X509_free(next);
      return false;
    }
  }
  ERR_clear_error();  // the end of the text is reported as an error
  return true;
}

bool useKeyPem(SSL_CTX* context, const std::string& pem) {
  const auto bio = memoryOf(pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return bio && key && SSL_CTX_use_PrivateKey(context, key.get()) == 1;
}

// Every certificate of PEM text as a trusted CA; how many were added, or -1.
int trustPem(SSL_CTX* context, const std::string& pem) {
  const auto bio = memoryOf(pem);
  if (!bio) {
    return -1;
  }
  X509_STORE* const store = SSL_CTX_get_cert_store(context);
  int added = 0;
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const std::unique_ptr<X509, X509Free> owned(next);
    if (X509_STORE_add_cert(store, next) != 1) {
      return -1;
    }
    ++added;
  }
  ERR_clear_error();
  return added;
}

void loadIdentity(SSL_CTX* context, const TlsOptions& options, const std::string& address) {
  if (!options.certificatePem.empty()
          ? !useChainPem(context, options.certificatePem)
          : SSL_CTX_use_certificate_chain_file(context, options.certificateFile.c_str()) != 1) {
    failLoading("certificate chain", address);
  }
  if (!options.privateKeyPem.empty()
          ? !useKeyPem(context, options.privateKeyPem)
          : SSL_CTX_use_PrivateKey_file(context, options.privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    failLoading("private key", address);
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    failLoading("private key (it does not match the certificate)", address);
  }
}

// The CAs `options` names; whether there are any.
bool loadTrust(SSL_CTX* context, const TlsOptions& options, const std::string& address) {
  bool any = false;
  if (!options.caFile.empty() || !options.caDirectory.empty()) {
    if (SSL_CTX_load_verify_locations(context, options.caFile.empty() ? nullptr : options.caFile.c_str(),
                                      options.caDirectory.empty() ? nullptr : options.caDirectory.c_str()) != 1) {
      failLoading("trusted CAs", address);
    }
    any = true;
  }
  if (!options.caPem.empty()) {
    if (trustPem(context, options.caPem) <= 0) {
      failLoading("trusted CAs", address);
    }
    any = true;
  }
  if (options.systemCas) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
      failLoading("system's trusted CAs", address);
    }
    any = true;
  }
  return any;
}

// OpenSSL's key log line "LABEL <client random> <secret>", for the two application traffic
// secrets, kept in the session in binary.
void keepTrafficSecret(const SSL* ssl, const char* line) {
  auto* const session = static_cast<TlsSession::Native*>(SSL_get_app_data(ssl));
  if (session == nullptr) {
    return;
  }
  const std::string_view text(line);
  const std::size_t labelEnd = text.find(' ');
  const std::size_t randomEnd = labelEnd == std::string_view::npos ? labelEnd : text.find(' ', labelEnd + 1);
  if (randomEnd == std::string_view::npos) {
    return;
  }
  const std::string_view label = text.substr(0, labelEnd);
  const std::string_view hex = text.substr(randomEnd + 1);
  TrafficSecrets& secrets = session->secrets;
  const bool isClient = label == "CLIENT_TRAFFIC_SECRET_0";
  if (!isClient && label != "SERVER_TRAFFIC_SECRET_0") {
    return;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE>& into = isClient ? secrets.client : secrets.server;
  std::size_t& length = isClient ? secrets.clientLength : secrets.serverLength;
  // The secret is the line's last field, so its text ends where the line does.
  if (OPENSSL_hexstr2buf_ex(into.data(), into.size(), &length, hex.data(), '\0') != 1) {
    OPENSSL_cleanse(into.data(), into.size());
    length = 0;
    ERR_clear_error();
  }
}

}  // namespace

TlsContext::TlsContext(std::unique_ptr<Native> made, Role side) noexcept : native(std::move(made)), role(side) {}

TlsContext::~TlsContext() = default;

std::shared_ptr<const TlsContext> TlsContext::make(const TlsOptions& options, Role role, const std::string& address) {
  const bool server = role == Role::server;
  const bool hasIdentity = !options.certificateFile.empty() || !options.certificatePem.empty();
  const bool hasKey = !options.privateKeyFile.empty() || !options.privateKeyPem.empty();
  if (server && (!hasIdentity || !hasKey)) {
    throw std::invalid_argument("a TLS listener needs a certificate chain and a private key, for " + address);
  }
  if (hasIdentity != hasKey) {
    throw std::invalid_argument("a TLS certificate needs its private key and the other way round, for " + address);
  }
  ERR_clear_error();
  auto native = std::make_unique<Native>();
  native->context.reset(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX* const context = native->context.get();
  if (context == nullptr) {
    failLoading("TLS context", address);
  }
  // TLS 1.3 unless 1.2 is allowed; never older. Renegotiation (1.2) is refused: it would let
  // a peer make this side do a handshake's work at any moment.
  SSL_CTX_set_min_proto_version(context, options.allowTls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // AES-128-GCM first: a third faster than AES-256-GCM where AES instructions run it, and
  // at the strength TLS 1.3 asks of every implementation.
  if (SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") !=
      1) {
    failLoading("TLS 1.3 cipher suites", address);
  }
  if (options.allowTls12 && SSL_CTX_set_cipher_list(context, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    failLoading("TLS 1.2 cipher suites", address);
  }
  // Partial writes: a write returns once a record has gone, so a large payload is written
  // record by record without a copy. Released buffers: an idle connection keeps none.
  SSL_CTX_set_mode(context,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // The buffer OpenSSL reads ahead into, for the sessions that keep its record layer (see
  // newSession).
  SSL_CTX_set_default_read_buffer_len(context, readAheadBytes);
  // The traffic secrets a TLS 1.3 handshake ends with go to the session (never to a file):
  // its own record layer is keyed from them.
  SSL_CTX_set_keylog_callback(context, keepTrafficSecret);
  if (server) {
    // No session tickets: every connection is a full handshake, and a server writes nothing
    // its client did not ask for.
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  }
  if (hasIdentity) {
    loadIdentity(context, options, address);
  }
  const bool trusts = loadTrust(context, options, address);
  if (server) {
    if (options.requireClientCertificate && !trusts) {
      throw std::invalid_argument("a TLS listener that requires client certificates needs trusted CAs, for " + address);
    }
    // A client certificate is asked for (and verified) only where there is a CA to verify
    // it by.
    const int mode = !trusts
                         ? SSL_VERIFY_NONE
                         : SSL_VERIFY_PEER | (options.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(context, mode, nullptr);
  } else {
    if (options.verifyPeer && !trusts) {
      throw std::invalid_argument("a TLS client that verifies its server needs trusted CAs, for " + address);
    }
    SSL_CTX_set_verify(context, options.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  }
  native->serverName = options.serverName;
  native->verifyPeer = options.verifyPeer;
  return std::make_shared<const TlsContext>(std::move(native), role);
}

std::unique_ptr<TlsSession> TlsContext::newSession(int descriptor, const std::string& host) const {
  ERR_clear_error();
  auto session = std::make_unique<TlsSession::Native>(descriptor);
  session->ssl.reset(SSL_new(native->context.get()));
  SSL* const ssl = session->ssl.get();
  if (ssl == nullptr) {
    throw std::system_error(takeTlsError(std::make_error_code(std::errc::not_enough_memory)),
                            "cannot make a TLS session");
  }
  // Through a BIO of the library's own: the socket's writes must never raise SIGPIPE.
  if (!attachSocketBio(ssl, session->bio)) {
    throw std::system_error(takeTlsError(std::make_error_code(std::errc::not_enough_memory)),
                            "cannot make a TLS session");
  }
  SSL_set_app_data(ssl, session.get());
  // No reading ahead during the handshake: a TLS 1.3 session's records after it are then
  // all still in the socket for the session's own record layer (see TlsSession).
  SSL_set_read_ahead(ssl, 0);
  if (role == Role::server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    const std::string& name = native->serverName.empty() ? host : native->serverName;
    in6_addr numeric{};
    const bool isAddress =
        ::inet_pton(AF_INET, name.c_str(), &numeric) == 1 || ::inet_pton(AF_INET6, name.c_str(), &numeric) == 1;
    bool named = true;
    if (isAddress) {
      // An IP address is matched against the certificate's IP entries, and sent as no SNI.
      named = !native->verifyPeer || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
              (!native->verifyPeer || SSL_set1_host(ssl, name.c_str()) == 1);
    }
    if (!named) {
      throw std::system_error(takeTlsError(std::make_error_code(std::errc::invalid_argument)),
                              "cannot check the TLS peer's name " + name);
    }
  }
  return std::make_unique<TlsSession>(std::move(session));
}

}  // namespace detail
}  // namespace quorvex
