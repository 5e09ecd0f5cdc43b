// Test helpers: TLS settings from a test CA, and connected TLS pairs over 127.0.0.1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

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

// The test PKI as PEM files in a folder of their own under the temporary directory, for
// programs that take certificate files; the folder goes with the object.
class PkiFiles {
 public:
  // `name` tells tests apart; the process id keeps runs apart.
  explicit PkiFiles(const std::string& name);
  ~PkiFiles();
  PkiFiles(const PkiFiles&) = delete;
  PkiFiles& operator=(const PkiFiles&) = delete;

  // Writes `text` as `file` in the folder; its path.
  [[nodiscard]] std::string write(const std::string& file, const std::string& text) const;

 private:
  std::filesystem::path folder;

 public:
  const std::string ca;
  const std::string serverCertificate;
  const std::string serverKey;
  const std::string clientCertificate;
  const std::string clientKey;
};

// Bytes a TLS peer writes raw, under its session, before it ends its stream; and the
// words of the reason OpenSSL gives the reader.
struct TlsGarbling {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string reason;
};
// A garbling by its name, in test listings.
inline void PrintTo(const TlsGarbling& garbling, std::ostream* out) { *out << garbling.name; }
// An application-data record of 32 bytes that no key decrypts.
[[nodiscard]] std::vector<std::uint8_t> undecryptableRecord();
// A truncated record, a record that does not decrypt, a plaintext frame in place of a
// record, and an end without close_notify.
[[nodiscard]] const std::vector<TlsGarbling>& tlsGarblings();
// Writes `garbling`'s bytes on `peer`'s descriptor, past its TLS, and shuts its sending down.
// Throws std::runtime_error when the socket does not take them.
void garble(Socket& peer, const TlsGarbling& garbling);

// A connected TLS pair over 127.0.0.1 with the test PKI: {accepted end, client end}.
[[nodiscard]] SocketPair tlsConnectedPair();

}  // namespace quorvex::testing
