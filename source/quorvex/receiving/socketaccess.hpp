// SocketAccess and SocketHold: what the library's receiving asks of a Socket beyond its
// public calls. Internal: not installed, not included by any public header; for the
// receiving and sending machinery of this library only.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "quorvex/socket.hpp"

namespace quorvex::detail {

// Keeps a socket's descriptor from being released while it is registered somewhere the
// system may still report it (a receive service's epoll set), as a call in progress does.
// `close` shuts the connection down at once and does not wait for a hold: the hold's end
// releases the descriptor instead, so its number cannot be reused while it is registered.
// Move-only; the destructor ends the hold.
class SocketHold {
 public:
  // No hold.
  SocketHold() noexcept = default;
  // A hold on `socket`, which must outlive it, or no hold once closing has begun. Never
  // throws.
  [[nodiscard]] static SocketHold take(Socket& socket) noexcept {
    return socket.acquireHold() ? SocketHold(&socket) : SocketHold();
  }

  SocketHold(SocketHold&& other) noexcept : socket(std::exchange(other.socket, nullptr)) {}
  SocketHold& operator=(SocketHold&& other) noexcept {
    if (this != &other) {
      reset();
      socket = std::exchange(other.socket, nullptr);
    }
    return *this;
  }
  SocketHold(const SocketHold&) = delete;
  SocketHold& operator=(const SocketHold&) = delete;
  ~SocketHold() { reset(); }

  // Whether this holds a socket.
  explicit operator bool() const noexcept { return socket != nullptr; }
  // Ends the hold, if there is one.
  void reset() noexcept {
    if (socket != nullptr) {
      std::exchange(socket, nullptr)->releaseHold();
    }
  }

 private:
  explicit SocketHold(Socket* held) noexcept : socket(held) {}

  Socket* socket = nullptr;
};

// The waits that the receiving uses. Static calls only.
class SocketAccess {
 public:
  SocketAccess() = delete;

  // For a consumer that waits for the socket's next bytes beside the thread that reads
  // them: waits until the socket is readable (bytes, its end, or an error), `bell` rings,
  // or `deadline` passes, without reading anything. True when the socket is readable;
  // false when it is not (the bell, the deadline, a signal), and at once when closing has
  // begun. `close` ends the wait. Never throws.
  static bool waitReadable(Socket& socket, const Doorbell& bell,
                           std::chrono::steady_clock::time_point deadline) noexcept {
    return socket.waitReadable(bell, deadline);
  }

  // For the thread that reads the socket alone: as above, with no bell.
  static bool waitReadable(Socket& socket, std::chrono::steady_clock::time_point deadline) noexcept {
    return socket.waitReadable(deadline);
  }

  // For the thread that reads the socket while consumers read it for it: waits until `bell`
  // rings, the peer ends its sending, the connection is hung up or fails, or `deadline`
  // passes, and is not woken by bytes arriving. True for the peer's end, a hang-up or a
  // failure; at once when closing has begun; `close` ends the wait. Never throws.
  static bool waitForHangUp(Socket& socket, const Doorbell& bell,
                            std::chrono::steady_clock::time_point deadline) noexcept {
    return socket.waitForHangUp(bell, deadline);
  }

  // Sets the socket's low-water mark to `bytes`, so that its waits (epoll's, poll's) end
  // only once that many bytes can be read, or the stream has ended or failed. `bytes` must
  // be no more than the stream is still to bring. The mark it had; nothing when the socket
  // is not plain TCP (a unix socket's reader is woken for every send whatever the mark, a
  // TLS socket's bytes are records) or closing has begun. Never throws.
  [[nodiscard]] static std::optional<int> exchangeReceiveMark(Socket& socket, int bytes) noexcept {
    return socket.exchangeReceiveMark(bytes);
  }

  // Whether input waits inside the socket that its descriptor no longer shows: decrypted
  // bytes of a TLS record that the last receive had no room for, records read ahead, or
  // the session's end or failure that the last receive met behind the bytes it returned.
  // epoll does not report them, so a loop that left them must come back by itself.
  [[nodiscard]] static bool hasBufferedInput(const Socket& socket) noexcept { return socket.hasBufferedInput(); }

  // Whether the last receive without waiting found nothing because a TLS read owes the
  // peer a reply the socket has no room for: wait for room to write, not for bytes.
  [[nodiscard]] static bool readAwaitsRoom(const Socket& socket) noexcept { return socket.readAwaitsRoom(); }

  // For a TLS socket that one thread receives from (whose waits are this class's and the
  // receives', never a poll of the descriptor): once its records keep coming, a thread of
  // the socket decrypts them ahead of the receives. Before any other thread uses the
  // socket. Throws std::bad_alloc or std::system_error (no descriptor for its bells).
  static void allowDecryptAhead(Socket& socket) { socket.allowDecryptAhead(); }

  // Whether the descriptor has been made non-blocking (by the program that gave it).
  [[nodiscard]] static bool isNonBlocking(const Socket& socket) noexcept { return socket.isNonBlocking(); }
};

}  // namespace quorvex::detail
