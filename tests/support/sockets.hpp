// Test helpers: connected socket pairs (AF_UNIX and TCP on 127.0.0.1) and raw writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/socket.hpp"

namespace quorvex::testing {

using SocketPair = std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>>;

// The descriptors of a connected TCP pair over 127.0.0.1 (an ephemeral port, the
// listener closed at once, TCP_NODELAY on both ends): {server end, client end}.
std::pair<int, int> tcpConnectedDescriptors();

// tcpConnectedDescriptors, each end adopted by a Socket.
SocketPair tcpConnectedPair();

// Any kind of pair by name: "unix", "tcp", or (in builds with TLS) "tls": TLS over TCP on
// 127.0.0.1 with certificates of a test CA.
SocketPair connectedPair(const std::string& transport);

// The names connectedPair takes in this build.
std::vector<std::string> transports();

// Of those, the ones over TCP: "tcp" and (in builds with TLS) "tls".
std::vector<std::string> tcpTransports();

// Closes the TCP descriptor `fd` with SO_LINGER 0, so the peer sees a reset instead of
// an orderly end of stream.
void resetConnection(int fd);

// Sends one message: `payload` under `tag`, framed by encodeForSend.
void sendMessage(Socket& socket, std::uint64_t tag, const std::string& payload);

// The bytes of a frame carrying `tag` and `payload`, built by hand (not by the codec).
std::vector<std::int8_t> handMadeFrame(std::uint64_t tag, const std::string& payload);

}  // namespace quorvex::testing
