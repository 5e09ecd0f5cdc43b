// TLS: how a `tls+tcp://` connection is encrypted and whom it trusts, and the peer it found.
#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace quorvex {

/// How a `tls+tcp://` connection or listener sets up TLS (OpenSSL 3 underneath). A plain
/// value, copied by `connect` and `listen`; any thread.
///
/// Each of the certificate chain, the private key and the trusted CAs may be given as a
/// file or as PEM text in memory; when both are given, both are used (for the CAs) or the
/// PEM text wins (for the chain and the key). A listener needs a chain and a key; a client
/// needs them only for a server that asks for a client certificate (mutual TLS).
///
/// Defaults are the safe ones: TLS 1.3 only, the peer verified by a client (the server's
/// certificate must chain to a trusted CA and name the host or IP address of the connect
/// address), no renegotiation, no compression.
struct TlsOptions {
  /// This side's certificate chain, leaf first: a PEM file, or PEM text.
  std::string certificateFile = {};
  std::string certificatePem = {};
  /// The private key of the leaf certificate: a PEM file, or PEM text. Never logged.
  std::string privateKeyFile = {};
  std::string privateKeyPem = {};

  /// The CAs trusted to vouch for the peer: a PEM file, a hashed directory (`c_rehash`), PEM
  /// text, and with `systemCas` the system's store. A client that verifies its server needs
  /// at least one of them.
  std::string caFile = {};
  std::string caDirectory = {};
  std::string caPem = {};
  bool systemCas = false;

  /// A client verifies the server's certificate and name (on by default; turning it off
  /// encrypts without knowing whom to, for tests only). A listener verifies a client's
  /// certificate whenever one is sent.
  bool verifyPeer = true;
  /// A listener refuses clients that send no certificate trusted by its CAs (mutual TLS).
  bool requireClientCertificate = false;
  /// The name a client checks the server's certificate against and sends as SNI; empty:
  /// the host of the connect address (a host name, or an IP address matched against the
  /// certificate's IP entries).
  std::string serverName = {};
  /// Also accepts TLS 1.2 (with forward-secret AEAD suites only); TLS 1.3 alone otherwise.
  bool allowTls12 = false;

  /// How long a listener gives an accepted connection to finish its handshake before it is
  /// dropped and counted (ListenerCounters::handshakesTimedOut). A client's handshake is
  /// bounded by ConnectOptions::timeout instead.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(5);
};

/// The verified peer of a TLS connection, as its certificate names it. Empty fields when
/// the peer sent no certificate (a client of a listener that does not require one).
struct TlsPeer {
  /// The negotiated protocol and suite, as OpenSSL names them ("TLSv1.3",
  /// "TLS_AES_256_GCM_SHA384").
  std::string protocol = {};
  std::string cipher = {};
  /// The certificate's subject, one line ("CN=server.example,O=Example").
  std::string subject = {};
  /// Its subject alternative names: DNS names as they are, IP addresses as text, prefixed
  /// "DNS:" and "IP:".
  std::vector<std::string> alternativeNames = {};
};

/// Whether this build of quorvex has TLS. Without it, `tls+tcp://` addresses are refused
/// with std::system_error (std::errc::protocol_not_supported) saying "built without TLS".
[[nodiscard]] bool hasTls() noexcept;

/// The category of TLS failures, named "quorvex tls": a code is OpenSSL's packed error,
/// and its message the reason OpenSSL gives ("certificate verify failed", "bad record
/// mac", "wrong version number", ...).
[[nodiscard]] const std::error_category& tlsCategory() noexcept;

}  // namespace quorvex
