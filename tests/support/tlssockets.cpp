// Test helpers: TLS pairs made through the library's own listen, connect and accept.
#include "support/tlssockets.hpp"

#include <stdexcept>

namespace quorvex::testing {

const TestPki& testPki() {
  static const TestPki pki = [] {
    TestPki made{TestAuthority::make(), {}, {}};
    made.server = made.authority.issue(localServer());
    made.client = made.authority.issue({"client", {"DNS:client"}});
    return made;
  }();
  return pki;
}

TlsOptions serverTls(const Issued& identity, const TestAuthority* clientCa) {
  TlsOptions options;
  options.certificatePem = identity.certificatePem;
  options.privateKeyPem = identity.keyPem;
  if (clientCa != nullptr) {
    options.caPem = clientCa->getCertificatePem();
  }
  return options;
}

TlsOptions clientTls(const TestAuthority& authority, const Issued* identity) {
  TlsOptions options;
  options.caPem = authority.getCertificatePem();
  if (identity != nullptr) {
    options.certificatePem = identity->certificatePem;
    options.privateKeyPem = identity->keyPem;
  }
  return options;
}

SocketPair tlsConnectedPair() {
  const TestPki& pki = testPki();
  const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = serverTls(pki.server)});
  auto client = connect(listener->getAddress().toString(), {.tls = clientTls(pki.authority)});
  auto server = listener->accept();
  if (!server) {
    throw std::runtime_error("the TLS listener closed before accepting");
  }
  return {std::move(server), std::move(client)};
}

}  // namespace quorvex::testing
