// The request/response examples' small protocol on top of quorvex, and their TCP set-up.
//
// The client sends each request to the server's request tag. Its payload is itself a
// tagged message: the tag on which the client wants the reply, then the request body.
// The server answers with a frame on that reply tag.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "quorvex/package.hpp"

namespace requests {

// The tag the server registers its request queue under.
inline constexpr std::uint64_t requestTag = 1;

inline int check(int result, const char* what) {
  if (result < 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
  return result;
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Small frames go out at once instead of waiting for more to fill a segment.
inline void noDelay(int fd) {
  const int one = 1;
  check(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), "cannot set TCP_NODELAY");
}

// Connects to 127.0.0.1:port and hands the connection to a Socket.
inline std::shared_ptr<quorvex::Socket> connectLoopback(std::uint16_t port) {
  const int fd = check(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "cannot create socket");
  auto socket = std::make_shared<quorvex::Socket>(fd);
  const sockaddr_in address = loopback(port);
  check(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), "cannot connect");
  noDelay(fd);
  return socket;
}

}  // namespace requests
