// Test helpers: socket pairs and hand-made frames.
#include "support/sockets.hpp"

#if QUORVEX_TEST_TLS
#include "support/tlssockets.hpp"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "quorvex/encoding.hpp"

namespace quorvex::testing {
namespace {

// For system calls that report failure as a negative result with errno set; other results pass
// through, so calls can be wrapped in place.
int checked(int result, const char* what) {
  if (result < 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
  return result;
}

}  // namespace

// One thread can play both ends, because the kernel completes the handshake into the listener's
// backlog and connect returns before accept4 is called.
std::pair<int, int> tcpConnectedDescriptors() {
  const int listener = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  checked(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), "bind");
  checked(::listen(listener, 1), "listen");
  // The port was left at zero, so bind picked a free one; this writes it into `address` for the
  // connect below.
  checked(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
  const int client = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  checked(::connect(client, reinterpret_cast<sockaddr*>(&address), length), "connect");
  const int server = checked(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), "accept");
  ::close(listener);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {server, client};
}

SocketPair tcpConnectedPair() {
  const auto [server, client] = tcpConnectedDescriptors();
  auto serverSocket = std::make_shared<Socket>(server);
  return {std::move(serverSocket), std::make_shared<Socket>(client)};
}

// Without QUORVEX_TEST_TLS the "tls" branch is not compiled, so that name ends in the exception
// like an unknown one.
SocketPair connectedPair(const std::string& transport) {
  if (transport == "unix") {
    return Socket::connectedPair();
  }
  if (transport == "tcp") {
    return tcpConnectedPair();
  }
#if QUORVEX_TEST_TLS
  if (transport == "tls") {
    return tlsConnectedPair();
  }
#endif
  throw std::invalid_argument("unknown transport " + transport);
}

// Keep in step with the branches of connectedPair: a name listed here but not handled there
// throws.
std::vector<std::string> transports() {
#if QUORVEX_TEST_TLS
  return {"unix", "tcp", "tls"};
#else
  return {"unix", "tcp"};
#endif
}

std::vector<std::string> tcpTransports() {
#if QUORVEX_TEST_TLS
  return {"tcp", "tls"};
#else
  return {"tcp"};
#endif
}

void resetConnection(int fd) {
  // Lingering on with a timeout of zero makes close drop unsent data and send a reset.
  const linger immediately{1, 0};
  checked(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof(immediately)), "setsockopt SO_LINGER");
  ::close(fd);
}

void sendMessage(Socket& socket, std::uint64_t tag, const std::string& payload) {
  socket.send(encodeForSend(DataMessage(tag, ByteBuffer(payload))));
}

// The layout is a 4-byte length, an 8-byte tag and the payload, both numbers with the lowest byte
// first. The length counts tag and payload but not itself: tag 1 with "x" gives 09 00 00 00, then
// 01 and seven zero bytes, then 78, 13 bytes in all.
std::vector<std::int8_t> handMadeFrame(std::uint64_t tag, const std::string& payload) {
  std::vector<std::int8_t> frame;
  const std::uint64_t length = 8 + payload.size();
  for (int i = 0; i < 4; ++i) {
    frame.push_back(static_cast<std::int8_t>((length >> (8 * i)) & 0xFF));
  }
  for (int i = 0; i < 8; ++i) {
    frame.push_back(static_cast<std::int8_t>((tag >> (8 * i)) & 0xFF));
  }
  for (char c : payload) {
    frame.push_back(static_cast<std::int8_t>(c));
  }
  return frame;
}

}  // namespace quorvex::testing
