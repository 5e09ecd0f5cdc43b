// FrameRouter: hands one manager's received frames to its queues, and counts them.
// Internal: not installed (see README.md here).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quorvex/budgetpolicy.hpp"
#include "quorvex/bytebuffer.hpp"
#include "quorvex/detail/memory/bufferpool.hpp"
#include "quorvex/detail/queueing/queueentry.hpp"
#include "quorvex/detail/reading/frameassembler.hpp"
#include "quorvex/detail/reading/framereader.hpp"
#include "quorvex/detail/reading/receivechunks.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/queueitem.hpp"
#include "quorvex/receiving/connectioncontext.hpp"

namespace quorvex {

class Queue;

namespace detail {

// How the receiving ended, as a frame reader saw it stop while the receiving was to go on.
[[nodiscard]] Ending endingOf(FrameReader::Failure failure) noexcept;

// What a manager does with each frame once it has been read, whoever reads it (the
// manager's own thread or a receive service's): look up the queue for its tag, apply the
// budget, gather consecutive frames for one queue into a batch handed over together, and
// count everything. Both ways of receiving route through it, so they route alike.
//
// Threads: one thread at a time routes (the one reading the connection); getCounters from
// any thread.
class FrameRouter {
 public:
  explicit FrameRouter(const ConnectionContext& context) noexcept;
  ~FrameRouter();

  FrameRouter(const FrameRouter&) = delete;
  FrameRouter& operator=(const FrameRouter&) = delete;

  // What became of a frame.
  enum class Result : std::uint8_t {
    taken,  // delivered into the batch, or dropped and counted
    noRoom  // the budget pauses the receiving: nothing done, nothing counted
  };

  // Routes one whole frame: `bytes` are its tag and payload. When `owned` holds the frame's
  // own buffer, the payload is sliced from it; otherwise the bytes lie in staging, and the
  // frame joins a run of its chunk's frames, sliced as the queue hands them out, when
  // `chunks` is given (the frame, header and all, lies in its current chunk), or else its
  // payload is copied into a block from `pool` (alone; routeStaged copies frames that lie
  // together into shared blocks). With `skipBudget` the budget is not asked (a
  // frame received whole before a pause ended is delivered). Throws FrameTooShortError for
  // a frame shorter than a tag, after handing over what came before, and std::bad_alloc.
  Result route(std::span<const std::int8_t> bytes, const ByteBuffer& owned, BufferPool& pool, bool skipBudget = false,
               ReceiveChunks* chunks = nullptr);

  // Routes whole frames that lie in staging, in order, as route does each one (the first
  // without asking the budget with `skipFirstBudget`), handing a full batch over as it
  // goes; frames to be copied are copied in groups (see copyGroupFactor), all of them before
  // it returns. Returns how many were taken: all, or fewer when the budget had no room for
  // the next one (nothing done with it). Throws as route does.
  std::size_t routeStaged(std::span<const std::span<const std::int8_t>> frames, BufferPool& pool, bool skipFirstBudget,
                          ReceiveChunks* chunks);

  // True when the batch should be handed over before the next frame.
  [[nodiscard]] bool batchIsFull() const noexcept { return batch.size() + runItems + copyFrames >= handOverAt; }

  // Hands the full batch over and publishes the counts, keeping the queue for the frames
  // that follow in the same turn (a change to the registry is still seen frame by frame).
  // Runs wait for a later hand-over, up to mostDeferred frames, while a consumer holds the
  // queue's lock.
  void handOverFull();

  // Hands the batch over, lets go of the queue and publishes the counts. Call it before
  // anything that can block and whenever a burst ends: a queue removed meanwhile is then
  // neither kept alive nor fed by the reader.
  void letGo();

  // The ending `kind` with this router's counts.
  [[nodiscard]] Ending endingWith(Ending how) const noexcept;
  // Frames routed so far, on the routing thread (not published).
  [[nodiscard]] std::uint64_t getFramesRouted() const noexcept { return counts.framesReceived; }

  // The counters as last published: one consistent snapshot. Any thread.
  [[nodiscard]] ManagerCounters getCounters() const noexcept;

  // The manager's budget, or null.
  [[nodiscard]] PayloadBudget* getBudget() const noexcept { return budget; }

  // Makes the counts readable by getCounters, without handing anything over.
  void publishCounts() noexcept;

  // Frames gathered for one queue before they are handed over.
  static constexpr std::size_t maxBatch = 256;
  // Frames gathered at most while a consumer holds the queue's lock: a consumer taking a
  // run of items holds it for microseconds, in which this thread reads on instead of
  // waiting, trying again every deferStep frames.
  static constexpr std::size_t mostDeferred = 4 * maxBatch;
  static constexpr std::size_t deferStep = maxBatch / 4;

 private:
  void handOver();
  // After `runs` went to the queue, `added` of their items appended: counts the rest as
  // dropped by the cap and empties them.
  void runsHandedOver(std::size_t added) noexcept;
  // Adds the run being gathered, if any, to `runs`.
  void closeRun() noexcept {
    if (runFrames != 0) {
      addRun();
    }
  }
  void addRun() noexcept;
  // routeStaged: takes the frames at the front of `frames` that carry the tag of the frame
  // just routed, as route would, while the batch has room and nothing else needs deciding
  // frame by frame (no budget, the same registry, a queue for the tag). Returns how many.
  std::size_t followSameTag(std::span<const std::span<const std::int8_t>> frames, BufferPool& pool,
                            ReceiveChunks* chunks);
  // Adds an item to the batch, handing the runs before it over first.
  void addItem(ByteBuffer payload);
  // Gathers a staged frame into the frames copied together into one block.
  void gatherCopy(std::span<const std::int8_t> bytes, BufferPool& pool);
  // Copies the frames gathered by gatherCopy, if any, and adds them to `runs` as a run.
  void closeCopy();
  // Gathers a frame sliced from the current chunk of `chunks` into a run.
  void gather(std::span<const std::int8_t> bytes, ReceiveChunks& chunks);
  // Whether the frame from `frameStart` to `frameEnd` lies right after the open run, in
  // the part of its chunk the run's handle covers.
  [[nodiscard]] bool continuesRun(const std::int8_t* frameStart, const std::int8_t* frameEnd) const noexcept;
  // Adds the frame ending at `frameEnd` to the open run.
  void extendRun(ReceiveChunks& chunks, const std::int8_t* frameEnd) noexcept;
  // Counts a frame of `bytes` bytes past its header (tag and payload) as received.
  void countReceived(std::size_t bytes) noexcept;

  const QueueRegistry& registry;
  PayloadBudget* const budget;
  const std::uint64_t origin;  // the manager's connection id, given to every item
  std::vector<QueueItem> batch;
  std::size_t handOverAt = maxBatch;  // the frames gathered at which batchIsFull
  std::size_t batchBytes = 0;         // payload bytes in `batch` and `runs`, not yet charged to the budget
  std::size_t itemBytes = 0;          // those of `batch`
  // The queue of the last frame's tag (null: no queue has it), one of `looked`.
  Queue* batchQueue = nullptr;
  std::uint64_t routedTag = 0;
  std::uint64_t routedVersion = 0;
  bool routed = false;
  // Small fields together: an idle connection on a receive service holds a router.
  const BudgetPolicy budgetPolicy;
  std::uint8_t lookedCount = 0;   // entries of `looked` in use
  std::uint8_t nextReplaced = 0;  // the entry a new lookup takes once all are used

  // The last few tags looked up, with their queues as the registry held them at
  // `routedVersion`, so that frames whose tags interleave do not look their queue up again
  // each time: strong references only between a lookup and the next letGo.
  struct Lookup {
    std::uint64_t tag = 0;
    std::shared_ptr<Queue> queue;  // null: no queue has the tag
  };
  static constexpr std::size_t lookupsKept = 8;
  std::array<Lookup, lookupsKept> looked;
  // The queue of `tag`, from `looked` or the registry.
  Queue* queueFor(std::uint64_t tag);
  void forgetLookups() noexcept;

  // What has been received and dropped; the reader's own, written as it goes.
  ManagerCounters counts;
  // The same, as last published for other threads, under a sequence lock.
  struct {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> framesReceived{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> droppedUnknownTag{0};
    std::atomic<std::uint64_t> droppedByCap{0};
    std::atomic<std::uint64_t> droppedByBudget{0};
  } published;

  // Frames sliced from receive chunks, or copied in groups, go to the queue as runs instead
  // of items: `runs` holds those gathered, `runItems` their frames. Items in `batch` always
  // came before the runs in `runs` (an item is added only once the runs are handed over or
  // while there are none), and the items are handed over first, so the order is kept. The
  // open run is a handle on the chunk's bytes from its first frame on, its frames so far and
  // where the last one ends.
  std::vector<QueueEntry> runs;
  std::size_t runItems = 0;
  ByteBuffer run;
  std::uint32_t runFrames = 0;
  const std::int8_t* runEnd = nullptr;

  // Staged frames of one queue that lie together are copied together, headers and all,
  // into one block from the pool, and go to the queue as a run of it, as sliced frames do:
  // the reading thread then makes one block and one entry per group instead of one per
  // payload. A group's block is at most copyGroupFactor times the block any of its payloads
  // would take alone and at most copyGroupMost bytes, which bounds what a kept payload holds.
  static constexpr std::size_t copyGroupFactor = 8;
  static constexpr std::size_t copyGroupMost = 1024;
  bool copyingGroups = false;  // set while routeStaged routes
  BufferPool* copyPool = nullptr;
  const std::int8_t* copyStart = nullptr;  // the first frame's header
  std::size_t copyBytes = 0;               // to the end of the last frame
  std::size_t copyMost = 0;                // the largest block the group may take
  std::uint32_t copyFrames = 0;
};

// The sink through which a FrameAssembler's turns hand frames to a router: every frame is
// routed, a full batch is handed over at once, and a frame the budget has no room for
// stops the turn (the assembler keeps it), noting the room a pause must wait for. Payloads
// read whole from staging are slices of the given receive chunks when there are any and
// they hold the bytes, and copies into blocks of the given pool otherwise. Used under the
// lock of whoever owns the reading.
class RoutingSink final : public FrameAssembler::Sink {
 public:
  RoutingSink(FrameRouter& router, BufferPool& pool, ReceiveChunks* chunks = nullptr) noexcept
      : router(router), pool(&pool), chunks(chunks) {}
  RoutingSink(const RoutingSink&) = delete;
  RoutingSink& operator=(const RoutingSink&) = delete;
  virtual ~RoutingSink() = default;  // virtual, as take() is

  bool take(FrameAssembler::Frame& frame) override;
  std::size_t takeStaged(std::span<const std::span<const std::int8_t>> frames) override;

  // The next frame is routed without asking the budget: it was received whole before a
  // pause ended (or before the budget stopped).
  void skipBudgetOnce() noexcept { skipBudget = true; }
  // The payload bytes of the frame that stopped the last turn.
  [[nodiscard]] std::size_t roomNeeded() const noexcept { return pausedFor; }
  // The size of the last frame offered, whether taken or not.
  [[nodiscard]] std::size_t lastFrameBytes() const noexcept { return lastBytes; }
  // From now on payloads are sliced from `otherChunks` (when not null) or copied into
  // blocks of `other`.
  void useStorage(BufferPool& other, ReceiveChunks* otherChunks) noexcept {
    pool = &other;
    chunks = otherChunks;
  }
  [[nodiscard]] BufferPool& getPool() const noexcept { return *pool; }
  [[nodiscard]] ReceiveChunks* getChunks() const noexcept { return chunks; }

 private:
  FrameRouter& router;
  BufferPool* pool;
  ReceiveChunks* chunks;
  // A frame's bytes fit its 32-bit length field: narrow fields, as an idle connection on a
  // receive service holds a sink.
  bool skipBudget = false;
  std::uint32_t pausedFor = 0;
  std::uint32_t lastBytes = 0;
};

}  // namespace detail
}  // namespace quorvex
