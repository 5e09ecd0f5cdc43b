// Feed: what a queue asks of the one source that feeds it, while a consumer waits.
// Internal: not installed (see README.md here).
#pragma once

#include <chrono>

namespace quorvex {
class Doorbell;
}  // namespace quorvex

namespace quorvex::detail {

// A source of items that a waiting consumer can help along: the reading of one connection,
// by a thread of its own or on a receive service. A consumer that would sleep waits for
// the feed's next input instead and, woken by it, may take the input in itself, so that an
// answer costs it one wake-up instead of two. Implemented by the receiving; the queue
// knows it only by this.
//
// Threads: every call from any consumer thread, holding no queue's lock; never throws.
class Feed {
 public:
  Feed() = default;
  virtual ~Feed() = default;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  Feed(Feed&&) = delete;
  Feed& operator=(Feed&&) = delete;

  // Waits until input is there, `bell` rings or `deadline` passes; true when input is
  // there. Paired with takeTurn or skipTurn, whether or not input came.
  virtual bool awaitInput(const Doorbell& bell, std::chrono::steady_clock::time_point deadline) noexcept = 0;
  // After awaitInput found input: takes it in itself when no other thread is doing so,
  // handing what it makes to the queues it feeds, this one among them. False when another
  // thread had the turn, or the feed has ended.
  virtual bool takeTurn() noexcept = 0;
  // After awaitInput, when this consumer does not take the turn.
  virtual void skipTurn() noexcept = 0;

  // A consumer is asleep without waiting for input (paired with consumerWakes): the feed
  // must not leave its input to the consumers meanwhile.
  virtual void consumerSleeps() noexcept = 0;
  virtual void consumerWakes() noexcept = 0;

  // Whether the calling thread's last send, since it last took an item, went to this
  // feed's peer: then an answer, not a stream, is what it waits for.
  [[nodiscard]] virtual bool awaitsAnswer() const noexcept = 0;
};

}  // namespace quorvex::detail
