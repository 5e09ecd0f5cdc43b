// Internal to the framing layer: filling a buffer from a socket, whatever cuts a receive short.
#pragma once

#include <cstdint>
#include <span>

#include "quorvex/socket.hpp"

namespace quorvex::detail {

// Fills all of `buffer` from `socket`. MSG_WAITALL makes one recv wait for the whole
// buffer, so this is normally a single call; a signal or the end of the connection can
// still cut it short, and then the rest is asked for again (EINTR is retried too). False
// when the connection ends or fails first; `error` is then 0 for an orderly end of
// stream and the errno of the failed receive otherwise.
bool receiveAll(Socket& socket, std::span<std::int8_t> buffer, int& error);

inline bool receiveAll(Socket& socket, std::span<std::int8_t> buffer) {
  int ignored = 0;
  return receiveAll(socket, buffer, ignored);
}

}  // namespace quorvex::detail
