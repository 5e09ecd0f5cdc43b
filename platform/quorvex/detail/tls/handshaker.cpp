// Handshaker: accept, then poll every handshake under way until it is done, fails or times out.
#include "quorvex/detail/tls/handshaker.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace quorvex::detail {

// One thread accepts connections and steps all their TLS handshakes in a poll loop, so that one
// slow peer does not hold up the others. The loop in run calls step for descriptors that report
// and acceptAll for the listener; finished connections reach next through ready, under lock, and
// wakeBell carries news the other way, from next and stop. Handshakes under way are the thread's
// alone and need no lock. A descriptor has one owner at a time: the pending list, then ready, then
// the taker; on failure or timeout its session is destroyed before it is closed.
Handshaker::Handshaker(int listeningDescriptor, std::shared_ptr<const TlsContext> tls, std::chrono::milliseconds limit,
                       SetUp prepare)
    : listening(listeningDescriptor),
      context(std::move(tls)),
      timeout(std::max(limit, std::chrono::milliseconds(1))),
      setUp(std::move(prepare)),
      thread([this] { run(); }) {
  thread.start();
}

Handshaker::~Handshaker() { stop(); }

bool Handshaker::hasRoom(std::size_t pendingCount) const noexcept {
  return pendingCount < pendingLimit && ready.size() < readyLimit;
}

std::optional<Handshaker::Ready> Handshaker::next() {
  std::unique_lock guard(lock);
  // A failure is looked at before ready, so it is thrown even while finished connections wait;
  // those stay for the following calls.
  readyCame.wait(guard, [&] { return stopped || !ready.empty() || acceptFailure.has_value(); });
  if (stopped) {
    return std::nullopt;
  }
  if (acceptFailure) {
    const int error = *std::exchange(acceptFailure, std::nullopt);
    throw std::system_error(error, std::generic_category(), "cannot accept a connection");
  }
  // Only the take from 256 to 255 turns hasRoom's ready check from false to true, so only that one
  // rings.
  const bool wasFull = ready.size() == readyLimit;
  Ready taken = std::move(ready.front());
  ready.pop_front();
  if (wasFull) {
    wakeBell.ring();  // the thread may accept again
  }
  return taken;
}

void Handshaker::stop() noexcept {
  {
    std::scoped_lock guard(lock);
    if (stopped) {
      return;
    }
    stopped = true;
  }
  // Rung after stopped is set, so the thread finds it set when the bell ends its poll.
  wakeBell.ring();
  readyCame.notify_all();
  (void)thread.join(false);
  // After the join, so that a connection the thread finished in the meantime is closed here too.
  std::scoped_lock guard(lock);
  for (Ready& left : ready) {
    left.session.reset();
    ::close(left.descriptor);
  }
  ready.clear();
}

// True leaves in events what the next poll must wait for. After false, one must not be used again:
// its session is moved or destroyed and its descriptor handed on or closed.
bool Handshaker::step(Pending& one) {
  const TlsResult result = one.session->handshake();
  switch (result.status) {
    case TlsStatus::done: {
      {
        std::scoped_lock guard(lock);
        ready.push_back({one.descriptor, std::move(one.session)});
      }
      readyCame.notify_one();
      return false;
    }
    case TlsStatus::wantRead:
      one.events = POLLIN;
      return true;
    case TlsStatus::wantWrite:
      one.events = POLLOUT;
      return true;
    case TlsStatus::closed:
    case TlsStatus::failed:
      break;
  }
  failed.fetch_add(1, std::memory_order_relaxed);
  one.session.reset();
  ::close(one.descriptor);
  return false;
}

void Handshaker::acceptAll(std::vector<Pending>& pending) {
  for (;;) {
    {
      // Checked again before each accept, because the step below may add to ready and the push to
      // pending.
      std::scoped_lock guard(lock);
      if (stopped || !hasRoom(pending.size())) {
        return;
      }
    }
    // Non-blocking: the handshake is stepped as poll says, never waited for.
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
        continue;  // a signal, or a peer that gave up before it was taken
      }
      {
        std::scoped_lock guard(lock);
        acceptFailure = errno;
      }
      readyCame.notify_all();
      // Out of descriptors, say: accepting rests a while instead of spinning on the backlog.
      pausedUntil = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    setUp(fd);
    Pending one{fd, nullptr, Clock::now() + timeout, 0};
    try {
      one.session = context->newSession(fd, {});
    } catch (...) {
      failed.fetch_add(1, std::memory_order_relaxed);
      ::close(fd);
      continue;
    }
    // The first step is taken at once: it sets events, which poll needs, and may already fail.
    if (step(one)) {
      pending.push_back(std::move(one));
    }
  }
}

void Handshaker::run() {
  Thread::nameCurrent("quorvex-tls");
  std::vector<Pending> pending;
  std::vector<Pending> going;
  std::vector<pollfd> polled;
  for (;;) {
    bool mayAccept = false;
    {
      std::scoped_lock guard(lock);
      if (stopped) {
        break;
      }
      mayAccept = hasRoom(pending.size());
    }
    Clock::time_point now = Clock::now();
    mayAccept = mayAccept && now >= pausedUntil;
    Clock::time_point earliest = mayAccept ? Clock::time_point::max() : std::max(pausedUntil, now);
    polled.clear();
    polled.push_back({wakeBell.getDescriptor(), POLLIN, 0});
    // poll ignores a negative descriptor, so the listener's slot stays in place and pending[i] is
    // at polled[i + 2] either way.
    polled.push_back({mayAccept ? listening : -1, POLLIN, 0});
    for (const Pending& one : pending) {
      polled.push_back({one.descriptor, one.events, 0});
      earliest = std::min(earliest, one.deadline);
    }
    int waitMs = -1;
    if (earliest != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, poll waits 1 ms, where 0 would make the loop spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
      waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, INT_MAX));
    }
    if (::poll(polled.data(), polled.size(), waitMs) < 0 && errno != EINTR) {
      break;  // cannot happen with valid descriptors; the waits in next end with stop
    }
    if (polled[0].revents != 0) {
      wakeBell.clear();
    }
    now = Clock::now();
    going.clear();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& one = pending[i];
      if (polled[i + 2].revents != 0 && !step(one)) {
        continue;
      }
      // Also after a step: a peer that trickles its handshake byte by byte runs out of time.
      if (now >= one.deadline) {
        timedOut.fetch_add(1, std::memory_order_relaxed);
        one.session.reset();
        ::close(one.descriptor);
        continue;
      }
      going.push_back(std::move(one));
    }
    pending.swap(going);
    // Last, because polled matches pending by index until here; connections accepted now are
    // polled in the next round.
    if ((polled[1].revents & POLLIN) != 0) {
      acceptAll(pending);
    }
  }
  // Handshakes still under way are the thread's to close; stop closes only what is in ready.
  for (Pending& one : pending) {
    one.session.reset();
    ::close(one.descriptor);
  }
}

}  // namespace quorvex::detail
