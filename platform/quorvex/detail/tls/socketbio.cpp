// SocketBio: recv and send(MSG_NOSIGNAL) on a non-blocking descriptor, as an OpenSSL BIO,
// with records gathered into large sends while a large write asks for it.
#include "quorvex/detail/tls/socketbio.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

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
      return retryable(errno) ? EAGAIN : errno;
    }
    sent += static_cast<std::size_t>(count);
  }
  kept = 0;
  sent = 0;
  if (!gathering) {
    buffer.reset();  // an idle connection keeps no buffer
  }
  return 0;
}

// The BIO's callbacks, with access to the state.
struct SocketBioCalls {
  static SocketBioState& stateOf(BIO* bio) noexcept { return *static_cast<SocketBioState*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* bytes, int length) {
    BIO_clear_retry_flags(bio);
    SocketBioState& state = stateOf(bio);
    const auto size = static_cast<std::size_t>(length);
    // Kept behind what is kept already, in order; what does not fit waits for a flush.
    if (state.kept != 0 && state.kept + size > SocketBioState::gatherBytes) {
      const int failed = state.flush();
      if (failed != 0) {
        if (failed == EAGAIN) {
          BIO_set_retry_write(bio);
        }
        errno = failed;
        return -1;
      }
    }
    if (state.kept == 0 && (!state.gathering || size > SocketBioState::gatherBytes)) {
      const ssize_t count = ::send(state.descriptor, bytes, size, MSG_NOSIGNAL);
      if (count < 0 && retryable(errno)) {
        BIO_set_retry_write(bio);
      }
      return static_cast<int>(count);
    }
    if (!state.buffer) {
      try {
        state.buffer = std::make_unique_for_overwrite<char[]>(SocketBioState::gatherBytes);
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
      }
    }
    std::memcpy(state.buffer.get() + state.kept, bytes, size);
    state.kept += size;
    return length;
  }

  static int read(BIO* bio, char* into, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t count = ::recv(stateOf(bio).descriptor, into, static_cast<std::size_t>(length), 0);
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
        const int failed = stateOf(bio).flush();
        if (failed == EAGAIN) {
          BIO_set_retry_write(bio);
        }
        return failed == 0 ? 1 : 0;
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
