// QueueEntry: a run's frames walked, sliced and given back.
#include "quorvex/detail/queueing/queueentry.hpp"

#include <span>

#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/detail/reading/receivechunks.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/framecodec.hpp"

namespace quorvex::detail {

// An item counts its whole buffer. A run's size_ holds a frame count rather than bytes, so the
// lengths must be read from the frames themselves.
std::size_t QueueEntry::payloadBytes() const noexcept {
  if (!isRun()) {
    return item.data.size();
  }
  std::size_t bytes = 0;
  const std::int8_t* at = item.data.begin_;
  for (std::size_t frame = 0; frame < frames(); ++frame) {
    const auto length = loadLittleEndian<std::uint32_t>(at);
    // The length field covers tag and payload: a length of 13 adds 5 payload bytes, and the next
    // header lies 13 bytes past the end of this one.
    bytes += length - tagSize;
    at += frameHeaderSize + length;
  }
  return bytes;
}

QueueItem QueueEntry::takeFromRun(bool& emptied) noexcept {
  ByteBuffer& run = item.data;
  const auto length = loadLittleEndian<std::uint32_t>(run.begin_);
  const std::span<const std::int8_t> payload(run.begin_ + frameHeaderSize + tagSize, length - tagSize);
  // The payload's span is taken before begin_ moves on to the next frame's header.
  run.begin_ += frameHeaderSize + length;
  --run.size_;
  emptied = frames() == 0;
  if (emptied) {
    // With the mark left set, isRun would stay true for a run of no frames.
    run.size_ = 0;  // a plain handle again, released as the entry goes
  }
  return QueueItem(ReceiveChunks::adoptSlice(run, payload), item.origin);
}

void QueueEntry::keepFirst(std::size_t count) noexcept {
  // Must precede the store below, as frames() reads the old count: keeping 2 of 5 gives back 3.
  // The dropped frames are the last ones, so begin_ stays.
  ReceiveChunks::giveBackSlices(item.data, frames() - count);
  item.data.size_ = runMark | count;
}

void QueueEntry::giveBackRun() noexcept {
  ReceiveChunks::giveBackSlices(item.data, frames());
  item.data.size_ = 0;
}

}  // namespace quorvex::detail
