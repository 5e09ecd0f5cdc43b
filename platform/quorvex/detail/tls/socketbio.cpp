// SocketBio: recv and send(MSG_NOSIGNAL) on a non-blocking descriptor, as an OpenSSL BIO;
// what the socket has no room for is kept, and records are gathered into large sends while
// a large write asks for it.
#include "quorvex/detail/tls/socketbio.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace quorvex::detail {

// A call the socket could not take now (no bytes, no room) is one to retry: OpenSSL then
// reports want read or want write, and the caller polls.
static bool retryable(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int SocketBioState::flush() noexcept {
  while (sent < kept) {
    const ssize_t count = ::send(descriptor, buffer.get() + sent, kept - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (retryable(errno)) {
        return EAGAIN;
      }
      // The stream takes nothing more (the peer has gone): what is kept can never go.
      const int failed = errno;
      sent = kept;
      if (!reserving) {
        kept = 0;
        sent = 0;
      }
      return failed;
    }
    sent += static_cast<std::size_t>(count);
  }
  if (reserving) {
    return 0;  // records are being made behind what went: they stay where they are
  }
  kept = 0;
  sent = 0;
  if (!gathering) {
    buffer.reset();  // an idle connection keeps no buffer
    capacity = 0;
  }
  return 0;
}

bool SocketBioState::makeRoom(std::size_t size) noexcept {
  if (kept + size > capacity) {
    // What waits moves to the front, into a larger buffer when it must.
    const std::size_t waiting = kept - sent;
    if (waiting + size > capacity) {
      // Gathering keeps up to gatherBytes and the records of one more write.
      const std::size_t first = gathering ? gatherBytes + std::size_t{80} * 1024 : std::size_t{32} * 1024;
      const std::size_t grown = std::max({capacity * 2, waiting + size, first});
      try {
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        if (waiting != 0) {
          std::memcpy(larger.get(), buffer.get() + sent, waiting);
        }
        buffer = std::move(larger);
        capacity = grown;
      } catch (const std::bad_alloc&) {
        return false;
      }
    } else if (waiting != 0) {
      std::memmove(buffer.get(), buffer.get() + sent, waiting);
    }
    kept = waiting;
    sent = 0;
  }
  return true;
}

bool SocketBioState::keep(const char* bytes, std::size_t size) noexcept {
  if (!makeRoom(size)) {
    return false;
  }
  std::memcpy(buffer.get() + kept, bytes, size);
  kept += size;
  return true;
}

std::uint8_t* SocketBioState::reserve(std::size_t size) noexcept {
  if (!makeRoom(size)) {
    return nullptr;
  }
  reserving = true;
  return reinterpret_cast<std::uint8_t*>(buffer.get() + kept);
}

void SocketBioState::commit(std::size_t size) noexcept {
  reserving = false;
  kept += size;
}

ssize_t SocketBioState::receive(std::uint8_t* into, std::size_t size) noexcept {
  const ssize_t count = ::recv(descriptor, into, size, 0);
  emptied = count < static_cast<ssize_t>(size);
  return count;
}

// The BIO's callbacks, with access to the state.
struct SocketBioCalls {
  static SocketBioState& stateOf(BIO* bio) noexcept { return *static_cast<SocketBioState*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* bytes, int length) {
    BIO_clear_retry_flags(bio);
    SocketBioState& state = stateOf(bio);
    auto size = static_cast<std::size_t>(length);
    if (state.kept == state.sent && !state.gathering) {
      // Nothing waits: straight to the socket, and what it does not take is kept.
      const ssize_t count = ::send(state.descriptor, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count < 0 && !retryable(errno)) {
        return -1;
      }
      const std::size_t taken = count > 0 ? static_cast<std::size_t>(count) : 0;
      bytes += taken;
      size -= taken;
      if (size == 0) {
        return length;
      }
    }
    if (!state.keep(bytes, size)) {
      errno = ENOMEM;
      return -1;
    }
    return length;
  }

  static int read(BIO* bio, char* into, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t count = stateOf(bio).receive(reinterpret_cast<std::uint8_t*>(into), static_cast<std::size_t>(length));
    if (count < 0 && retryable(errno)) {
      BIO_set_retry_read(bio);
    }
    if (count == 0) {
      // Marked, as OpenSSL's socket BIO does: a stream that ends inside a record or without
      // close_notify is then reported as cut short ("unexpected eof while reading").
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    }
    return static_cast<int>(count);
  }

  static long control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
      case BIO_CTRL_FLUSH: {
        // The handshake flushes each flight: what is kept goes, or the call is retried.
        // After it, what the socket has no room for stays kept for the session's next
        // flush.
        SocketBioState& state = stateOf(bio);
        const int failed = state.flush();
        if (failed == EAGAIN && !state.handshakeOver) {
          BIO_set_retry_write(bio);
          return 0;
        }
        return failed == 0 || failed == EAGAIN ? 1 : 0;
      }
      case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
};

namespace {

// Made once for the process and never freed: every session shares it.
BIO_METHOD* socketMethod() noexcept {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvex socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, SocketBioCalls::write);
      BIO_meth_set_read(made, SocketBioCalls::read);
      BIO_meth_set_ctrl(made, SocketBioCalls::control);
      BIO_meth_set_create(made, SocketBioCalls::create);
    }
    return made;
  }();
  return method;
}

}  // namespace

bool attachSocketBio(SSL* ssl, SocketBioState& state) noexcept {
  BIO_METHOD* const method = socketMethod();
  BIO* const bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    return false;
  }
  BIO_set_data(bio, &state);
  SSL_set_bio(ssl, bio, bio);  // one BIO both ways: the session owns it from here
  return true;
}

}  // namespace quorvex::detail
