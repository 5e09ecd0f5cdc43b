// DecryptAhead: the decrypting thread, the ring it fills and the reader's side of it.
#include "quorvex/detail/tls/decryptahead.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "quorvex/detail/system/brieflock.hpp"

namespace quorvex::detail {

DecryptAhead::DecryptAhead(TlsSession& session, int descriptor, std::function<bool()> hold, std::function<void()> letGo)
    : session(session), descriptor(descriptor), hold(std::move(hold)), letGo(std::move(letGo)) {}

DecryptAhead::~DecryptAhead() {
  stop();
  if (thread) {
    (void)thread->join(false);
  }
}

bool DecryptAhead::start() noexcept {
  std::unique_lock guard(lock);
  if (stopping || active.load(std::memory_order_relaxed)) {
    return false;
  }
  // A thread that handed the session back is at its end; it is joined before another starts.
  if (thread) {
    guard.unlock();
    (void)thread->join(false);
    thread.reset();
    guard.lock();
    if (stopping) {
      return false;
    }
  }
  stopBell.clear();  // a hand-back rang it
  try {
    ring = std::make_unique_for_overwrite<std::int8_t[]>(ringBytes);
    thread = std::make_unique<Thread>([this] { decrypt(); });
    readFrom = 0;
    written = 0;
    returned = false;
    handBackAsked = false;
    active.store(true, std::memory_order_release);
    thread->start();
  } catch (const std::exception&) {
    // No memory or no thread: the reader goes on reading the session itself.
    active.store(false, std::memory_order_release);
    thread.reset();
    ring.reset();
    return false;
  }
  return true;
}

bool DecryptAhead::isActive() const noexcept { return active.load(std::memory_order_acquire); }

bool DecryptAhead::hasInput() const noexcept {
  std::scoped_lock guard(lock);
  return active.load(std::memory_order_relaxed) && (held() != 0 || ended);
}

void DecryptAhead::handBack() noexcept {
  {
    std::scoped_lock guard(lock);
    if (!active.load(std::memory_order_relaxed) || returned || handBackAsked) {
      return;
    }
    handBackAsked = true;
    roomMade.notify_all();
  }
  stopBell.ring();  // ends its wait on the descriptor
}

DecryptAhead::Taken DecryptAhead::take(std::span<std::int8_t> into) noexcept {
  std::unique_lock guard(lock);
  if (!active.load(std::memory_order_relaxed)) {
    return {0, State::inactive};
  }
  // The thread writes only past `written`: the bytes before it are copied without the lock.
  // (and the ring is not freed while it holds bytes).
  const std::size_t count = std::min(held(), into.size());
  if (count != 0) {
    const std::size_t at = static_cast<std::size_t>(readFrom % ringBytes);
    const std::int8_t* const base = ring.get();
    guard.unlock();
    const std::size_t first = std::min(count, ringBytes - at);
    std::memcpy(into.data(), base + at, first);
    std::memcpy(into.data() + first, base, count - first);
    guard.lock();
  }
  const bool wasShort = ringBytes - held() < leastRoom;
  readFrom += count;
  Taken taken{count, State::more};
  if (held() == 0 && (ended || stopping)) {
    // Stopped, the socket is closing: its reads end as a failure that this side caused.
    taken.state = State::ended;
    taken.end = ended ? end : TlsStatus::failed;
  } else if (held() == 0 && returned) {
    // Everything the thread decrypted is taken: the session is the reader's again.
    active.store(false, std::memory_order_release);
    ring.reset();
    taken.state = State::inactive;
  }
  if (wasShort && count != 0) {
    roomMade.notify_one();
  }
  return taken;
}

void DecryptAhead::awaitInput() noexcept {
  // While records stream in, the next one is moments away: a sleep would cost both
  // threads a system call per record.
  const std::uint64_t seen = changes.load(std::memory_order_acquire);
  for (int spin = 0; spin < spinsBeforeSleep && changes.load(std::memory_order_acquire) == seen; ++spin) {
    cpuRelax();
  }
  std::unique_lock guard(lock);
  inputCame.wait(guard, [&] { return hasInputLocked() || stopping; });
}

bool DecryptAhead::pollInput(const Doorbell* bell, std::chrono::steady_clock::time_point deadline) noexcept {
  {
    std::scoped_lock guard(lock);
    if (hasInputLocked()) {
      return true;
    }
    if (stopping) {
      return false;
    }
    // Under the lock, so that bytes committed after this look ring it again.
    readyBell.clear();
    ++pollers;
  }
  (void)pollBesideBell(readyBell.getDescriptor(), POLLIN, bell, deadline);
  std::scoped_lock guard(lock);
  --pollers;
  return hasInputLocked();
}

void DecryptAhead::stop() noexcept {
  {
    std::scoped_lock guard(lock);
    stopping = true;
    roomMade.notify_all();
  }
  stopBell.ring();
  wakeReader();
}

void DecryptAhead::wakeReader() noexcept {
  changes.fetch_add(1, std::memory_order_release);
  inputCame.notify_all();
  readyBell.ring();
}

bool DecryptAhead::awaitDescriptor(short events) noexcept {
  // A hang-up or an error counts as ready: the next read meets it. A signal looks again.
  return pollBesideBell(descriptor, events, &stopBell, std::chrono::steady_clock::now() + idleAfter) != 0;
}

void DecryptAhead::decrypt() noexcept {
  Thread::nameCurrent("quorvex-decrypt");
  for (;;) {
    std::span<std::int8_t> room;
    {
      std::unique_lock guard(lock);
      roomMade.wait(guard, [&] { return stopping || handBackAsked || ringBytes - held() >= leastRoom; });
      if (stopping) {
        return;  // closing: the reader's next call fails on the closed socket
      }
      if (handBackAsked) {
        returned = true;
        wakeReader();
        return;
      }
      // The free bytes after `written`, as far as the end of the ring.
      const std::size_t at = static_cast<std::size_t>(written % ringBytes);
      room = std::span(ring.get() + at, std::min(ringBytes - held(), ringBytes - at));
    }
    if (!hold()) {
      std::scoped_lock guard(lock);
      stopping = true;
      wakeReader();
      return;
    }
    const TlsResult result = session.read(room);
    switch (result.status) {
      case TlsStatus::done: {
        letGo();
        std::scoped_lock guard(lock);
        const bool wasEmpty = held() == 0;
        written += result.bytes;
        if (wasEmpty) {
          changes.fetch_add(1, std::memory_order_release);
          inputCame.notify_all();
          if (pollers != 0) {
            readyBell.ring();
          }
        }
        if (!result.drained) {
          continue;
        }
        break;  // the descriptor had no more: wait for it rather than ask it again
      }
      case TlsStatus::closed:
      case TlsStatus::failed: {
        letGo();
        std::scoped_lock guard(lock);
        ended = true;
        end = result.status;
        wakeReader();
        return;
      }
      case TlsStatus::wantRead:
      case TlsStatus::wantWrite:
        break;
    }
    const bool forBytes = result.status != TlsStatus::wantWrite;
    if (result.status == TlsStatus::done && !hold()) {
      continue;  // closing: the next look at the loop's top ends the thread
    }
    const bool reported = awaitDescriptor(forBytes ? POLLIN : POLLOUT);
    letGo();
    if (!reported && forBytes) {
      std::scoped_lock guard(lock);
      if (!stopping && !handBackAsked && held() == 0) {
        // Idle, and the reader has everything: the session is the reader's again.
        returned = true;
        wakeReader();
        return;
      }
    }
  }
}

}  // namespace quorvex::detail
