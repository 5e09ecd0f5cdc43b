// TlsSession: OpenSSL's handshake, reads and writes, one call at a time, without waiting.
#include "quorvex/detail/tls/tlssession.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>

#include "quorvex/detail/tls/tlsnative.hpp"

namespace quorvex::detail {
namespace {

struct NamesFree {
  void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};

std::string subjectOf(X509* certificate) {
  const std::unique_ptr<BIO, BioFree> text(BIO_new(BIO_s_mem()));
  if (!text || X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(text.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::vector<std::string> alternativeNamesOf(X509* certificate) {
  std::vector<std::string> found;
  const std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) {
    return found;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* const name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* const dns = name->d.dNSName;
      found.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                           static_cast<std::size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* const ip = name->d.iPAddress;
      const int length = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = {};
      if ((length == 4 || length == 16) &&
          ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof(text)) != nullptr) {
        found.push_back("IP:" + std::string(text));
      }
    }
  }
  return found;
}

}  // namespace

TlsSession::TlsSession(std::unique_ptr<Native> made) noexcept : native(std::move(made)) {}

TlsSession::~TlsSession() = default;

TlsResult TlsSession::settle(int outcome) noexcept {
  const int savedErrno = errno;
  SSL* const ssl = native->ssl.get();
  std::error_code now;
  switch (SSL_get_error(ssl, outcome)) {
    case SSL_ERROR_WANT_READ:
      return {TlsStatus::wantRead, 0};
    case SSL_ERROR_WANT_WRITE:
      return {TlsStatus::wantWrite, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {TlsStatus::closed, 0};
    case SSL_ERROR_SYSCALL:
      // The descriptor failed (reset, say), or the stream ended without close_notify.
      now = takeTlsError(savedErrno != 0 ? std::error_code(savedErrno, std::generic_category())
                                         : std::error_code(ECONNABORTED, std::generic_category()));
      break;
    default:
      now = takeTlsError(std::error_code(EPROTO, std::generic_category()));
      break;
  }
  // The first failure is the cause: a call after it fails only because of it.
  if (!failure) {
    failure = now;
  }
  closeSent = true;  // after a fatal error OpenSSL has sent its alert; no close_notify follows
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    try {
      verification = X509_verify_cert_error_string(verified);
    } catch (...) {
      verification.clear();  // no memory for the words: the code still says it
    }
  }
  return {TlsStatus::failed, 0};
}

TlsResult TlsSession::failWith(int error) noexcept { return failWith(std::error_code(error, std::generic_category())); }

TlsResult TlsSession::failWith(std::error_code cause) noexcept {
  if (!failure) {
    failure = cause;  // else the cause is already kept
  }
  closeSent = true;
  return {TlsStatus::failed, 0};
}

std::size_t TlsSession::largestWrite() const noexcept {
  // The session's own record layer seals a gathering write's records at once, shared
  // between two threads: the more there are, the fewer hand-overs.
  return native->records && native->bio.isGathering() ? SocketBioState::gatherBytes : writeBytes;
}

std::size_t TlsSession::gatherRoom() const noexcept {
  // The session's own record layer gathers one batch ahead: it sends what is kept while it
  // seals the next.
  return native->records ? 2 * SocketBioState::gatherBytes : SocketBioState::gatherBytes;
}

TlsResult TlsSession::handshake() noexcept {
  std::scoped_lock guard(lock);
  ERR_clear_error();
  SSL* const ssl = native->ssl.get();
  const int outcome = SSL_do_handshake(ssl);
  if (outcome != 1) {
    return settle(outcome);
  }
  native->bio.established();
  // TLS 1.3: the records from here on are the session's own layer's. Otherwise (TLS 1.2)
  // OpenSSL keeps them, reading ahead as many as a receive brings.
  native->records = RecordLayer::make(ssl, native->secrets, native->bio);
  native->secrets.wipe();
  if (!native->records) {
    SSL_set_read_ahead(ssl, 1);
  }
  return {TlsStatus::done, 0};
}

TlsResult TlsSession::read(std::span<std::int8_t> into) noexcept {
  std::scoped_lock guard(lock);
  ERR_clear_error();
  SocketBioState& bio = native->bio;
  // Replies a read owes the peer are kept when the socket has no room; past a bound, the
  // read waits for room instead of reading on (a peer that asks and never reads). What a
  // large write gathers counts too, and goes when that write sends it, unless it is past
  // the bound.
  const std::size_t bound = bio.isGathering() ? gatherRoom() + largestWrite() + repliesKept : repliesKept;
  if (bio.unsent() != 0 && (!bio.isGathering() || bio.unsent() >= bound)) {
    if (const int failed = bio.flush(); failed != 0 && failed != EAGAIN) {
      return failWith(failed);
    }
  }
  if (bio.unsent() >= bound) {
    return {TlsStatus::wantWrite, 0};
  }
  TlsResult result;
  if (RecordLayer* const records = native->records.get()) {
    result = records->read(into);
    if (result.status == TlsStatus::failed) {
      (void)failWith(records->getFailure());
    }
  } else {
    std::size_t count = 0;
    const int outcome = SSL_read_ex(native->ssl.get(), into.data(), into.size(), &count);
    result = outcome == 1 ? TlsResult{TlsStatus::done, count} : settle(outcome);
    result.drained =
        result.status == TlsStatus::done && bio.lastReadEmptied() && SSL_has_pending(native->ssl.get()) == 0;
  }
  starved = result.status == TlsStatus::wantRead;
  if (!bio.isGathering() && bio.unsent() != 0) {
    (void)bio.flush();  // a reply it wrote; a failure is met by the next call
  }
  return result;
}

TlsResult TlsSession::write(std::span<const std::int8_t> bytes) noexcept {
  std::scoped_lock guard(lock);
  ERR_clear_error();
  SocketBioState& bio = native->bio;
  // A write is taken only when what it makes has room, so that OpenSSL never holds a write
  // half done (see SocketBioState): a few records at a time.
  const std::size_t taken = std::min(bytes.size(), largestWrite());
  RecordLayer* const records = native->records.get();
  const std::size_t room = bio.isGathering() ? gatherRoom() : 1;
  if (bio.unsent() >= room) {
    if (const int failed = bio.flush(); failed != 0 && failed != EAGAIN) {
      return failWith(failed);
    }
    if (bio.unsent() >= room) {
      return {TlsStatus::wantWrite, 0};
    }
  }
  if (records != nullptr) {
    int flushed = 0;
    const bool flushMeanwhile = bio.isGathering() && bio.unsent() >= SocketBioState::gatherBytes;
    const TlsResult result = records->write(bytes.first(taken), flushMeanwhile ? &flushed : nullptr);
    if (result.status == TlsStatus::failed) {
      return failWith(records->getFailure());
    }
    // Not gathering: the records go now, as far as the socket has room.
    if (!bio.isGathering()) {
      flushed = bio.flush();
    }
    if (flushed != 0 && flushed != EAGAIN) {
      return failWith(flushed);
    }
    return result;
  }
  std::size_t count = 0;
  const int outcome = SSL_write_ex(native->ssl.get(), bytes.data(), taken, &count);
  return outcome == 1 ? TlsResult{TlsStatus::done, count} : settle(outcome);
}

void TlsSession::gather(bool on) noexcept {
  std::scoped_lock guard(lock);
  native->bio.gather(on);
}

TlsResult TlsSession::flush() noexcept {
  std::scoped_lock guard(lock);
  const int failed = native->bio.flush();
  if (failed == 0) {
    return {TlsStatus::done, 0};
  }
  if (failed == EAGAIN) {
    return {TlsStatus::wantWrite, 0};
  }
  return failWith(failed);
}

void TlsSession::notifyClose() noexcept {
  std::scoped_lock guard(lock);
  SSL* const ssl = native->ssl.get();
  if (closeSent || SSL_is_init_finished(ssl) != 1) {
    return;
  }
  closeSent = true;
  if (RecordLayer* const records = native->records.get()) {
    records->notifyClose();
    if (!native->bio.isGathering()) {
      (void)native->bio.flush();  // one try, as for OpenSSL's
    }
    return;
  }
  ERR_clear_error();
  (void)SSL_shutdown(ssl);  // one try: what the socket has no room for is not waited for
  ERR_clear_error();
}

bool TlsSession::hasBuffered() noexcept {
  std::scoped_lock guard(lock);
  // Decrypted bytes, or whole records read ahead. Once a read has asked for more, what is
  // held is at most a record still incomplete, which needs the descriptor's bytes anyway.
  if (const RecordLayer* const records = native->records.get()) {
    return !starved && records->hasBuffered();
  }
  return !starved && SSL_has_pending(native->ssl.get()) == 1;
}

std::size_t TlsSession::bytesStillToCome(std::size_t wanted) noexcept {
  std::scoped_lock guard(lock);
  const RecordLayer* const records = native->records.get();
  return records != nullptr ? wanted - std::min(wanted, records->bytesHeld()) : 0;
}

std::error_code TlsSession::getFailure() const noexcept {
  std::scoped_lock guard(lock);
  return failure;
}

std::string TlsSession::describeVerification() const {
  std::scoped_lock guard(lock);
  return verification;
}

TlsPeer TlsSession::getPeer() const {
  std::scoped_lock guard(lock);
  SSL* const ssl = native->ssl.get();
  TlsPeer peer;
  peer.protocol = SSL_get_version(ssl);
  if (const char* const cipher = SSL_get_cipher_name(ssl)) {
    peer.cipher = cipher;
  }
  if (X509* const certificate = SSL_get0_peer_certificate(ssl)) {
    peer.subject = subjectOf(certificate);
    peer.alternativeNames = alternativeNamesOf(certificate);
  }
  return peer;
}

}  // namespace quorvex::detail
