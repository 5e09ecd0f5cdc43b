// RecordLayer: TLS 1.3 records after the handshake, sealed and opened with OpenSSL's AEAD
// ciphers (AES-GCM, ChaCha20-Poly1305) under keys derived from the traffic secrets.
#include "quorvex/detail/tls/recordlayer.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include "quorvex/tls.hpp"

namespace quorvex::detail {
namespace {

// Takes a TLS 1.3 connection over from OpenSSL after the handshake and turns plaintext into sealed
// records and back. make installs a key for each direction; write seals into space reserved in the
// socket state, and read receives into inbox, opens records in order and keeps what does not fit
// the caller in leftover. Nonces come from a sequence number per direction, which must stay in
// step with the peer's and restarts at zero with each new key. Large batches are shared with a
// CipherHelper. The first failure is kept and ends both reading and writing.
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};

// The largest post-handshake message taken (a session ticket is far smaller).
constexpr std::size_t largestMessage = std::size_t{64} * 1024;

// HKDF-Expand-Label(secret, label, "", out.size()) of TLS 1.3.
bool expandLabel(const EVP_MD* digest, std::span<const unsigned char> secret, std::string_view label,
                 std::span<unsigned char> out) noexcept {
  constexpr std::string_view prefix = "tls13 ";
  // Two bytes of output length, one of label length, up to 32 of prefixed label and one of context
  // length. The prefix takes 6, so a label may have at most 26 bytes; "traffic upd" makes 17 with
  // it.
  std::array<unsigned char, 2 + 1 + 32 + 1> info{};
  std::size_t at = 0;
  // For a 12-byte output labelled "iv" the info is 00 0c, 08, "tls13 iv", 00: 12 bytes in all.
  info[at++] = static_cast<unsigned char>(out.size() >> 8);
  info[at++] = static_cast<unsigned char>(out.size() & 0xff);
  info[at++] = static_cast<unsigned char>(prefix.size() + label.size());
  for (const char c : prefix) {
    info[at++] = static_cast<unsigned char>(c);
  }
  for (const char c : label) {
    info[at++] = static_cast<unsigned char>(c);
  }
  info[at++] = 0;  // no context
  const std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t length = out.size();
  // Expand only: a traffic secret is already a uniform key, so HKDF's extract step is left out, as
  // TLS 1.3 defines it.
  return context && EVP_PKEY_derive_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_mode(context.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(context.get(), digest) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(context.get(), secret.data(), static_cast<int>(secret.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(context.get(), info.data(), static_cast<int>(at)) == 1 &&
         EVP_PKEY_derive(context.get(), out.data(), &length) == 1 && length == out.size();
}

std::error_code tlsReason(int reason) noexcept {
  // Packed like an error OpenSSL itself would queue for its SSL library; the mask keeps the value
  // from turning negative as an int.
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason) & INT_MAX), tlsCategory()};
}

}  // namespace

void TrafficSecrets::wipe() noexcept {
  // OPENSSL_cleanse, since a plain memset of memory not read again may be optimized away. The zero
  // lengths make RecordLayer::make refuse wiped secrets.
  OPENSSL_cleanse(client.data(), client.size());
  OPENSSL_cleanse(server.data(), server.size());
  clientLength = 0;
  serverLength = 0;
}

RecordLayer::RecordLayer(Made /*unused*/, SocketBioState& state, const EVP_CIPHER* aead, const EVP_MD* hash,
                         std::size_t keyLength, bool isClient) noexcept
    : bio(state),
      cipher(aead),
      digest(hash),
      keyBytes(keyLength),
      secretBytes(static_cast<std::size_t>(EVP_MD_get_size(hash))),
      client(isClient) {}

RecordLayer::~RecordLayer() {
  OPENSSL_cleanse(sending.secret.data(), sending.secret.size());
  OPENSSL_cleanse(opening.secret.data(), opening.secret.size());
}

// Null when the connection cannot be taken over; ssl itself is only asked, not changed. Both
// directions start at sequence number 0, so the switch must come before OpenSSL has sent or read a
// record under these secrets, or the nonces no longer match the peer's.
std::unique_ptr<RecordLayer> RecordLayer::make(SSL* ssl, const TrafficSecrets& secrets, SocketBioState& bio) noexcept {
  const SSL_CIPHER* const suite = SSL_get_current_cipher(ssl);
  // Only what OpenSSL has not read ahead can be taken over: it must hold no record.
  if (SSL_version(ssl) != TLS1_3_VERSION || suite == nullptr || SSL_has_pending(ssl) != 0) {
    return nullptr;
  }
  const EVP_CIPHER* aead = nullptr;
  std::size_t keyLength = 0;
  switch (SSL_CIPHER_get_protocol_id(suite)) {
    case 0x1301:
      aead = EVP_aes_128_gcm();
      keyLength = 16;
      break;
    case 0x1302:
      aead = EVP_aes_256_gcm();
      keyLength = 32;
      break;
    case 0x1303:
      aead = EVP_chacha20_poly1305();
      keyLength = 32;
      break;
    default:
      return nullptr;
  }
  const EVP_MD* const hash = SSL_CIPHER_get_handshake_digest(suite);
  if (aead == nullptr || hash == nullptr) {
    return nullptr;
  }
  const auto hashLength = static_cast<std::size_t>(EVP_MD_get_size(hash));
  if (secrets.clientLength != hashLength || secrets.serverLength != hashLength) {
    return nullptr;  // the handshake did not hand over both secrets
  }
  const bool isClient = SSL_is_server(ssl) == 0;
  try {
    auto layer = std::make_unique<RecordLayer>(Made{}, bio, aead, hash, keyLength, isClient);
    // Each side seals with its own secret and opens with the other's: a server seals with the
    // server secret and opens with the client's.
    const std::span<const unsigned char> own(isClient ? secrets.client.data() : secrets.server.data(), hashLength);
    const std::span<const unsigned char> peers(isClient ? secrets.server.data() : secrets.client.data(), hashLength);
    if (!layer->install(layer->sending, own, true) || !layer->install(layer->opening, peers, false)) {
      // OpenSSL's error queue belongs to the calling thread; an entry left there could be taken
      // for the error of a later, unrelated call.
      ERR_clear_error();
      return nullptr;
    }
    return layer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Derives key and IV from secret and makes them the direction's current ones. The secret, sequence
// and key number change only on success, but the IV and the cipher context may already be altered
// on failure, so a caller must not go on with the direction then.
bool RecordLayer::install(Direction& direction, std::span<const unsigned char> secret, bool sealing) noexcept {
  if (!direction.cipher) {
    direction.cipher.reset(EVP_CIPHER_CTX_new());
    if (!direction.cipher) {
      return false;
    }
  }
  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  // The cipher gets the key but no nonce here; seal and open set a nonce for each record and leave
  // the key in place.
  const bool keyed =
      expandLabel(digest, secret, "key", std::span(key.data(), keyBytes)) &&
      expandLabel(digest, secret, "iv", direction.iv) &&
      EVP_CipherInit_ex(direction.cipher.get(), cipher, nullptr, key.data(), nullptr, sealing ? 1 : 0) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (keyed) {
    std::memmove(direction.secret.data(), secret.data(), secret.size());
    direction.sequence = 0;
    // Tells helperCipher that its copy of this context is out of date.
    ++direction.key;
  }
  return keyed;
}

// Moves the direction to the next generation of its secret, derived from the current one. The step
// cannot be reversed, and the old secret is overwritten. The new one is built in a buffer of its
// own because the derivation still reads the old.
bool RecordLayer::renew(Direction& direction, bool sealing) noexcept {
  std::array<unsigned char, EVP_MAX_MD_SIZE> next{};
  const std::span<unsigned char> nextSecret(next.data(), secretBytes);
  const bool renewed =
      expandLabel(digest, std::span(direction.secret.data(), secretBytes), "traffic upd", nextSecret) &&
      install(direction, nextSecret, sealing);
  OPENSSL_cleanse(next.data(), next.size());
  return renewed;
}

namespace {

// The length a record's header gives its body.
std::size_t bodyOf(const std::uint8_t* header) noexcept { return (std::size_t{header[3]} << 8) | header[4]; }

// The record's nonce: the key's IV with the record's sequence number in its last bytes.
std::array<unsigned char, 12> nonceFor(const std::array<unsigned char, 12>& iv, std::uint64_t sequence) noexcept {
  // The sequence is XORed in big-endian order: 0x0102 changes nonce[11] by 02 and nonce[10] by 01,
  // and the first four bytes stay those of the IV. Two records under one key must not share a
  // sequence number, since a repeated nonce breaks these ciphers.
  std::array<unsigned char, 12> nonce = iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  }
  return nonce;
}

}  // namespace

// Writes one whole record to out, which must have room for the header, the plaintext, one type
// byte and the tag. For 100 bytes the body is 100 + 1 + 16 = 117, so the header reads 17 03 03 00
// 75 and the record takes 122 bytes.
bool RecordLayer::seal(EVP_CIPHER_CTX* context, const std::array<unsigned char, 12>& iv, std::uint64_t sequence,
                       std::uint8_t type, std::span<const std::uint8_t> plain, std::uint8_t* out) noexcept {
  const std::size_t body = plain.size() + 1 + tagBytes;
  // The outer type says application data for each record, alerts and handshake messages too; the
  // real type is encrypted behind the plaintext.
  out[0] = SSL3_RT_APPLICATION_DATA;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<std::uint8_t>(body >> 8);
  out[4] = static_cast<std::uint8_t>(body & 0xff);
  const std::array<unsigned char, 12> nonce = nonceFor(iv, sequence);
  std::uint8_t* const sealed = out + headerBytes;
  int length = 0;
  // The order is fixed: nonce, then the header with a null output (authenticated, not encrypted),
  // then plaintext and type, and the tag only after the final call.
  return EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(context, nullptr, &length, out, static_cast<int>(headerBytes)) == 1 &&
         (plain.empty() ||
          EVP_EncryptUpdate(context, sealed, &length, plain.data(), static_cast<int>(plain.size())) == 1) &&
         EVP_EncryptUpdate(context, sealed + plain.size(), &length, &type, 1) == 1 &&
         EVP_EncryptFinal_ex(context, sealed + plain.size() + 1, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagBytes), sealed + plain.size() + 1) ==
             1;
}

bool RecordLayer::open(EVP_CIPHER_CTX* context, const std::array<unsigned char, 12>& iv, std::uint64_t sequence,
                       const std::uint8_t* header, std::size_t sealedBytes, std::uint8_t* plain,
                       std::uint8_t& last) noexcept {
  const std::array<unsigned char, 12> nonce = nonceFor(iv, sequence);
  const std::uint8_t* const sealed = header + headerBytes;
  // The ctrl call takes a non-const pointer, so the tag is passed as a copy and the record stays
  // untouched; openGuesses relies on that to have a record opened a second time.
  std::array<unsigned char, tagBytes> tag{};
  std::memcpy(tag.data(), sealed + sealedBytes, tagBytes);
  int length = 0;
  // The last byte goes to last on its own, so that plain needs only sealedBytes - 1 bytes, which
  // lets openGuesses place contents back to back. Plaintext is written before the tag is checked:
  // after false, plain and last must not be used.
  const bool opened =
      EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(context, nullptr, &length, header, static_cast<int>(headerBytes)) == 1 &&
      (sealedBytes == 1 ||
       EVP_DecryptUpdate(context, plain, &length, sealed, static_cast<int>(sealedBytes - 1)) == 1) &&
      EVP_DecryptUpdate(context, &last, &length, sealed + sealedBytes - 1, 1) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context, nullptr, &length) == 1;  // AEAD: the tag's check, no bytes
  if (!opened) {
    ERR_clear_error();
  }
  return opened;
}

CipherHelper* RecordLayer::helperFor(std::size_t records) noexcept {
  // A failed allocation is remembered, so that it is not tried again for each large read or write;
  // the calling thread then does all the work.
  if (records < sharedBatch || noHelper) {
    return nullptr;
  }
  if (!helper) {
    try {
      helper = std::make_unique<CipherHelper>();
    } catch (const std::bad_alloc&) {
      noHelper = true;
      return nullptr;
    }
  }
  return helper.get();
}

// A cipher context holds the state of the record in progress, so two threads cannot share one: the
// helper works with a copy. It is kept from batch to batch and made anew only when the direction's
// key number has moved. Null means the caller does without the helper.
EVP_CIPHER_CTX* RecordLayer::helperCipher(const Direction& direction,
                                          std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>& copy,
                                          std::uint64_t& copiedKey) noexcept {
  if (copy && copiedKey == direction.key) {
    return copy.get();
  }
  if (!copy) {
    copy.reset(EVP_CIPHER_CTX_new());
  }
  if (!copy || EVP_CIPHER_CTX_copy(copy.get(), direction.cipher.get()) != 1) {
    ERR_clear_error();
    copy.reset();
    return nullptr;
  }
  copiedKey = direction.key;
  return copy.get();
}

// Run by the caller and the helper at once on the same batch. The counter gives each record to one
// of them, and the faster one takes more. A record's place and nonce follow from its number alone:
// record 2 of a batch starting at sequence 10 uses 12, wherever it is sealed.
bool RecordLayer::sealShare(EVP_CIPHER_CTX* context, const std::array<unsigned char, 12>& iv,
                            SealBatch& batch) noexcept {
  bool sealed = true;
  for (std::size_t record = batch.next.fetch_add(1, std::memory_order_relaxed); record < batch.records && sealed;
       record = batch.next.fetch_add(1, std::memory_order_relaxed)) {
    // All records but the last are full, so both offsets are plain multiples; the min shortens
    // only the last piece.
    const std::size_t at = record * TlsSession::recordBytes;
    const std::span<const std::uint8_t> piece =
        batch.plain.subspan(at, std::min(TlsSession::recordBytes, batch.plain.size() - at));
    sealed = seal(context, iv, batch.firstSequence + record, batch.type, piece,
                  batch.out + record * recordSize(TlsSession::recordBytes));
  }
  return sealed;
}

bool RecordLayer::sealInto(std::uint8_t type, std::span<const std::uint8_t> plain, int* flushed) noexcept {
  // Empty input still makes one record. With records of 16384 bytes, 40000 bytes make three, of
  // 16384, 16384 and 7232, and size is 40000 plus three times recordSize(0), what a record adds to
  // its content.
  const std::size_t records =
      std::max<std::size_t>(1, (plain.size() + TlsSession::recordBytes - 1) / TlsSession::recordBytes);
  const std::size_t size = plain.size() + records * recordSize(0);
  std::uint8_t* const out = bio.reserve(size);
  if (out == nullptr) {
    (void)failWith(std::make_error_code(std::errc::not_enough_memory));
    return false;
  }
  SealBatch batch{type, plain, out, sending.sequence, records};
  // Application data is shared with the helper when there is enough of it; this thread
  // takes whatever records the helper has not (all of them, without one).
  CipherHelper* const helping = type == SSL3_RT_APPLICATION_DATA ? helperFor(records) : nullptr;
  EVP_CIPHER_CTX* const copy = helping != nullptr ? helperCipher(sending, helperSealing, helperSealingKey) : nullptr;
  // The helper's while it runs; read here only after finish. The lambda also refers to batch and
  // copy, so this frame must not be left before then.
  bool helperSealed = true;
  const bool shared = copy != nullptr && helping->begin([&] { helperSealed = sealShare(copy, sending.iv, batch); });
  // What was kept goes while the helper seals.
  if (flushed != nullptr) {
    *flushed = bio.flush();
  }
  bool sealed = sealShare(sending.cipher.get(), sending.iv, batch);
  if (shared) {
    helping->finish();
    sealed = sealed && helperSealed;
  }
  // Moved on even when sealing failed, so that a nonce that may have been used is not used again
  // under this key.
  sending.sequence += records;
  if (!sealed) {
    bio.commit(0);
    ERR_clear_error();
    (void)failWith(tlsReason(ERR_R_INTERNAL_ERROR));
    return false;
  }
  bio.commit(size);
  return true;
}

bool RecordLayer::sealKeyUpdate(bool requestUpdate) noexcept {
  // A handshake message: its type, a three-byte length of 1, and the byte that asks the peer to
  // renew its key as well.
  const std::array<std::uint8_t, 5> message = {SSL3_MT_KEY_UPDATE, 0, 0, 1,
                                               static_cast<std::uint8_t>(requestUpdate ? 1 : 0)};
  if (!sealInto(SSL3_RT_HANDSHAKE, message)) {
    return false;
  }
  // Only after the message is sealed: the peer changes keys after reading it, so it has to be the
  // last record under the old key.
  if (!renew(sending, true)) {
    ERR_clear_error();
    (void)failWith(tlsReason(ERR_R_INTERNAL_ERROR));
    return false;
  }
  return true;
}

void RecordLayer::sendAlert(std::uint8_t level, std::uint8_t description) noexcept {
  const std::array<std::uint8_t, 2> alert = {level, description};
  (void)sealInto(SSL3_RT_ALERT, alert);
}

// Fails the connection without telling the peer. The first cause is kept, as later errors tend to
// follow from it, and closeSent keeps notifyClose and fail from sending an alert afterwards.
TlsResult RecordLayer::failWith(std::error_code cause) noexcept {
  if (!failure) {
    failure = cause;
  }
  closeSent = true;
  return {TlsStatus::failed, 0};
}

// The same for a fault in what the peer sent, which it is told by a fatal alert. sealInto does not
// look at failure, so the alert can still be sealed; closeSent is set first so that only one goes
// out.
RecordLayer::Opened RecordLayer::fail(int reason, int alert) noexcept {
  if (!failure) {
    failure = tlsReason(reason);
  }
  if (!closeSent) {
    closeSent = true;
    sendAlert(SSL3_AL_FATAL, static_cast<std::uint8_t>(alert));
  }
  return Opened::failed;
}

TlsResult RecordLayer::write(std::span<const std::int8_t> bytes, int* flushed) noexcept {
  if (failure) {
    return {TlsStatus::failed, 0};
  }
  const std::size_t taken = bytes.size();
  // The extra one leaves a sequence number for the key update itself, which is sealed under the
  // old key. A write of three records counts as four.
  const std::size_t records = (taken + TlsSession::recordBytes - 1) / TlsSession::recordBytes + 1;
  if (sending.sequence + records >= recordsPerKey && !sealKeyUpdate(false)) {
    return {TlsStatus::failed, 0};
  }
  if (!sealInto(SSL3_RT_APPLICATION_DATA, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), taken),
                flushed)) {
    return {TlsStatus::failed, 0};
  }
  // All of it or nothing: done means sealed and committed to the socket state, not that the peer
  // or even the socket has it.
  return {TlsStatus::done, taken};
}

void RecordLayer::notifyClose() noexcept {
  if (closeSent || failure) {
    return;
  }
  closeSent = true;
  sendAlert(SSL3_AL_WARNING, SSL_AD_CLOSE_NOTIFY);
}

bool RecordLayer::holdsWholeRecord() const noexcept {
  const std::size_t held = inboxEnd - inboxStart;
  if (held < headerBytes) {
    return false;
  }
  const std::uint8_t* const header = inbox.get() + inboxStart;
  // Part of a record does not count as buffered, since only the socket can bring the rest.
  return held >= headerBytes + bodyOf(header);
}

bool RecordLayer::hasBuffered() const noexcept {
  return leftoverEnd > leftoverStart || holdsWholeRecord() || endPending();
}

std::size_t RecordLayer::takeLeftover(std::span<std::uint8_t> into) noexcept {
  const std::size_t count = std::min(into.size(), leftoverEnd - leftoverStart);
  if (count != 0) {
    std::memcpy(into.data(), leftover.get() + leftoverStart, count);
    leftoverStart += count;
  }
  return count;
}

// Opens the first record in inbox. bytes is set only for application data, and may be 0 for an
// empty record. The header is judged before the body has arrived, so a bad type or length fails at
// once instead of waiting for bytes that may not come.
RecordLayer::Opened RecordLayer::openNext(std::span<std::uint8_t> into, std::size_t& bytes) noexcept {
  const std::size_t held = inboxEnd - inboxStart;
  if (held < headerBytes) {
    return Opened::incomplete;
  }
  const std::uint8_t* const header = inbox.get() + inboxStart;
  if (header[1] != 3 || header[2] != 3) {
    return fail(SSL_R_WRONG_VERSION_NUMBER, SSL_AD_PROTOCOL_VERSION);
  }
  if (header[0] != SSL3_RT_APPLICATION_DATA) {
    return fail(SSL_R_BAD_RECORD_TYPE, SSL_AD_UNEXPECTED_MESSAGE);
  }
  const std::size_t body = bodyOf(header);
  if (body > largestBody) {
    return fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW);
  }
  // Besides the tag there must be at least the type byte, so 17 is the smallest body.
  if (body <= tagBytes) {
    return fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC);
  }
  if (held < headerBytes + body) {
    return Opened::incomplete;
  }
  // Straight into the caller's bytes when the record fits there, else kept aside.
  const std::size_t sealedBytes = body - tagBytes;
  // The type byte is decrypted too and needs room: a record of 100 content bytes goes straight
  // into 101 or more, but by way of leftover into exactly 100.
  const bool direct = into.size() >= sealedBytes;
  if (!direct && !leftover) {
    try {
      leftover = std::make_unique_for_overwrite<std::uint8_t[]>(largestBody);
    } catch (const std::bad_alloc&) {
      (void)failWith(std::make_error_code(std::errc::not_enough_memory));
      return Opened::failed;
    }
  }
  // Overwriting leftover loses nothing: read empties it first, and calls this only while the
  // caller still has room, which it has not while bytes are left over.
  std::uint8_t* const plain = direct ? into.data() : leftover.get();
  if (!open(opening.cipher.get(), opening.iv, opening.sequence, header, sealedBytes, plain, plain[sealedBytes - 1])) {
    return fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC);
  }
  // Consumed only once the tag has been checked; the sequence moves with it, control records
  // included, because the peer counts those too.
  inboxStart += headerBytes + body;
  ++opening.sequence;
  // The inner type is the last byte that is not padding.
  std::size_t content = sealedBytes;
  // For "hi", type 23 and three zeros of padding, content goes from 6 to 3; then plain[2] is the
  // type and 2 bytes of content remain.
  while (content > 0 && plain[content - 1] == 0) {
    --content;
  }
  if (content == 0) {
    return fail(SSL_R_BAD_RECORD_TYPE, SSL_AD_UNEXPECTED_MESSAGE);
  }
  const std::uint8_t type = plain[--content];
  if (content > TlsSession::recordBytes) {
    return fail(SSL_R_DATA_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW);
  }
  if (type != SSL3_RT_APPLICATION_DATA) {
    return takeControl(type, std::span(plain, content));
  }
  if (direct) {
    bytes = content;
  } else {
    leftoverStart = 0;
    leftoverEnd = content;
    bytes = takeLeftover(into);
  }
  return Opened::data;
}

RecordLayer::Opened RecordLayer::takeControl(std::uint8_t type, std::span<const std::uint8_t> content) noexcept {
  if (type == SSL3_RT_HANDSHAKE) {
    return takeHandshake(content);
  }
  if (type != SSL3_RT_ALERT) {
    return fail(SSL_R_BAD_RECORD_TYPE, SSL_AD_UNEXPECTED_MESSAGE);
  }
  if (content.size() != 2) {
    return fail(SSL_R_INVALID_ALERT, SSL_AD_DECODE_ERROR);
  }
  if (content[1] == SSL_AD_CLOSE_NOTIFY) {
    // Ends only the reading side: write looks at failure, not at this, so data can still be sent.
    peerClosed = true;
    return Opened::closed;
  }
  if (content[1] == SSL_AD_USER_CANCELLED && content[0] == SSL3_AL_WARNING) {
    return Opened::control;  // a close_notify follows
  }
  // Any other alert is the peer's failure: it sends nothing more, and neither does this side.
  (void)failWith(tlsReason(SSL_AD_REASON_OFFSET + content[1]));
  return Opened::failed;
}

// Messages need not match records: one may span several, and several may share one. handshakeBytes
// gathers them and keeps an unfinished tail for the next call.
RecordLayer::Opened RecordLayer::takeHandshake(std::span<const std::uint8_t> content) noexcept {
  // Bounds what a peer can make this side hold by announcing a long message and sending it in
  // pieces: 64 KiB and the four header bytes.
  if (handshakeBytes.size() + content.size() > largestMessage + 4) {
    return fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, SSL_AD_ILLEGAL_PARAMETER);
  }
  try {
    handshakeBytes.insert(handshakeBytes.end(), content.begin(), content.end());
  } catch (const std::bad_alloc&) {
    (void)failWith(std::make_error_code(std::errc::not_enough_memory));
    return Opened::failed;
  }
  std::size_t at = 0;
  while (handshakeBytes.size() - at >= 4) {
    const std::uint8_t* const message = handshakeBytes.data() + at;
    const std::size_t length =
        (std::size_t{message[1]} << 16) | (std::size_t{message[2]} << 8) | std::size_t{message[3]};
    // Subtracting cannot wrap, as the loop has made sure of four bytes, and no sum with the peer's
    // length is needed.
    if (handshakeBytes.size() - at - 4 < length) {
      break;  // the rest comes in the next record
    }
    if (message[0] == SSL3_MT_KEY_UPDATE) {
      if (length != 1) {
        return fail(SSL_R_BAD_LENGTH, SSL_AD_DECODE_ERROR);
      }
      if (message[4] > 1) {
        return fail(SSL_R_BAD_KEY_UPDATE, SSL_AD_ILLEGAL_PARAMETER);
      }
      // The next record is under the new key: nothing of this one may follow it.
      if (at + 5 != handshakeBytes.size()) {
        return fail(SSL_R_NOT_ON_RECORD_BOUNDARY, SSL_AD_UNEXPECTED_MESSAGE);
      }
      // Read before the clear, as message points into handshakeBytes.
      const bool requested = message[4] == 1;
      handshakeBytes.clear();
      if (!renew(opening, false)) {
        ERR_clear_error();
        (void)failWith(tlsReason(ERR_R_INTERNAL_ERROR));
        return Opened::failed;
      }
      // Asked for: this side's key changes too, announced before anything else it sends.
      if (requested && !closeSent && !sealKeyUpdate(false)) {
        return Opened::failed;
      }
      return Opened::control;
    }
    // Only a server sends tickets, so one that arrives at a server is an error like any other
    // unexpected message.
    if (message[0] != SSL3_MT_NEWSESSION_TICKET || !client) {
      return fail(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
    }
    at += 4 + length;  // a ticket: resumption is not used
  }
  handshakeBytes.erase(handshakeBytes.begin(), handshakeBytes.begin() + static_cast<std::ptrdiff_t>(at));
  return Opened::control;
}

void RecordLayer::openShare(EVP_CIPHER_CTX* context, const std::array<unsigned char, 12>& iv,
                            std::uint64_t firstSequence, std::span<Guess> batch,
                            std::atomic<std::size_t>& next) noexcept {
  for (std::size_t at = next.fetch_add(1, std::memory_order_relaxed); at < batch.size();
       at = next.fetch_add(1, std::memory_order_relaxed)) {
    Guess& guess = batch[at];
    // A failure does not end the share: it may only mean that the record is under the next key,
    // and openGuesses decides after both threads are done.
    guess.opened = open(context, iv, firstSequence + at, guess.header, guess.sealedBytes, guess.plain, guess.last);
  }
}

// Opens many records at once by guessing that each is unpadded application data. Content lengths
// then follow from the headers, so each record's place in into is known beforehand: bodies of 1017
// bytes give 1000 each, at offsets 0, 1000 and so on. Returns the bytes that proved right, or 0
// when the helper is not used; openNext goes on from there.
std::size_t RecordLayer::openGuesses(std::span<std::uint8_t> into) noexcept {
  // The whole records that follow, as long as each would fit as application data.
  std::size_t count = 0;
  std::size_t at = inboxStart;
  std::size_t room = into.size();
  while (count < guesses.size() && inboxEnd - at >= headerBytes) {
    const std::uint8_t* const header = inbox.get() + at;
    const std::size_t body = bodyOf(header);
    // A header that would be an error only ends the batch here; openNext meets it again and
    // reports it. Empty records are left to it as well.
    if (header[0] != SSL3_RT_APPLICATION_DATA || header[1] != 3 || header[2] != 3 || body > largestBody ||
        body <= tagBytes + 1 || inboxEnd - at - headerBytes < body || body - tagBytes - 1 > room) {
      break;
    }
    const std::size_t content = body - tagBytes - 1;
    guesses[count] = Guess{header, body - tagBytes, into.data() + (into.size() - room), 0, false};
    room -= content;
    at += headerBytes + body;
    ++count;
  }
  CipherHelper* const shared = helperFor(count);
  EVP_CIPHER_CTX* const copy = shared != nullptr ? helperCipher(opening, helperOpening, helperOpeningKey) : nullptr;
  if (copy == nullptr) {
    return 0;
  }
  const std::span<Guess> batch(guesses.data(), count);
  const std::uint64_t first = opening.sequence;
  std::atomic<std::size_t> next{0};
  if (!shared->begin([&] { openShare(copy, opening.iv, first, batch, next); })) {
    return 0;
  }
  openShare(opening.cipher.get(), opening.iv, first, batch, next);
  shared->finish();
  // The guesses hold up to the first record that did not open (a new key after a key
  // update, or a failure) or was not application data: that one and the rest are opened
  // one by one.
  std::size_t given = 0;
  for (const Guess& guess : batch) {
    // A padded record ends in 0, not in a type, and so stops the count here too. It is still
    // sealed in inbox, and its plaintext in into is simply overwritten or left uncounted.
    if (!guess.opened || guess.last != SSL3_RT_APPLICATION_DATA) {
      break;
    }
    given += guess.sealedBytes - 1;
    inboxStart += headerBytes + guess.sealedBytes + tagBytes;
    // Only accepted records advance the sequence, so openNext tries the first rejected one with
    // the right nonce, and with the new key if a key update came before it.
    ++opening.sequence;
  }
  return given;
}

bool RecordLayer::growInbox(std::size_t capacity) noexcept {
  try {
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    // The check also covers the first call, when there is no inbox to copy from. On failure the
    // old buffer and its bytes stay as they were.
    if (inboxEnd != inboxStart) {
      std::memcpy(larger.get(), inbox.get() + inboxStart, inboxEnd - inboxStart);
    }
    inboxEnd -= inboxStart;
    inboxStart = 0;
    inbox = std::move(larger);
    inboxCapacity = capacity;
    return true;
  } catch (const std::bad_alloc&) {
    (void)failWith(std::make_error_code(std::errc::not_enough_memory));
    return false;
  }
}

// Gives leftover bytes first, then opens what inbox holds, and receives only when that gave
// nothing. The second pass is the last because received is set, so a call that met only control
// records or part of one returns wantRead instead of looping.
TlsResult RecordLayer::read(std::span<std::int8_t> asked) noexcept {
  if (failure) {
    endReported = true;
    return {TlsStatus::failed, 0};
  }
  const std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(asked.data()), asked.size());
  std::size_t given = takeLeftover(into);
  bool received = false;
  for (;;) {
    // Below this the caller's buffer cannot take enough full records for the helper to be used.
    if (!peerClosed && into.size() - given >= sharedBatch * TlsSession::recordBytes) {
      given += openGuesses(into.subspan(given));
    }
    while (given < into.size() && !peerClosed) {
      std::size_t bytes = 0;
      const Opened opened = openNext(into.subspan(given), bytes);
      if (opened == Opened::failed) {
        // What came before the failure is the caller's; the next read reports it.
        endReported = given == 0;
        return given > 0 ? TlsResult{TlsStatus::done, given} : TlsResult{TlsStatus::failed, 0};
      }
      if (opened == Opened::incomplete || opened == Opened::closed) {
        break;
      }
      given += bytes;
    }
    if (given > 0 || peerClosed || received) {
      break;
    }
    // One receive per read, of as much as the inbox holds behind what it keeps: more for a
    // read of many records.
    const std::size_t wanted = std::clamp(into.size() + into.size() / 64, smallInbox, largestInbox);
    if (inboxCapacity < wanted && !growInbox(wanted)) {
      endReported = true;
      return {TlsStatus::failed, 0};
    }
    // Moves the start of an unfinished record to the front, so that the receive has all the space
    // behind it.
    if (inboxStart != 0) {
      std::memmove(inbox.get(), inbox.get() + inboxStart, inboxEnd - inboxStart);
      inboxEnd -= inboxStart;
      inboxStart = 0;
    }
    received = true;
    const ssize_t count = bio.receive(inbox.get() + inboxEnd, inboxCapacity - inboxEnd);
    if (count > 0) {
      inboxEnd += static_cast<std::size_t>(count);
    } else if (count == 0) {
      // The stream ended inside a record or without close_notify: cut short.
      endReported = true;
      return failWith(tlsReason(SSL_R_UNEXPECTED_EOF_WHILE_READING));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      endReported = true;
      return failWith(std::error_code(errno, std::generic_category()));
    }
  }
  if (given > 0) {
    TlsResult result{TlsStatus::done, given};
    // Set only when neither this layer nor the socket, as of its last receive, had more to give;
    // with a whole record still held, a wait on the descriptor could miss it.
    result.drained = !hasBuffered() && bio.lastReadEmptied();
    return result;
  }
  if (peerClosed) {
    endReported = true;
    return {TlsStatus::closed, 0};
  }
  if (inboxStart == inboxEnd) {
    // Nothing held: an idle connection keeps no buffers.
    inbox.reset();
    inboxCapacity = 0;
    inboxStart = 0;
    inboxEnd = 0;
    leftover.reset();
  }
  return {TlsStatus::wantRead, 0};
}

}  // namespace quorvex::detail
