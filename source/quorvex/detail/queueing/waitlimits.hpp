// The limits of a queue's waits: how long a consumer spins, and how many queues may wait
// on a socket. Internal: not installed; for the queue's own sources.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::detail::waitlimits {

// The longest a consumer spins before it sleeps. Long enough to cover the gap between
// frames of a busy connection and a loopback round trip, so that a consumer that keeps up
// costs the producer no wake-up system call. How long it actually spins adapts (see
// Queue::spinNanoseconds): a wait that spinning would not have shortened spins less next
// time, down to nothing, so a trickle of items costs one sleep per item and no spinning.
constexpr std::int64_t longestSpin = 50000;  // nanoseconds
// A spin grows from nothing in steps of at least this much.
constexpr std::int64_t shortestSpin = 1000;
// How long a consumer woken by its feed's socket spins for the item that the receiving
// thread, woken at the same moment, is reading and handing over: halved each time the
// item did not come within it (on a busy machine the two threads may share a core, and
// then spinning only delays the other), doubled each time it did, within these bounds.
constexpr std::int64_t longestHandOverSpin = 10000;  // nanoseconds
constexpr std::int64_t shortestHandOverSpin = 2000;
// When even the shortest hand-over spin misses, the receiving thread may not keep up with
// a consumer woken beside it (a loaded or slow machine): the next waits sleep at once, 2
// after one miss, twice as many after each further miss in a row, up to this many.
constexpr std::int32_t waitsWithoutTheFeed = 64;
// Misses in a row at which the waits that sleep at once stop growing (2^6 = 64).
constexpr std::int32_t longestMissRun = 6;
// Each queue whose consumers wait on a socket holds an eventfd; at most this many are held
// in the process at once, so that the program's own descriptors never run short for
// them. Beyond that, consumers sleep as without a feed.
constexpr std::size_t mostDoorbells = 256;

}  // namespace quorvex::detail::waitlimits
