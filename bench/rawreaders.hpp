// Readers of the wire format written in the benchmark itself: the limits quorvex is compared to.
#pragma once

#include <vector>

#include "workload.hpp"

namespace bench {

// One blocking recv(MSG_WAITALL) for each header and each payload, a new buffer per frame.
void readTwoCalls(int fd, const Workload& work);

// Receives into a large staging buffer and splits as many whole frames as it holds;
// a payload larger than the staging buffer is received straight into its own buffer.
void readStaged(int fd, const Workload& work);

// The reply side of a round trip: reads `count` frames with two calls and writes each back.
void echoTwoCalls(int fd, std::size_t count);

// The asking side: writes a frame of `payloadSize` bytes and reads the reply, `count` times;
// appends the duration of each round trip, in microseconds, to `each`.
void askTwoCalls(int fd, std::size_t payloadSize, std::size_t count, std::vector<double>& each);

}  // namespace bench
