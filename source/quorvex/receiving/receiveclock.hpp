// ReceiveClock: the idle and frame deadlines of one connection's receiving.
// Internal: not installed (see README.md here).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "quorvex/ending.hpp"

namespace quorvex::detail {

// When a connection has been silent too long (no byte for `idle`) or a frame it began is
// overdue (not whole within `frame`). A zero duration turns that check off.
//
// Nothing is timed per byte: after each turn the engine reports its totals (bytes read,
// frames whole, whether a frame is in progress), and the clock reads the time only when
// bytes came. Its driver asks for `deadline()` before it waits and passes it to its wait
// (a poll's timeout, a service loop's deadline list); `expiredAt` then tells whether the
// connection is over. While the budget pauses the reading the clock is suspended: the
// peer is not to blame for bytes the connection does not read.
//
// Not thread-safe: under its engine's driver's lock.
class ReceiveClock {
 public:
  using Clock = std::chrono::steady_clock;

  ReceiveClock(std::chrono::milliseconds idle, std::chrono::milliseconds frame) noexcept
      : idle(idle), frame(frame), lastByteAt(Clock::now()) {}

  // After a turn: `bytes` read and `frames` whole, in all, and whether a frame has begun
  // and is not whole yet.
  void noteTurn(std::uint64_t bytes, std::uint64_t frames, bool midFrame) noexcept {
    if (bytes == bytesSeen) {
      return;  // nothing came: no deadline moves
    }
    const Clock::time_point now = Clock::now();
    lastByteAt = now;
    if (!midFrame) {
      frameBegun = false;
    } else if (!frameBegun || frames != framesSeen) {
      frameBegun = true;  // a frame began in this turn (the one before may have ended in it)
      frameBeganAt = now;
    }
    bytesSeen = bytes;
    framesSeen = frames;
  }

  // The reading is paused: nothing expires until `resume`.
  void suspend() noexcept { suspended = true; }
  // The reading goes on after a pause: both clocks start again.
  void resume() noexcept {
    suspended = false;
    lastByteAt = Clock::now();
    frameBeganAt = lastByteAt;
  }

  // The next moment at which the connection may expire; max() for none.
  [[nodiscard]] Clock::time_point deadline() const noexcept {
    Clock::time_point next = Clock::time_point::max();
    if (suspended) {
      return next;
    }
    if (idle.count() > 0) {
      next = lastByteAt + idle;
    }
    if (frame.count() > 0 && frameBegun) {
      next = std::min(next, frameBeganAt + frame);
    }
    return next;
  }

  // What ends the connection at `now`, if anything: the frame's timeout before the idle
  // one, as the more particular.
  [[nodiscard]] std::optional<EndingKind> expiredAt(Clock::time_point now) const noexcept {
    if (suspended) {
      return std::nullopt;
    }
    if (frame.count() > 0 && frameBegun && now >= frameBeganAt + frame) {
      return EndingKind::frameTimedOut;
    }
    if (idle.count() > 0 && now >= lastByteAt + idle) {
      return EndingKind::idleTimedOut;
    }
    return std::nullopt;
  }

 private:
  const std::chrono::milliseconds idle;
  const std::chrono::milliseconds frame;
  Clock::time_point lastByteAt;
  Clock::time_point frameBeganAt;
  std::uint64_t bytesSeen = 0;
  std::uint64_t framesSeen = 0;
  bool frameBegun = false;
  bool suspended = false;
};

}  // namespace quorvex::detail
