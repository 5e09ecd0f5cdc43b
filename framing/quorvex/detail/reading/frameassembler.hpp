// FrameAssembler: reads frames from a socket without waiting, a turn at a time.
// Internal: not installed (see README.md here).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvex/bytebuffer.hpp"
#include "quorvex/detail/memory/bufferrecycler.hpp"
#include "quorvex/detail/reading/framereader.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/socket.hpp"

namespace quorvex {

// The reading state of one connection served by an event loop: whatever is there is read
// without waiting into a staging buffer that the loop lends for the turn (so an idle
// connection owns none), whole frames are handed to a sink, and only the part of a frame
// that has not all arrived stays with the connection: a header's first bytes inline, or a
// buffer of the frame's own size, which the rest is then read straight into (and which
// becomes the payload's storage). Frames are refused as FrameReader refuses them: an empty
// frame, a length above the limit (nothing is allocated for it).
//
// Not thread-safe: one thread at a time turns it.
class FrameAssembler {
 public:
  using Frame = FrameReader::Frame;

  // Takes the frames read, one by one, in order.
  class Sink {
   public:
    // True when the frame was taken. False to stop: the frame and everything read after
    // it stay with the assembler, and the next turn hands them over first.
    virtual bool take(Frame& frame) = 0;
    // Takes whole frames received into staging, in order (each span is one frame's bytes
    // past its header), and returns how many it took: all of them, or fewer to stop at
    // the first one not taken, as take's false stops. Given up to `stagedGroup` frames at
    // a time, so that a sink can take a run of small frames in one loop. The default takes
    // them one by one through take.
    virtual std::size_t takeStaged(std::span<const std::span<const std::int8_t>> frames);

   protected:
    ~Sink() = default;
  };

  // The most frames a Sink's takeStaged is given at once.
  static constexpr std::size_t stagedGroup = 64;

  // Where a turn's receives put their bytes.
  class Staging {
   public:
    // Room for the next receive: at least a frame header's size. Throws std::bad_alloc.
    virtual std::span<std::int8_t> room() = 0;
    // The first `bytes` of the last room given were received into and are being split:
    // whatever of them is not handed over whole is copied out.
    virtual void used(std::size_t bytes) noexcept = 0;

   protected:
    ~Staging() = default;
  };

  // How a turn ended.
  enum class Turn : std::uint8_t {
    drained,  // the socket held nothing more when it was last read
    yielded,  // it read its share of bytes; more may be waiting
    stopped,  // the sink stopped it
    ended     // the stream ended or broke: getFailure says how
  };

  explicit FrameAssembler(std::uint32_t lengthLimit) noexcept : lengthLimit(lengthLimit) {}

  // Hands over frames kept from a stopped turn, then reads `socket` without waiting,
  // about `turnBytes` at most, into the rooms `staging` gives, handing every whole frame
  // to `sink` (a frame received whole lies in the room it was received into).
  // Bytes staged but not handed over are never lost, and a frame's bytes are handed over
  // once. With `waitForFirst`, for a thread that reads only this connection, the turn's
  // first receive waits until bytes come instead (the rest of a frame whose length is
  // known is waited for whole, in one call, whatever `turnBytes` says); the receives after
  // it never wait. Throws what the sink throws, and std::bad_alloc.
  Turn turn(Socket& socket, Staging& staging, std::size_t turnBytes, Sink& sink, bool waitForFirst = false);
  // The same with one buffer, which every receive of the turn reuses from its start.
  Turn turn(Socket& socket, std::span<std::int8_t> staging, std::size_t turnBytes, Sink& sink,
            bool waitForFirst = false);

  // Hands every frame kept from a stopped turn to `sink` without reading: those that
  // were received whole. Returns false when the sink stopped again.
  bool handOverKept(Sink& sink);

  // The bytes still to come of a frame whose length is known and whose bytes have not all
  // arrived; 0 between frames.
  [[nodiscard]] std::size_t missingBytes() const noexcept { return partial.size() - partialBytes; }

  // Every byte the turns have read from the socket.
  [[nodiscard]] std::uint64_t getBytesRead() const noexcept { return bytesRead; }
  // A frame has begun (its header's first bytes, or more) and is not whole yet.
  [[nodiscard]] bool isMidFrame() const noexcept { return headerBytes != 0 || !partial.empty(); }
  // Why `turn` last returned ended.
  [[nodiscard]] FrameReader::Failure getFailure() const noexcept { return failure; }

 private:
  // One receive of a turn: where its bytes go (`room` the staging room they lie in, when
  // staged), with which flags, and whether it takes a header alone.
  struct Receive {
    std::span<std::int8_t> into;
    std::span<std::int8_t> room;
    int flags = MSG_DONTWAIT;
    bool headerAlone = false;
  };
  // The next receive of a turn that may read `share` more bytes, waiting when `wait`.
  Receive nextReceive(Staging& staging, std::size_t share, bool wait);
  // `count` bytes came in by `receive`: a frame completed or staged bytes split and handed
  // over. How the turn ends, or nothing when it goes on.
  std::optional<Turn> received(const Receive& receive, std::size_t count, Staging& staging, Sink& sink,
                               bool waitForFirst);
  // Hands over the whole frames of `bytes` (staged) and keeps the rest; `stopped` when
  // the sink stopped, `ended` for a refused header, `drained` otherwise.
  Turn split(std::span<const std::int8_t> bytes, Sink& sink);
  // Keeps `rest`, which starts with a frame's header, to be handed over later.
  void keep(std::span<const std::int8_t> rest);
  // False (with `failure` set) for a length that is refused.
  bool accepts(std::uint32_t length) noexcept;

  const std::uint32_t lengthLimit;
  // The first bytes of a header that has not all arrived.
  std::array<std::int8_t, frameHeaderSize> header{};
  std::size_t headerBytes = 0;
  // A frame whose length is known and whose bytes have not all arrived; empty otherwise.
  ByteBuffer partial;
  std::size_t partialBytes = 0;
  // Where large frames' buffers come from: one after another, they reuse the storage of
  // the last one its consumer dropped.
  BufferRecycler frameBuffers;
  // The last frame handed over was larger than a staging buffer holds.
  bool largeFrames = false;
  // A whole frame with a buffer of its own that the sink stopped at.
  Frame keptFrame;
  // Whole or partial frames read but not handed over, when the sink stopped; empty (and
  // holding no memory) otherwise.
  std::vector<std::int8_t> kept;
  FrameReader::Failure failure;
  std::uint64_t bytesRead = 0;
};

}  // namespace quorvex
