// receiveLarge: a wait for many bytes on a TCP socket that wakes the reader once, when
// they have all come, rather than once per segment.
// Internal: not installed; for the library's sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvex::detail {

// Receives of lowWaterFrom bytes up to lowWaterUpTo wait with the kernel's low-water mark
// raised to what they still need. Without it the reader is woken for every segment that
// arrives, and on loopback the sender's own thread pays for each wake-up; with it, the
// reader sleeps until the rest is there and takes it in one call. Above lowWaterUpTo a
// receive's buffer commits its memory as it is written, and the copy is better overlapped
// with the bytes' arrival.
constexpr std::size_t lowWaterFrom = std::size_t{256} * 1024;
constexpr std::size_t lowWaterUpTo = std::size_t{4} * 1024 * 1024;

// Sets the low-water mark of the TCP socket `descriptor` to `bytes` (SO_RCVLOWAT), for
// waits in poll or epoll that are to end only once that many bytes can be read (or the
// stream has ended or failed): the mark it had, or nothing when the socket is not TCP or
// the system refused. `bytes` must be no more than the stream is still to bring. Never
// throws.
[[nodiscard]] std::optional<int> exchangeLowWater(int descriptor, int bytes) noexcept;

// A receive that waits for all of `into` (`flags` MSG_WAITALL alone) on a blocking TCP
// descriptor without a receive timeout, of lowWaterFrom to lowWaterUpTo bytes, waited
// for with the mark raised. Ends as MSG_WAITALL does: every byte, or fewer at the peer's
// end, a failure or a signal (-1 with errno when there were none; after some bytes, the
// next receive meets the end). Any other receive returns nothing, and the caller receives
// as usual. Never throws.
[[nodiscard]] std::optional<std::int64_t> receiveLarge(int descriptor, std::span<std::int8_t> into, int flags) noexcept;

}  // namespace quorvex::detail
