// SocketBio: recv and send(MSG_NOSIGNAL) on a non-blocking descriptor, as an OpenSSL BIO.
#include "quorvex/detail/tls/socketbio.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace quorvex::detail {
namespace {

int descriptorOf(BIO* bio) noexcept { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// A call the socket could not take now (no bytes, no room) is one to retry: OpenSSL then
// reports want read or want write, and the caller polls.
bool retryable(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int writeBytes(BIO* bio, const char* bytes, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t count = ::send(descriptorOf(bio), bytes, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (count < 0 && retryable(errno)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(count);
}

int readBytes(BIO* bio, char* into, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t count = ::recv(descriptorOf(bio), into, static_cast<std::size_t>(length), 0);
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

long control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // writes go straight to the kernel: there is nothing to flush
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once for the process and never freed: every session shares it.
BIO_METHOD* socketMethod() noexcept {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvex socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, writeBytes);
      BIO_meth_set_read(made, readBytes);
      BIO_meth_set_ctrl(made, control);
      BIO_meth_set_create(made, create);
    }
    return made;
  }();
  return method;
}

}  // namespace

bool attachSocketBio(SSL* ssl, int descriptor) noexcept {
  BIO_METHOD* const method = socketMethod();
  BIO* const bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    return false;
  }
  // The BIO's one data slot is a pointer: the descriptor is kept in it as a number.
  BIO_set_data(bio,
               reinterpret_cast<void*>(static_cast<std::intptr_t>(descriptor)));  // NOLINT(performance-no-int-to-ptr)
  SSL_set_bio(ssl, bio, bio);  // one BIO both ways: the session owns it from here
  return true;
}

}  // namespace quorvex::detail
