// The request/response examples' small protocol on top of quorvex.
//
// The client sends each request to the server's request tag. Its payload is itself a
// tagged message: the tag on which the client wants the reply, then the request body.
// The server answers with a frame on that reply tag.
#pragma once

#include <cstdint>
#include <string>

namespace requests {

// The tag the server registers its request queue under.
inline constexpr std::uint64_t requestTag = 1;

// The address a command-line argument names: a bare port number means that port on
// 127.0.0.1; anything else is taken as an address (tcp://HOST:PORT, unix:PATH, unix:@NAME).
inline std::string addressFromArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos) {
    return "tcp://127.0.0.1:" + argument;
  }
  return argument;
}

}  // namespace requests
