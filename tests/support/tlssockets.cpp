// Test helpers: TLS pairs made through the library's own listen, connect and accept.
#include "support/tlssockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

namespace quorvex::testing {

// The static is initialised once, even when threads race to the first call, and the reference
// stays valid until the process exits. Both certificates come from the same authority, so each
// side can verify the other with that one CA.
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
  // Without `clientCa` the CA field keeps its default.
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

// Members are initialised in declaration order, and write() needs `folder`, so `folder` must stay
// declared before the path strings. With name "cat" and process id 42 the folder is called
// quorvex-cat-42.
PkiFiles::PkiFiles(const std::string& name)
    : folder([&] {
        auto made = std::filesystem::temp_directory_path() / ("quorvex-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(made);
        return made;
      }()),
      ca(write("ca.pem", testPki().authority.getCertificatePem())),
      serverCertificate(write("server.pem", testPki().server.certificatePem)),
      serverKey(write("server.key", testPki().server.keyPem)),
      clientCertificate(write("client.pem", testPki().client.certificatePem)),
      clientKey(write("client.key", testPki().client.keyPem)) {}

PkiFiles::~PkiFiles() {
  // The overload taking an error code reports a failed removal there instead of throwing out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::string PkiFiles::write(const std::string& file, const std::string& text) const {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the path is handed on.
  std::ofstream(folder / file) << text;
  return (folder / file).string();
}

std::vector<std::uint8_t> undecryptableRecord() {
  // Application data, 32 bytes of it, which no key opens.
  constexpr std::array<std::uint8_t, 5> header = {0x17, 0x03, 0x03, 0x00, 0x20};
  // The filler length must equal the length in the header's last two bytes, 0x20, or the reader
  // would wait for more or see a second record. The whole is 5 + 32 = 37 bytes.
  std::vector<std::uint8_t> record(header.size() + 0x20, 0x5a);
  std::copy(header.begin(), header.end(), record.begin());
  return record;
}

// Each entry pairs the bytes with a fragment of OpenSSL's error text. The truncated record
// announces 0x40 = 64 bytes but brings three, so its error depends on garble ending the stream
// afterwards. The last entry sends nothing and relies on that end alone.
const std::vector<TlsGarbling>& tlsGarblings() {
  static const std::vector<TlsGarbling> garblings = [] {
    return std::vector<TlsGarbling>{
        {"TruncatedRecord", {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3}, "unexpected eof"},
        {"RecordThatDoesNotDecrypt", undecryptableRecord(), "bad record mac"},
        {"PlaintextFrame", {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 'x'}, "wrong version number"},
        {"RecordLongerThanTlsAllows", {0x17, 0x03, 0x03, 0xff, 0xff, 1, 2, 3}, "encrypted length too long"},
        {"EndWithoutCloseNotify", {}, "unexpected eof"},
    };
  }();
  return garblings;
}

void garble(Socket& peer, const TlsGarbling& garbling) {
  const std::vector<std::uint8_t>& bytes = garbling.bytes;
  // A partial write counts as failure, while an empty garbling passes because 0 equals 0.
  // MSG_NOSIGNAL turns a broken connection into an error result instead of a SIGPIPE that would
  // end the test program.
  if (::send(peer.getDescriptor(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write the garbling " + garbling.name);
  }
  ::shutdown(peer.getDescriptor(), SHUT_WR);
}

// Port 0 lets the system choose, so the client takes the address from the listener. Connect and
// accept run one after the other on this thread, which works only as long as connect does not wait
// for accept to be called.
SocketPair tlsConnectedPair() {
  const TestPki& pki = testPki();
  const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = serverTls(pki.server)});
  auto client = connect(listener->getAddress().toString(), {.tls = clientTls(pki.authority)});
  auto server = listener->accept();
  // An empty result means there is no connection to pair with the client.
  if (!server) {
    throw std::runtime_error("the TLS listener closed before accepting");
  }
  return {std::move(server), std::move(client)};
}

}  // namespace quorvex::testing
