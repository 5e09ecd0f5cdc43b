// Test helpers: TLS settings from a test CA, and connected TLS pairs over 127.0.0.1.
#pragma once

#include "quorvex/endpoint.hpp"
#include "support/certificates.hpp"
#include "support/sockets.hpp"

namespace quorvex::testing {

// One CA for the process, a server certificate for localhost and 127.0.0.1, and a client
// certificate (CN=client), made at the first call.
struct TestPki {
  TestAuthority authority;
  Issued server;
  Issued client;
};
[[nodiscard]] const TestPki& testPki();

// A listener's settings with `identity`; trusting `clientCa` (for client certificates)
// when given.
[[nodiscard]] TlsOptions serverTls(const Issued& identity, const TestAuthority* clientCa = nullptr);
// A client's settings trusting `authority`, with `identity` when given.
[[nodiscard]] TlsOptions clientTls(const TestAuthority& authority, const Issued* identity = nullptr);

// A connected TLS pair over 127.0.0.1 with the test PKI: {accepted end, client end}.
[[nodiscard]] SocketPair tlsConnectedPair();

}  // namespace quorvex::testing
