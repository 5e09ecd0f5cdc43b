// Other messaging libraries, measured on the same workload when their packages are installed.
#pragma once

#include <string>
#include <vector>

#include "workload.hpp"

namespace bench {

// A peer system: a name for the tables, and how to run each measurement over one
// transport ("ipc" or "tcp"). The 8-byte tag travels at the front of each message.
struct Peer {
  std::string name;
  std::string transport;
  // Seconds to move every message of `work` from a sender thread to a checking reader.
  double (*throughput)(const std::string& transport, const Workload& work);
  // Seconds for `count` round trips of a `payloadSize`-byte message.
  double (*roundTrips)(const std::string& transport, std::size_t payloadSize, std::size_t count);
};

// The peers this build has: ZeroMQ PAIR and nng pair0, each over ipc and tcp.
std::vector<Peer> availablePeers();

// Runs one peer's far end as a program of its own, from `--peer` arguments that
// execPeer passed (for libraries that cannot run in a forked copy of this process).
// Returns the exit status.
int runPeerCommand(const std::vector<std::string>& arguments);

// Lines saying which peers were left out and why.
std::vector<std::string> missingPeers();

}  // namespace bench
