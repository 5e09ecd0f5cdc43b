// FrameRouter: routing, batching, the budget and the counters' publication.
#include "quorvex/receiving/framerouter.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "quorvex/detail/memory/appendroom.hpp"
#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/queue.hpp"
#include "quorvex/receiving/queueregistry.hpp"

namespace quorvex::detail {

namespace {

// The message DataMessage::decode gives for `size` bytes, which a too-short frame reports.
std::string shortFrameMessage(std::size_t size) {
  try {
    (void)DataMessage::decode(ByteBuffer(size));
  } catch (const std::out_of_range& error) {
    return error.what();
  }
  return "frame too short for its tag";
}

// The bytes from the header of the frame `first` to the end of the frame `last` (the same
// or a later one of the same staging): what must lie in a chunk for their frames to join a run.
std::span<const std::int8_t> withHeader(std::span<const std::int8_t> first,
                                        std::span<const std::int8_t> last) noexcept {
  return {first.data() - frameHeaderSize, last.data() + last.size()};
}

}  // namespace

Ending endingOf(FrameReader::Failure failure) noexcept {
  Ending how;
  switch (failure.reason) {
    case FrameReader::StopReason::endOfStream:
      how.kind = EndingKind::peerClosed;
      break;
    case FrameReader::StopReason::receiveFailed:
    case FrameReader::StopReason::none:
      how.error = std::error_code(failure.error, std::system_category());
      how.kind = failure.error == ECONNRESET ? EndingKind::connectionReset : EndingKind::ioError;
      break;
    case FrameReader::StopReason::emptyFrame:
      how.kind = EndingKind::emptyFrame;
      how.error = ProtocolError::emptyFrame;
      break;
    case FrameReader::StopReason::aboveLimit:
      how.kind = EndingKind::frameTooLong;
      how.error = ProtocolError::frameTooLong;
      break;
  }
  return how;
}

FrameRouter::FrameRouter(const ConnectionContext& context) noexcept
    : registry(context.registry),
      budget(context.budget),
      origin(context.connectionId),
      budgetPolicy(context.budgetPolicy) {}

FrameRouter::Result FrameRouter::route(std::span<const std::int8_t> bytes, const ByteBuffer& owned, BufferPool& pool,
                                       bool skipBudget, ReceiveChunks* chunks) {
  if (bytes.size() < tagSize) {
    letGo();  // what came before is delivered first
    throw FrameTooShortError(shortFrameMessage(bytes.size()),
                             endingWith({EndingKind::frameTooShort, ProtocolError::frameTooShort}));
  }
  const auto tag = loadLittleEndian<std::uint64_t>(bytes.data());
  const std::size_t payloadSize = bytes.size() - tagSize;
  // While the registry has not changed, the last lookup still holds without the lock.
  const std::uint64_t version = registry.version();
  if (!routed || tag != routedTag || version != routedVersion) {
    handOver();
    if (version != routedVersion) {
      forgetLookups();
      routedVersion = version;
    }
    batchQueue = queueFor(tag);
    routedTag = tag;
    routed = true;
  }
  bool deliver = true;
  if (!batchQueue) {
    ++counts.droppedUnknownTag;
    deliver = false;
  } else if (budget != nullptr && !skipBudget && !budget->fits(budget->used() + batchBytes, payloadSize)) {
    if (budgetPolicy == BudgetPolicy::pause) {
      return Result::noRoom;
    }
    ++counts.droppedByBudget;
    deliver = false;
  }
  if (deliver) {
    // A staged payload is sliced from its chunk, or copied: with the frames next to it when
    // they lie together in staging, else alone (its tag left behind). A frame with a buffer
    // of its own gives its payload as a slice of it.
    if (!owned.empty()) {
      addItem(DataMessage::decode(owned).getData());
    } else if (chunks != nullptr) {
      gather(bytes, *chunks);
    } else if (copyingGroups) {
      gatherCopy(bytes, pool);
    } else {
      addItem(pool.copyOf(bytes.subspan(tagSize)));
    }
    batchBytes += payloadSize;
  }
  countReceived(bytes.size());
  return Result::taken;
}

std::size_t FrameRouter::routeStaged(std::span<const std::span<const std::int8_t>> frames, BufferPool& pool,
                                     bool skipFirstBudget, ReceiveChunks* chunks) {
  static const ByteBuffer none;  // staged frames have no buffer of their own
  // Frames gathered to be copied together are copied before this returns, as staging may
  // be used again after it.
  copyingGroups = chunks == nullptr;
  std::size_t taken = 0;
  try {
    while (taken < frames.size() &&
           route(frames[taken], none, pool, skipFirstBudget && taken == 0, chunks) == Result::taken) {
      ++taken;
      taken += followSameTag(frames.subspan(taken), pool, chunks);
      if (batchIsFull()) {
        handOverFull();
      }
    }
    copyingGroups = false;
    closeCopy();
  } catch (...) {
    copyingGroups = false;
    copyFrames = 0;  // the receiving ends with the exception
    throw;
  }
  return taken;
}

std::size_t FrameRouter::followSameTag(std::span<const std::span<const std::int8_t>> frames, BufferPool& pool,
                                       ReceiveChunks* chunks) {
  // With a budget every frame is asked for; a frame for no queue is counted on its own.
  if (budget != nullptr || batchQueue == nullptr) {
    return 0;
  }
  std::size_t taken = 0;
  for (; taken < frames.size() && !batchIsFull(); ++taken) {
    const std::span<const std::int8_t> bytes = frames[taken];
    if (bytes.size() < tagSize || loadLittleEndian<std::uint64_t>(bytes.data()) != routedTag ||
        registry.version() != routedVersion) {
      break;  // route decides
    }
    if (chunks != nullptr) {
      // The frames of one receive lie one after another: each extends the open run.
      const std::int8_t* const frameEnd = bytes.data() + bytes.size();
      if (!continuesRun(bytes.data() - frameHeaderSize, frameEnd)) {
        break;
      }
      extendRun(*chunks, frameEnd);
    } else {
      gatherCopy(bytes, pool);
    }
    batchBytes += bytes.size() - tagSize;
    countReceived(bytes.size());
  }
  return taken;
}

FrameRouter::~FrameRouter() {
  if (runFrames != 0) {
    ReceiveChunks::giveBackSlices(run, runFrames);  // a run never handed over
  }
}

void FrameRouter::gather(std::span<const std::int8_t> bytes, ReceiveChunks& chunks) {
  if (!batch.empty()) {
    handOver();  // items before the runs that follow them
  }
  // Consecutive frames of one receive into a chunk go to the queue as one run, whose
  // payloads are sliced only as they are taken.
  const std::int8_t* const frameStart = bytes.data() - frameHeaderSize;
  const std::int8_t* const frameEnd = bytes.data() + bytes.size();
  if (!continuesRun(frameStart, frameEnd)) {
    closeRun();
    reserveForAppend(runs, runs.size() + 1);  // the run's entry, added without throwing
    run = chunks.sliceReceived(frameStart);
  }
  extendRun(chunks, frameEnd);
}

bool FrameRouter::continuesRun(const std::int8_t* frameStart, const std::int8_t* frameEnd) const noexcept {
  return runFrames != 0 && frameStart == runEnd && frameEnd <= run.end();
}

void FrameRouter::extendRun(ReceiveChunks& chunks, const std::int8_t* frameEnd) noexcept {
  chunks.reserveSlice();  // the reference the payload's slice will take over
  ++runFrames;
  ++runItems;
  runEnd = frameEnd;
}

void FrameRouter::countReceived(std::size_t bytes) noexcept {
  ++counts.framesReceived;
  counts.bytesReceived += frameHeaderSize + bytes;
}

void FrameRouter::addItem(ByteBuffer payload) {
  if (runItems != 0 || copyFrames != 0) {
    handOver();  // runs before the items that follow them
  }
  itemBytes += payload.size();
  batch.emplace_back(std::move(payload), origin);
}

void FrameRouter::gatherCopy(std::span<const std::int8_t> bytes, BufferPool& pool) {
  // A payload kept for long keeps its group's block: at most copyGroupFactor times the
  // block it would have alone, and at most copyGroupMost bytes.
  const std::size_t payloadSize = bytes.size() - tagSize;
  const std::size_t most = std::min(copyGroupMost, copyGroupFactor * BufferPool::blockFor(payloadSize));
  const std::size_t frameSize = frameHeaderSize + bytes.size();
  if (storageHeadSize + frameSize > most) {
    addItem(pool.copyOf(bytes.subspan(tagSize)));  // too large to share a block: alone, as ever
    return;
  }
  // Items already in the batch came first, and are handed over before the runs.
  const std::int8_t* const frameStart = bytes.data() - frameHeaderSize;
  if (copyFrames != 0) {
    copyMost = std::min(copyMost, most);
    if (frameStart != copyStart + copyBytes || storageHeadSize + copyBytes + frameSize > copyMost) {
      closeCopy();
    }
  }
  if (copyFrames == 0) {
    copyStart = frameStart;
    copyBytes = 0;
    copyMost = most;
    copyPool = &pool;
  }
  ++copyFrames;
  copyBytes += frameSize;
}

void FrameRouter::closeCopy() {
  if (copyFrames == 0) {
    return;
  }
  if (copyFrames == 1 && runs.empty()) {
    // A frame on its own (a reply, a change of tag) is copied as route copies it: its
    // payload alone, as an item. With no runs gathered, the items are still in order.
    const auto payload = std::span(copyStart, copyBytes).subspan(frameHeaderSize + tagSize);
    batch.emplace_back(copyPool->copyOf(payload), origin);
    itemBytes += payload.size();
    copyFrames = 0;
    return;
  }
  reserveForAppend(runs, runs.size() + 1);
  // One reference for the run's handle, one for each payload sliced from it later.
  ByteBuffer copy = copyPool->copyOf(std::span(copyStart, copyBytes), std::size_t{1} + copyFrames);
  runs.push_back(QueueEntry::run(std::move(copy), copyFrames, origin));
  runItems += copyFrames;
  copyFrames = 0;
}

void FrameRouter::addRun() noexcept {
  runs.push_back(QueueEntry::run(std::move(run), runFrames, origin));  // room was made as it began
  run = ByteBuffer();
  runFrames = 0;
  runEnd = nullptr;
}

void FrameRouter::handOverFull() {
  closeCopy();
  closeRun();
  if (!runs.empty() && batch.empty() && runItems < mostDeferred) {
    const std::optional<std::size_t> added = batchQueue->tryEnqueueEntries(std::span(runs), runItems, batchBytes);
    if (!added) {
      handOverAt = runItems + deferStep;  // the consumer is taking items: read on, try again later
      return;
    }
    runsHandedOver(*added);
  }
  handOver();
  publishCounts();
}

void FrameRouter::handOver() {
  handOverAt = maxBatch;
  closeCopy();
  if (!batch.empty()) {
    counts.droppedByCap += batch.size() - batchQueue->enqueue(std::span(batch));
    batch.clear();
    batchBytes -= itemBytes;  // what is left is the runs'
    itemBytes = 0;
  }
  closeRun();
  if (!runs.empty()) {
    runsHandedOver(batchQueue->enqueueEntries(std::span(runs), runItems, batchBytes));
  }
}

void FrameRouter::runsHandedOver(std::size_t added) noexcept {
  counts.droppedByCap += runItems - added;
  runs.clear();
  runItems = 0;
  batchBytes = 0;  // the runs' bytes, charged to the budget as they were enqueued
}

Queue* FrameRouter::queueFor(std::uint64_t tag) {
  for (std::size_t i = 0; i < lookedCount; ++i) {
    if (looked[i].tag == tag) {
      return looked[i].queue.get();
    }
  }
  std::size_t entry = lookedCount;
  if (lookedCount < lookupsKept) {
    ++lookedCount;  // at most lookupsKept
  } else {
    entry = nextReplaced;
    nextReplaced = static_cast<std::uint8_t>((nextReplaced + 1) % lookupsKept);
  }
  looked[entry] = {tag, registry.find(tag)};
  return looked[entry].queue.get();
}

void FrameRouter::forgetLookups() noexcept {
  for (std::size_t i = 0; i < lookedCount; ++i) {
    looked[i].queue.reset();
  }
  lookedCount = 0;
  nextReplaced = 0;
  batchQueue = nullptr;
  routed = false;
}

void FrameRouter::letGo() {
  handOver();
  forgetLookups();
  publishCounts();
}

Ending FrameRouter::endingWith(Ending how) const noexcept {
  how.framesReceived = counts.framesReceived;
  how.bytesReceived = counts.bytesReceived;
  return how;
}

void FrameRouter::publishCounts() noexcept {
  // A sequence lock: odd while the values change, so a reader can tell a torn read. The
  // value stores are releases, so none can be seen before the odd sequence that precedes
  // it; the reader's acquiring loads keep its second look at the sequence after them.
  const std::uint64_t sequence = published.sequence.load(std::memory_order_relaxed);
  published.sequence.store(sequence + 1, std::memory_order_relaxed);
  published.framesReceived.store(counts.framesReceived, std::memory_order_release);
  published.bytesReceived.store(counts.bytesReceived, std::memory_order_release);
  published.droppedUnknownTag.store(counts.droppedUnknownTag, std::memory_order_release);
  published.droppedByCap.store(counts.droppedByCap, std::memory_order_release);
  published.droppedByBudget.store(counts.droppedByBudget, std::memory_order_release);
  published.sequence.store(sequence + 2, std::memory_order_release);
}

ManagerCounters FrameRouter::getCounters() const noexcept {
  for (;;) {
    const std::uint64_t before = published.sequence.load(std::memory_order_acquire);
    ManagerCounters snapshot;
    snapshot.framesReceived = published.framesReceived.load(std::memory_order_acquire);
    snapshot.bytesReceived = published.bytesReceived.load(std::memory_order_acquire);
    snapshot.droppedUnknownTag = published.droppedUnknownTag.load(std::memory_order_acquire);
    snapshot.droppedByCap = published.droppedByCap.load(std::memory_order_acquire);
    snapshot.droppedByBudget = published.droppedByBudget.load(std::memory_order_acquire);
    if ((before & 1) == 0 && published.sequence.load(std::memory_order_relaxed) == before) {
      return snapshot;
    }
  }
}

bool RoutingSink::take(FrameAssembler::Frame& frame) {
  lastBytes = static_cast<std::uint32_t>(frame.bytes.size());
  // Frames handed over again after a pause lie in the assembler's own copy, not a chunk.
  ReceiveChunks* const from =
      chunks != nullptr && frame.buffer.empty() && chunks->holds(withHeader(frame.bytes, frame.bytes)) ? chunks
                                                                                                       : nullptr;
  if (router.route(frame.bytes, frame.buffer, *pool, std::exchange(skipBudget, false), from) ==
      FrameRouter::Result::noRoom) {
    pausedFor = static_cast<std::uint32_t>(frame.bytes.size() - tagSize);
    return false;
  }
  if (router.batchIsFull()) {
    router.handOverFull();
  }
  return true;
}

std::size_t RoutingSink::takeStaged(std::span<const std::span<const std::int8_t>> frames) {
  // The frames of a group lie together: in the chunk received into, or (handed over again
  // after a pause) in the assembler's own copy.
  ReceiveChunks* const from =
      chunks != nullptr && chunks->holds(withHeader(frames.front(), frames.back())) ? chunks : nullptr;
  const std::size_t taken = router.routeStaged(frames, *pool, std::exchange(skipBudget, false), from);
  lastBytes = static_cast<std::uint32_t>(frames[std::min(taken, frames.size() - 1)].size());  // the last one offered
  if (taken < frames.size()) {
    pausedFor = static_cast<std::uint32_t>(frames[taken].size() - tagSize);
  }
  return taken;
}

}  // namespace quorvex::detail
