// ConnectionReader: the reading of a manager's own connection, taken in turns by its
// receiving thread and by consumers waiting for an item.
// Internal: not installed (see README.md here).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvex/detail/memory/bufferpool.hpp"
#include "quorvex/detail/queueing/feed.hpp"
#include "quorvex/detail/reading/frameassembler.hpp"
#include "quorvex/detail/reading/receivechunks.hpp"
#include "quorvex/detail/system/doorbell.hpp"
#include "quorvex/detail/system/sendtrail.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/receiving/connectioncontext.hpp"
#include "quorvex/receiving/connectionengine.hpp"
#include "quorvex/socket.hpp"

namespace quorvex::detail {

// Everything that reading one connection needs (its ConnectionEngine, a staging buffer or,
// with sliced payloads, receive chunks, and the payload pool), behind one turn lock. The receiving thread (Watcher)
// runs `receive`; a consumer that waited on the socket for its item and was woken by bytes runs `tryTurn`, which reads
// and routes what has arrived itself when no one else is reading, so that a reply costs its consumer one wake-up
// instead of waking the receiving thread first and the consumer after it.
//
// While no consumer waits on the socket, the receiving thread waits in a blocking receive
// under the lock, one system call per read as before. Once consumers have waited, it
// waits in `ppoll` without the lock for a while, and a woken consumer may take the turn.
//
// What only the receiving thread does: waiting for the budget to have room, and every
// ending. A consumer's turn that is stopped by the budget, or ends the stream, or throws,
// leaves what it found for the receiving thread (rung awake) to act on, so endings are
// reported, exceptions rethrown and stop callbacks run there as before.
//
// Shared (std::shared_ptr) by the watcher and the queues it feeds; once the receiving has
// ended no turn touches the manager again, so a queue may hold it longer.
class ConnectionReader final : public Feed {
 public:
  // Reads `socket` for the manager that `context` describes.
  ConnectionReader(const ConnectionContext& context, std::shared_ptr<Socket> socket);
  ~ConnectionReader() override = default;

  ConnectionReader(const ConnectionReader&) = delete;
  ConnectionReader& operator=(const ConnectionReader&) = delete;
  ConnectionReader(ConnectionReader&&) = delete;
  ConnectionReader& operator=(ConnectionReader&&) = delete;

  [[nodiscard]] const std::shared_ptr<Socket>& getSocket() const noexcept { return socket; }

  // The receiving thread: reads and routes frames until the stream ends or the socket is
  // closed. Returns how it ended (a shutdown when `running` is false by then), wherever
  // the turn ran that met the end; never throws.
  ConnectionEngine::Ended receive(const std::atomic<bool>& running) noexcept;
  // The receiving thread, as its last act on the manager: records its ending.
  void end(const Ending& how) const noexcept { engine.end(how); }
  // The manager's budget, or null. Any thread.
  [[nodiscard]] PayloadBudget* getBudget() const noexcept { return engine.getBudget(); }

  // Feed, for consumers of the queues this reader feeds. A consumer about to wait on the
  // socket counts as waiting from awaitInput until takeTurn or skipTurn: meanwhile, for a
  // while, the receiving thread waits without the lock, and when bytes come while this
  // consumer waits, it lets the consumer read them first. takeTurn reads and routes what
  // the socket holds, without waiting, when no other thread is reading; false when another
  // thread had the turn or the receiving has ended. A consumer asleep without waiting on
  // the socket (consumerSleeps) makes the receiving thread watch the socket meanwhile.
  bool awaitInput(const Doorbell& bell, std::chrono::steady_clock::time_point deadline) noexcept override;
  bool takeTurn() noexcept override {
    const bool took = tryTurn();
    endSocketWait();
    return took;
  }
  void skipTurn() noexcept override { endSocketWait(); }
  void consumerSleeps() noexcept override {
    sleepingConsumers.fetch_add(1);
    if (standingAside.load()) {
      bell->ring();  // standingAside is only ever set once the bell exists
      sleeperRang.store(true, std::memory_order_release);
    }
  }
  void consumerWakes() noexcept override { sleepingConsumers.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] bool awaitsAnswer() const noexcept override { return SendTrail::sentLastOn(socket.get()); }

  // The counters as last published. Any thread.
  [[nodiscard]] ManagerCounters getCounters() const noexcept { return engine.getCounters(); }

  // How many bytes a consumer's turn reads at most: one staging buffer. Whatever comes
  // beyond it, the receiving thread reads.
  static constexpr std::size_t consumerTurnBytes = FrameReader::stagingSize;
  // Turns of the receiving thread without a consumer waiting in between, after which it
  // goes back to waiting in a blocking receive.
  static constexpr std::uint32_t sharedTurns = 64;

 private:
  // The consumer's side of awaitInput and of the turns it pairs with.
  void beginSocketWait() noexcept {
    consumerWaits.fetch_add(1, std::memory_order_relaxed);
    socketWaiters.fetch_add(1, std::memory_order_relaxed);
  }
  // Wakes no one: the receiving thread looks for itself, so this costs the consumer no
  // system call.
  void endSocketWait() noexcept { socketWaiters.fetch_sub(1, std::memory_order_release); }
  // A consumer woken by the socket: when no other thread is reading, reads what the socket
  // holds without waiting and routes it. Holding no queue's lock.
  bool tryTurn() noexcept;

  // What a consumer's turn left for the receiving thread.
  enum class Left : std::uint8_t {
    nothing,
    stopped,  // the budget had no room: kept frames wait for it
    ended     // the stream ended or broke, or routing threw: the engine says how
  };

  // What the receiving thread does after a stretch standing aside.
  enum class Stretch : std::uint8_t {
    watchAgain,  // no consumer took a turn, or the connection ended: watch the socket
    takeTurn,    // stay aside, after a turn of its own
    leaveTurn    // stay aside, and leave what is there to the consumers waiting on it
  };
  // The receiving thread, without turnLock, while consumers read the socket for it: waits
  // one stretch aside, not woken by bytes.
  Stretch standAsideOnce() noexcept;
  // The receiving thread, without turnLock, once consumers have waited on the socket:
  // stands aside (while `standAside` and no consumer sleeps) or waits for bytes and lets
  // the consumers woken by them read first, until `deadline` at most. watchAgain when no
  // consumer took a turn.
  Stretch waitBesideConsumers(bool standAside, std::chrono::steady_clock::time_point deadline) noexcept;
  // Under turnLock: a timeout of the engine has run out (never true without one).
  [[nodiscard]] bool hasTimedOut() noexcept {
    return engine.isTimed() && engine.expiredAt(std::chrono::steady_clock::now());
  }
  // The receiving thread, after each of its turns: whether consumers have begun to wait on
  // the socket since the last, and the bell made for the first of them.
  void noteConsumerWaits() noexcept;
  // Marks the reader closed, under turnLock, when the receiving thread leaves `receive`.
  class CloseOnExit {
   public:
    explicit CloseOnExit(ConnectionReader& reader) noexcept : reader(reader) {}
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;
    ~CloseOnExit() {
      std::scoped_lock guard(reader.turnLock);
      reader.closed = true;
    }

   private:
    ConnectionReader& reader;
  };
  // Under turnLock, the receiving thread: acts on what a consumer's turn left. True when
  // the receiving goes on; false with `how` set when it has ended.
  bool actOnWhatWasLeft(const std::atomic<bool>& running, ConnectionEngine::Ended& how) noexcept;
  // Under turnLock: a consumer rings the bell; the receiving thread clears it.
  void ringBell() noexcept;
  void clearBell() noexcept;
  // Under turnLock: the rest of a large frame is still to come, or the last frame was
  // large. Large frames are read best by one receive that waits for all of the rest (a
  // reader woken for every segment would cost the sender dearly, and a consumer's turn
  // would stage the first bytes to be copied again), so while they come, consumers leave
  // the reading to the receiving thread.
  [[nodiscard]] bool largeFramesComing() const noexcept { return engine.largeFramesComing(); }
  // Under turnLock: one turn of the engine through this reader's staging.
  ConnectionEngine::Step turnOnce(std::size_t turnBytes, bool waitForFirst) noexcept {
    if (chunks) {
      return engine.turn(*socket, *chunks, turnBytes, waitForFirst);
    }
    return engine.turn(*socket, staging, turnBytes, waitForFirst);
  }
  // Under turnLock, the receiving thread: waits for the budget to have room for the frame
  // that stopped a turn, then hands the kept frames over. False when the receiving ended.
  bool waitOutPause() noexcept;
  // The receive chunks, made when payloads are sliced.
  ReceiveChunks* chunksFor(bool sliced) { return sliced ? &chunks.emplace() : nullptr; }

  const std::shared_ptr<Socket> socket;

  std::mutex turnLock;
  // Under turnLock.
  std::vector<std::int8_t> staging;
  // With sliced payloads, where the frames are received instead of `staging`.
  std::optional<ReceiveChunks> chunks;
  // Payloads read whole from staging are copied into pooled blocks: the consumers free
  // them on their own threads, which the heap handles far worse than the pool does.
  BufferPool pool;
  ConnectionEngine engine;
  Left left = Left::nothing;
  bool closed = false;  // the receiving has ended: no more turns
  // Made by the receiving thread for its first wait without the lock; rung (once until
  // the receiving thread clears it) by a consumer whose turn left something for it: a
  // pause, an ending, the rest of a large frame, more bytes. Under turnLock.
  std::unique_ptr<Doorbell> bell;
  bool bellRung = false;

  // The receiving thread's own: the consumer waits it has seen, its turns since one of
  // them began (it waits without the lock until sharedTurns), and whether the socket may
  // be shared with consumers at all (not when the program made it non-blocking).
  std::uint64_t seenWaits = 0;
  std::uint32_t turnsSinceWait = sharedTurns;
  bool mayShare = true;

  std::atomic<std::uint64_t> consumerWaits{0};  // consumers that began to wait, ever
  std::atomic<std::uint64_t> consumerTurns{0};  // turns consumers have taken, ever
  std::atomic<std::uint32_t> socketWaiters{0};  // consumers waiting now
  // The receiving thread is standing aside: consumers read the socket for it, and it is not
  // woken by bytes. Never while consumers sleep without waiting on the socket, who ring the
  // bell (and say so in sleeperRang) when they begin to sleep while it stands aside.
  std::atomic<std::uint32_t> sleepingConsumers{0};
  std::atomic<bool> standingAside{false};
  std::atomic<bool> sleeperRang{false};
};

}  // namespace quorvex::detail
