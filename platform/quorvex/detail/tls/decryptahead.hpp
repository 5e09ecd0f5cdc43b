// DecryptAhead: a thread that decrypts a busy TLS connection's records ahead of its reader.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/thread.hpp"
#include "quorvex/detail/tls/tlssession.hpp"

namespace quorvex::detail {

// While a connection's reader takes record after record, decryption is the larger part of
// its work. Started, a thread of this connection reads and decrypts the records into a
// ring of plaintext, and the reader copies from the ring: the two run side by side. When
// the records stop coming for `idleAfter` and the reader has taken everything, the thread
// hands the session back (the reader reads it directly again) and ends, and the ring is
// freed: an idle connection owns neither.
//
// While active, the thread alone reads the session; writers still write it, under its
// lock. The session's end or failure is kept after the bytes before it. The ring is
// bounded: a reader that stops taking stops the thread, and then the peer, whose records
// wait in the socket.
//
// Threads: one reader at a time (take, waitForInput, start); any thread may ask
// isActive/hasInput, and stop.
class DecryptAhead {
 public:
  // `session` and the descriptor outlive this. `hold` registers the thread's use of the
  // descriptor as one call of its socket (false once the socket is closing) and `letGo`
  // ends it, so that the descriptor is never released under the thread.
  DecryptAhead(TlsSession& session, int descriptor, std::function<bool()> hold, std::function<void()> letGo);
  // Stops and joins the thread.
  ~DecryptAhead();

  DecryptAhead(const DecryptAhead&) = delete;
  DecryptAhead& operator=(const DecryptAhead&) = delete;

  // For the reader, between its reads of the session: starts the thread, which reads the
  // session from here on. False when it could not (no memory, no thread, stopped): the
  // reader reads directly as before.
  bool start() noexcept;
  // Whether the reader takes from the ring, not the session: from start until the thread
  // has handed the session back and the reader has taken everything the ring held.
  [[nodiscard]] bool isActive() const noexcept;
  // For a reader about to wait for more than the ring holds (the rest of a large frame,
  // which it rather decrypts straight into the frame's buffer): the thread hands the
  // session back soon; the reader takes what the ring holds and then reads the session.
  void handBack() noexcept;

  // What a take found besides its bytes.
  enum class State : std::uint8_t {
    more,      // the thread goes on: more may come
    ended,     // the session ended or failed (`end` says which); nothing more comes
    inactive,  // the thread handed the session back: read it directly
  };
  struct Taken {
    std::size_t bytes = 0;
    State state = State::more;
    TlsStatus end = TlsStatus::closed;
  };
  // Copies what has been decrypted into `into`, as much as fits.
  Taken take(std::span<std::int8_t> into) noexcept;
  // Waits until bytes or an end are there, the thread hands the session back, or stop.
  void awaitInput() noexcept;
  // The same in poll, beside `bell` (when not null), until `deadline`. True when this
  // connection has something (or the thread handed the session back); false at the
  // deadline or for the bell.
  bool pollInput(const Doorbell* bell, std::chrono::steady_clock::time_point deadline) noexcept;
  // Bytes or an end to take.
  [[nodiscard]] bool hasInput() const noexcept;

  // The socket is closing: the thread ends (what it decrypted stays to take) and waiters
  // wake.
  void stop() noexcept;

  // The ring's size: four records' worth of reads at least, before the thread waits.
  static constexpr std::size_t ringBytes = std::size_t{256} * 1024;
  // Room the thread waits for before it reads: one record.
  static constexpr std::size_t leastRoom = TlsSession::recordBytes;
  // A wait for more than this is better served by the session than the ring.
  static constexpr std::size_t largeRead = ringBytes;
  // How many times a reader looks for new input before it sleeps.
  static constexpr int spinsBeforeSleep = 2048;
  // How long records may stop coming before the thread hands the session back.
  static constexpr std::chrono::milliseconds idleAfter{50};

 private:
  // The thread: reads the session into the ring until the end, stop or idleness.
  void decrypt() noexcept;
  // Under lock.
  [[nodiscard]] std::size_t held() const noexcept { return static_cast<std::size_t>(written - readFrom); }
  [[nodiscard]] bool hasInputLocked() const noexcept { return held() != 0 || ended || returned; }
  // Tells the waiters (the reader's condition and its poll) that something changed.
  void wakeReader() noexcept;
  // The thread waits on the descriptor for `events` or the stop bell, at most idleAfter:
  // true when the descriptor reported.
  bool awaitDescriptor(short events) noexcept;

  TlsSession& session;
  const int descriptor;
  const std::function<bool()> hold;
  const std::function<void()> letGo;
  const Doorbell stopBell;   // rung by stop: ends the thread's poll
  const Doorbell readyBell;  // readable while the reader's poll has something to see

  mutable std::mutex lock;
  std::condition_variable roomMade;     // the reader took bytes, or stop
  std::condition_variable inputCame;    // bytes, an end, the session handed back, or stop
  std::unique_ptr<std::int8_t[]> ring;  // under lock: allocated while active
  std::uint64_t readFrom = 0;           // under lock: all bytes taken before this
  std::uint64_t written = 0;            // under lock: all bytes decrypted before this
  std::atomic<bool> active{false};      // changed under lock; read without it by isActive
  bool returned = false;                // under lock: the thread handed the session back
  bool handBackAsked = false;           // under lock
  bool ended = false;                   // under lock: `end` is the session's end
  TlsStatus end = TlsStatus::closed;    // under lock
  bool stopping = false;                // under lock
  // Changed under lock whenever the reader has something new to look at (bytes, an end,
  // the session handed back, stop): a waiting reader spins on it for a moment first.
  std::atomic<std::uint64_t> changes{0};
  int pollers = 0;                 // under lock: readers waiting in pollInput
  std::unique_ptr<Thread> thread;  // the reader's: started by start, joined by the next start or the end
};

}  // namespace quorvex::detail
