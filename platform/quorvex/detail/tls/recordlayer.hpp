// RecordLayer: the records of an established TLS 1.3 session, sealed and opened here.
// Internal: not installed (see README.md here); compiled only in builds with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "quorvex/detail/tls/cipherhelper.hpp"
#include "quorvex/detail/tls/socketbio.hpp"
#include "quorvex/detail/tls/tlssession.hpp"

namespace quorvex::detail {

// The traffic secrets a TLS 1.3 handshake ends with, as OpenSSL hands them to the session
// (its key log callback). Wiped when they go.
struct TrafficSecrets {
  std::array<unsigned char, EVP_MAX_MD_SIZE> client{};
  std::array<unsigned char, EVP_MAX_MD_SIZE> server{};
  std::size_t clientLength = 0;
  std::size_t serverLength = 0;

  TrafficSecrets() = default;
  TrafficSecrets(const TrafficSecrets&) = delete;
  TrafficSecrets& operator=(const TrafficSecrets&) = delete;
  ~TrafficSecrets() { wipe(); }
  void wipe() noexcept;
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};

// Once a TLS 1.3 handshake is over, OpenSSL's part is done: the application's records are
// sealed and opened here, with OpenSSL's AEAD ciphers and the keys of the session's traffic
// secrets, as kernel TLS does. The ciphertext is then received straight into a buffer of
// its own and opened straight into the caller's bytes, and sealed straight into what the
// socket sends: OpenSSL's record layer copies each way once more.
//
// It speaks what a TLS 1.3 peer may send after the handshake: application data, alerts
// (close_notify ends the stream; any other is the peer's failure), key updates (answered
// when asked for) and session tickets (ignored); anything else fails the session with the
// alert the protocol names. Its own sending key is renewed well before the cipher's limit.
//
// Batches of records are sealed and opened by two threads at once: the caller's, and a
// CipherHelper's, which the layer starts for the first batch large enough.
//
// Threads: used under its session's lock; its helper's thread works only between the
// layer's begin and finish.
class RecordLayer {
 private:
  struct Made {};  // only make() makes one

 public:
  RecordLayer(Made /*unused*/, SocketBioState& bio, const EVP_CIPHER* cipher, const EVP_MD* digest,
              std::size_t keyBytes, bool client) noexcept;
  // For `ssl`, whose handshake is over, from its secrets; nullptr when its suite is not
  // one this layer knows (the session keeps OpenSSL's record layer) or there is no memory.
  [[nodiscard]] static std::unique_ptr<RecordLayer> make(SSL* ssl, const TrafficSecrets& secrets,
                                                         SocketBioState& bio) noexcept;

  RecordLayer(const RecordLayer&) = delete;
  RecordLayer& operator=(const RecordLayer&) = delete;
  ~RecordLayer();

  // As TlsSession::read, write (which takes all of `bytes`) and notifyClose; after failed,
  // `getFailure` says why. With `flushed`, write sends what the BIO kept while the helper
  // seals, and `flushed` is the flush's outcome.
  TlsResult read(std::span<std::int8_t> into) noexcept;
  TlsResult write(std::span<const std::int8_t> bytes, int* flushed = nullptr) noexcept;
  void notifyClose() noexcept;
  // Plaintext opened and not yet taken, a whole record received and not yet opened, or
  // the stream's end or failure, met behind data and not yet read.
  [[nodiscard]] bool hasBuffered() const noexcept;
  // Bytes received or opened and not yet taken: ciphertext and plaintext.
  [[nodiscard]] std::size_t bytesHeld() const noexcept {
    return (inboxEnd - inboxStart) + (leftoverEnd - leftoverStart);
  }
  [[nodiscard]] std::error_code getFailure() const noexcept { return failure; }

  // The most ciphertext one record may carry (its plaintext, its type, padding and tag).
  static constexpr std::size_t largestBody = TlsSession::recordBytes + 256;
  static constexpr std::size_t headerBytes = 5;
  static constexpr std::size_t tagBytes = 16;
  // What one receive takes at most: four full records, or up to sixty-four for a large
  // read (the rest of a large frame), so that a megabyte comes in a few receives, each of
  // which costs the loopback's sender a round of acknowledgements.
  static constexpr std::size_t smallInbox = 4 * (headerBytes + largestBody);
  static constexpr std::size_t largestInbox = 64 * (headerBytes + largestBody);
  // The fewest records a batch must have to be shared with the helper.
  static constexpr std::size_t sharedBatch = 2;
  // Records sealed under one sending key before it is renewed: well below the 2^24.5 full
  // records AES-GCM allows under one key.
  static constexpr std::uint64_t recordsPerKey = std::uint64_t{1} << 23;

 private:
  // One direction's cipher: its traffic secret, key and nonce, and the records so far.
  struct Direction {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipher;
    std::array<unsigned char, EVP_MAX_MD_SIZE> secret{};
    std::array<unsigned char, 12> iv{};
    std::uint64_t sequence = 0;
    std::uint64_t key = 0;  // counts the keys installed
  };

  // A batch of records that the helper and the session's thread share: each takes the
  // next record not yet taken until none is left.
  struct SealBatch {
    std::uint8_t type = SSL3_RT_APPLICATION_DATA;
    std::span<const std::uint8_t> plain;
    std::uint8_t* out = nullptr;
    std::uint64_t firstSequence = 0;
    std::size_t records = 0;
    std::atomic<std::size_t> next{0};
  };
  // Sealing: `plain` as records of `type`, full ones from `out` on, the last perhaps short.
  static bool sealShare(EVP_CIPHER_CTX* cipher, const std::array<unsigned char, 12>& iv, SealBatch& batch) noexcept;
  // Opening: the records that follow in the inbox, each opened straight to where it goes
  // among the caller's bytes if it is application data without padding, as a peer sends
  // them; what turns out otherwise is left to be opened one by one.
  struct Guess {
    const std::uint8_t* header = nullptr;
    std::size_t sealedBytes = 0;
    std::uint8_t* plain = nullptr;
    std::uint8_t last = 0;
    bool opened = false;
  };
  static constexpr std::size_t largestGuess = 64;
  std::size_t openGuesses(std::span<std::uint8_t> into) noexcept;
  static void openShare(EVP_CIPHER_CTX* cipher, const std::array<unsigned char, 12>& iv, std::uint64_t firstSequence,
                        std::span<Guess> guesses, std::atomic<std::size_t>& next) noexcept;

  // Keys `direction` from `secret` (the next one after a key update), for sealing or
  // opening.
  bool install(Direction& direction, std::span<const unsigned char> secret, bool sealing) noexcept;
  bool renew(Direction& direction, bool sealing) noexcept;
  // Seals `plain` as one record of `type` and `sequence` at `out`, which has room for
  // recordSize of it, with `cipher` (the sending key's, or a copy of it).
  static bool seal(EVP_CIPHER_CTX* cipher, const std::array<unsigned char, 12>& iv, std::uint64_t sequence,
                   std::uint8_t type, std::span<const std::uint8_t> plain, std::uint8_t* out) noexcept;
  // Opens the record `sealed` (its ciphertext and tag) behind `header`: all but the last
  // byte of its plaintext into `plain`, the last into `last`. False when it does not open.
  static bool open(EVP_CIPHER_CTX* cipher, const std::array<unsigned char, 12>& iv, std::uint64_t sequence,
                   const std::uint8_t* header, std::size_t sealedBytes, std::uint8_t* plain,
                   std::uint8_t& last) noexcept;
  // The helper's copy of `direction`'s cipher, made anew after each change of key; null
  // when there is no helper or no memory for it.
  EVP_CIPHER_CTX* helperCipher(const Direction& direction, std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>& copy,
                               std::uint64_t& copiedKey) noexcept;
  CipherHelper* helperFor(std::size_t records) noexcept;
  static std::size_t recordSize(std::size_t plain) noexcept { return headerBytes + plain + 1 + tagBytes; }
  // Seals `plain` as records of `type` behind what the BIO keeps; false (with the failure
  // kept) when it could not.
  bool sealInto(std::uint8_t type, std::span<const std::uint8_t> plain, int* flushed = nullptr) noexcept;
  bool sealKeyUpdate(bool requestUpdate) noexcept;

  // What opening the next record received did.
  enum class Opened : std::uint8_t { data, control, incomplete, closed, failed };
  // Opens the next whole record of the inbox, into `into` when its plaintext fits there
  // (`bytes` of it are then the caller's), else into `leftover`.
  Opened openNext(std::span<std::uint8_t> into, std::size_t& bytes) noexcept;
  Opened takeControl(std::uint8_t type, std::span<const std::uint8_t> content) noexcept;
  Opened takeHandshake(std::span<const std::uint8_t> content) noexcept;
  [[nodiscard]] bool holdsWholeRecord() const noexcept;
  [[nodiscard]] bool endPending() const noexcept { return (peerClosed || failure) && !endReported; }
  std::size_t takeLeftover(std::span<std::uint8_t> into) noexcept;

  // Fails the session for `reason` (an OpenSSL SSL reason code), sending the fatal
  // `alert` first when there is one.
  Opened fail(int reason, int alert) noexcept;
  TlsResult failWith(std::error_code cause) noexcept;
  void sendAlert(std::uint8_t level, std::uint8_t description) noexcept;

  SocketBioState& bio;
  const EVP_CIPHER* const cipher;
  const EVP_MD* const digest;
  const std::size_t keyBytes;
  const std::size_t secretBytes;
  const bool client;
  Direction sending;
  Direction opening;

  // Makes the inbox hold `capacity` bytes at least, keeping what it holds: false when there
  // is no memory for it (the failure is kept).
  bool growInbox(std::size_t capacity) noexcept;

  std::unique_ptr<std::uint8_t[]> inbox;  // inboxCapacity bytes, while records are received
  std::size_t inboxCapacity = 0;
  std::size_t inboxStart = 0;
  std::size_t inboxEnd = 0;
  std::unique_ptr<std::uint8_t[]> leftover;  // largestBody: a record's plaintext not yet taken
  std::size_t leftoverStart = 0;
  std::size_t leftoverEnd = 0;
  std::vector<std::uint8_t> handshakeBytes;  // a post-handshake message that spans records

  // The helper, started by the first batch of records large enough to share, with its
  // copies of the two ciphers.
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> helperSealing;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> helperOpening;
  std::uint64_t helperSealingKey = 0;
  std::uint64_t helperOpeningKey = 0;
  std::array<Guess, largestGuess> guesses{};
  bool noHelper = false;  // the helper could not be had: no more tries

  std::error_code failure;
  bool endReported = false;  // a read has returned the close_notify or the failure
  bool peerClosed = false;
  bool closeSent = false;
  std::unique_ptr<CipherHelper> helper;  // last: its thread ends before the rest goes
};

}  // namespace quorvex::detail
