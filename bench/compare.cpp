// quorvex-compare: end-to-end throughput and round trips of quorvex, the raw limits of its
// wire format, and peer libraries, measured side by side in one run.
//
//   quorvex-compare [--repeats N] [--quick] [--markdown FILE] [--data PREFIX]
//                   [--only TEXT] [--size BYTES] [--transport unix|tcp|tls] [--round-trips]
//                   [--two-processes] [--beside-tcp]
//
// --only, --size (both repeatable) and --transport narrow the matrix (for profiling one
// system, or comparing a few): --only TEXT keeps the systems whose name contains TEXT,
// --only =NAME the one named NAME ("quorvex batched" is part of six names). --round-trips leaves out the throughput
// runs.
// --two-processes runs the far end of every measurement (the sender, the end that answers
// requests) in a child process instead of on a thread, as when two programs talk.
// --beside-tcp, with --transport tls, runs quorvex's systems over plain TCP too, in the same
// interleaved repeats, and adds what TLS costs each of them (TLS ÷ TCP).
//
// Every run checks what arrived (count, sizes, sequence numbers in order) and stops the
// program if anything was lost or reordered. Figures are medians over the repeats, which
// are interleaved so that a noisy moment of the machine hits every system alike.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.hpp"
#include "peerside.hpp"
#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/package.hpp"
#include "rawreaders.hpp"
#include "support/sockets.hpp"
#include "workload.hpp"

namespace bench {
namespace {

// The CPUs this process may run on, of those the machine has: "9 of 15 CPUs (0-8)".
std::string cpusUsed() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    return std::to_string(std::thread::hardware_concurrency()) + " CPUs";
  }
  std::string list;
  const auto isAllowed = [&](std::size_t cpu) { return CPU_ISSET(cpu, &allowed); };
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!isAllowed(cpu)) {
      continue;
    }
    std::size_t last = cpu;
    while (last + 1 < CPU_SETSIZE && isAllowed(last + 1)) {
      ++last;
    }
    if (!list.empty()) {
      list += ',';
    }
    list += std::to_string(cpu);
    if (last > cpu) {
      list += '-';
      list += std::to_string(last);
    }
    cpu = last;
  }
  std::string text = std::to_string(CPU_COUNT(&allowed));
  text += " of ";
  text += std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
  text += " CPUs (";
  text += list;
  text += ')';
  return text;
}

using quorvex::testing::connectedPair;

// Ends a manager whose peer may have hung up first (then its shutdown reports that).
void shutDownQuietly(quorvex::Manager& manager) {
  try {
    manager.shutdown();
  } catch (const quorvex::QuorvexException&) {  // NOLINT(bugprone-empty-catch): the peer ended first
  }
}

// How a quorvex throughput run is set up.
struct QuorvexRun {
  std::uint64_t others = 0;  // idle queues registered beside the benchmark's
  std::size_t run = 1;       // above 1: the consumer takes runs of up to this many with dequeueMany
  bool sliced = false;       // payloads are views into their receive chunks (sliceReceivedPayloads)
  std::uint64_t tags = 1;    // message i goes to tag benchTag + i % tags, each with a queue
  bool onService = false;    // the manager is read by a one-thread receive service, not a thread of its own
};

// What a benchmark's manager is given: its queues, and a one-thread receive service of its
// own when `onService`.
quorvex::ManagerOptions managerOptions(bool onService, std::vector<std::shared_ptr<quorvex::Queue>> queues = {}) {
  quorvex::ManagerOptions options{.initialQueues = std::move(queues)};
  if (onService) {
    options.service = std::make_shared<quorvex::ReceiveService>();
  }
  return options;
}

// quorvex end to end: a Manager with the benchmark's queues registered (one per tag, and
// `others` idle ones), one consumer taking message i from the queue of its tag, and `send`
// writing the messages on a thread of its own to the peer's socket.
double quorvexThroughput(const std::string& transport, const Workload& work, const QuorvexRun& how,
                         const std::function<void(const std::shared_ptr<quorvex::Socket>&)>& send) {
  auto [local, peer] = connectedPair(transport);
  quorvex::ManagerOptions options = managerOptions(how.onService);
  options.sliceReceivedPayloads = how.sliced;
  quorvex::Manager manager(local, options);
  for (std::uint64_t tag = benchTag + how.tags; tag < benchTag + how.tags + how.others; ++tag) {
    manager.addQueue(std::make_shared<quorvex::Queue>(tag));
  }
  std::vector<std::shared_ptr<quorvex::Queue>> queues;
  for (std::uint64_t tag = benchTag; tag < benchTag + how.tags; ++tag) {
    queues.push_back(std::make_shared<quorvex::Queue>(tag, quorvex::QueuePolicy{0}));
    manager.addQueue(queues.back());
  }
  const auto start = std::chrono::steady_clock::now();
  PeerSide writer([&, peerEnd = peer] { send(peerEnd); }, {local->getDescriptor()}, {peer->getDescriptor()});
  if (how.run <= 1) {
    for (std::uint64_t i = 0; i < work.count; ++i) {
      const quorvex::QueueItem item = queues[i % how.tags]->dequeue();
      checkPayload(item.getData().data(), item.getData().size(), work, i);
    }
  } else {
    std::vector<quorvex::QueueItem> items;
    for (std::uint64_t i = 0; i < work.count;) {
      items.clear();
      (void)queues[0]->dequeueMany(items, how.run);
      for (const quorvex::QueueItem& item : items) {
        checkPayload(item.getData().data(), item.getData().size(), work, i++);
      }
    }
  }
  const double seconds = secondsSince(start);
  writer.join();
  shutDownQuietly(manager);  // a sender process that has finished has hung up
  return seconds;
}

// The benchmark's frames written as prepared, `work.perSend` to a Socket::send.
double quorvexThroughput(const std::string& transport, const Workload& work, const QuorvexRun& how = {}) {
  return quorvexThroughput(transport, work, how, [&](const auto& socket) { sendFrames(*socket, work, how.tags); });
}

// The messages handed to a Sender one call each: its writer thread writes what has
// gathered meanwhile in one system call.
double quorvexSenderThroughput(const std::string& transport, const Workload& work, const QuorvexRun& how = {}) {
  return quorvexThroughput(transport, work, how, [&](const std::shared_ptr<quorvex::Socket>& socket) {
    const quorvex::SenderOptions options;
    quorvex::Sender sender(socket, options);
    // One buffer, made once and rewritten for every message, as the raw senders reuse
    // theirs, so that fresh memory is not what is measured. A small payload is copied by
    // send. A large one is written from the buffer itself (by send when nothing waits,
    // else by the writer thread), which must not change until the Sender has let go of it
    // (its owner is alone again once no ByteBuffer refers to it). A second buffer to fill
    // while the first is written would touch twice the memory the raw senders do, and
    // measured up to a fifth slower at 1 MiB for it.
    const bool copied = work.payloadSize <= options.copyLimit;
    const auto owner = std::make_shared<std::int8_t[]>(work.payloadSize);
    quorvex::ByteBuffer payload = quorvex::ByteBuffer::adopt(owner, work.payloadSize);
    for (std::uint64_t i = 0; i < work.count; ++i) {
      if (!copied) {
        payload = quorvex::ByteBuffer();
        while (owner.use_count() > 1) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        std::atomic_thread_fence(std::memory_order_acquire);  // the writer's last read came first
        payload = quorvex::ByteBuffer::adopt(owner, work.payloadSize);
      }
      quorvex::storeLittleEndian(payload.data(), i);
      sender.send(quorvex::DataMessage(benchTag, payload));
    }
    sender.flush();
  });
}

// A raw reader in this thread, fed by the same sender as quorvex.
double rawThroughput(void (*reader)(int, const Workload&), const std::string& transport, const Workload& work) {
  auto [local, peer] = connectedPair(transport);
  const auto start = std::chrono::steady_clock::now();
  PeerSide writer([&, peerEnd = peer] { sendFrames(*peerEnd, work); }, {local->getDescriptor()},
                  {peer->getDescriptor()});
  reader(local->getDescriptor(), work);
  const double seconds = secondsSince(start);
  writer.join();
  return seconds;
}

// Request and reply each through a Manager: the asker's queue gets the replies, the
// answerer's consumer thread sends each request back. With `onService`, each end's manager
// is read by a one-thread receive service of that end's own.
double quorvexRoundTrips(const std::string& transport, std::size_t payloadSize, std::size_t count,
                         std::vector<double>& each, bool onService = false) {
  auto [asking, answering] = connectedPair(transport);
  // Each queue is registered as its manager starts, so that no frame can find it missing.
  PeerSide answerer(
      [&, socket = answering] {
        const auto requests = std::make_shared<quorvex::Queue>(1, quorvex::QueuePolicy{0});
        quorvex::Manager manager(socket, managerOptions(onService, {requests}));
        for (std::size_t i = 0; i < count; ++i) {
          socket->send(quorvex::encodeForSend(quorvex::DataMessage(2, requests->dequeue().getData())));
        }
        shutDownQuietly(manager);
      },
      {asking->getDescriptor()}, {answering->getDescriptor()});
  const auto replies = std::make_shared<quorvex::Queue>(2, quorvex::QueuePolicy{0});
  quorvex::Manager asker(asking, managerOptions(onService, {replies}));
  const quorvex::ByteBuffer request = quorvex::encodeForSend(quorvex::DataMessage(1, quorvex::ByteBuffer(payloadSize)));
  each.reserve(each.size() + count);  // no allocation between the timed calls
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    asking->send(request);
    (void)replies->dequeue();
    each.push_back(secondsSince(sent) * 1e6);
  }
  const double seconds = secondsSince(start);
  answerer.join();
  shutDownQuietly(asker);
  return seconds;
}

double rawRoundTrips(const std::string& transport, std::size_t payloadSize, std::size_t count,
                     std::vector<double>& each) {
  auto [asking, answering] = connectedPair(transport);
  PeerSide echo([&, socket = answering] { echoTwoCalls(socket->getDescriptor(), count); }, {asking->getDescriptor()},
                {answering->getDescriptor()});
  const auto start = std::chrono::steady_clock::now();
  askTwoCalls(asking->getDescriptor(), payloadSize, count, each);
  const double seconds = secondsSince(start);
  echo.join();
  return seconds;
}

struct ThroughputSystem {
  std::string name;
  bool batched;  // sender writes many frames per send
  std::function<double(const std::string& transport, const Workload&)> run;
};

// Keeps every core busy with a spinning thread while it lives, as on a machine where other
// work shares the cores.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
      spinners.emplace_back([this] {
        while (busy.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    busy = false;
    for (auto& spinner : spinners) {
      spinner.join();
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  BusyCores(BusyCores&&) = delete;
  BusyCores& operator=(BusyCores&&) = delete;

 private:
  std::atomic<bool> busy{true};
  std::vector<std::thread> spinners;
};

// A system whose single round trips are timed as well: `run` returns the seconds of all of
// them and appends each one's microseconds to its last argument. A loaded one runs while
// every core is busy.
struct RoundTripSystem {
  std::string name;
  std::function<double(const std::string& transport, std::size_t, std::size_t, std::vector<double>&)> run;
  bool loaded = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value below which the fraction `rank` of `values` lies (nearest rank).
double percentile(std::vector<double> values, double rank) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::lround(rank * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

std::string sizeName(std::size_t size) {
  if (size >= (1U << 20)) {
    return std::to_string(size >> 20) + " MiB";
  }
  if (size >= 1024) {
    return std::to_string(size >> 10) + " KiB";
  }
  return std::to_string(size) + " B";
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

struct Options {
  int repeats = 7;
  bool quick = false;
  std::string markdown;
  std::string data;
  std::vector<std::string> only;   // run only systems whose name contains one ("=NAME": is NAME)
  std::vector<std::size_t> sizes;  // empty: every size
  std::string transport;
  bool twoProcesses = false;
  bool roundTripsOnly = false;
  bool besideTcp = false;  // with --transport tls: quorvex's systems over TCP too, interleaved
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--repeats") {
      options.repeats = std::max(1, static_cast<int>(std::strtol(value().c_str(), nullptr, 10)));
    } else if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--markdown") {
      options.markdown = value();
    } else if (arg == "--data") {
      options.data = value();
    } else if (arg == "--only") {
      options.only.push_back(value());
    } else if (arg == "--size") {
      options.sizes.push_back(std::strtoull(value().c_str(), nullptr, 10));
    } else if (arg == "--transport") {
      options.transport = value();
    } else if (arg == "--round-trips") {
      options.roundTripsOnly = true;
    } else if (arg == "--two-processes") {
      options.twoProcesses = true;
    } else if (arg == "--beside-tcp") {
      options.besideTcp = true;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  return options;
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  setPeersInChildProcess(options.twoProcesses);
  std::vector<std::size_t> sizes = {16, 64, 1024, std::size_t{16} << 10, std::size_t{1} << 20};
  if (!options.sizes.empty()) {
    sizes = options.sizes;
  }
  std::vector<std::pair<std::string, std::string>> transports = {{"unix", "ipc"}, {"tcp", "tcp"}};
  std::erase_if(transports, [&](const auto& t) { return !options.transport.empty() && t.first != options.transport; });
  // TLS over TCP, with a test CA's certificates, only when asked for: the raw readers and
  // the peers read plaintext, so only quorvex's own systems run over it.
  const bool overTls = options.transport == "tls";
  if (overTls) {
    transports = {{"tls", "tls"}};
    if (options.besideTcp) {
      // The same systems over plain TCP in the same interleaved repeats, for what TLS costs
      // each of them; the peers run over TLS only.
      transports.insert(transports.begin(), {"tcp", "tcp"});
    }
  }
  const bool besideTcp = overTls && options.besideTcp;

  std::vector<ThroughputSystem> systems = {
      {"quorvex 1/send", false, [](auto& t, auto& w) { return quorvexThroughput(t, w); }},
      {"quorvex batched", true, [](auto& t, auto& w) { return quorvexThroughput(t, w); }},
      {"quorvex batched, runs of 256", true, [](auto& t, auto& w) { return quorvexThroughput(t, w, {.run = 256}); }},
      {"quorvex batched, sliced", true, [](auto& t, auto& w) { return quorvexThroughput(t, w, {.sliced = true}); }},
      {"quorvex batched, sliced, runs of 256", true,
       [](auto& t, auto& w) { return quorvexThroughput(t, w, {.run = 256, .sliced = true}); }},
      {"quorvex batched, 4 tags interleaved", true,
       [](auto& t, auto& w) { return quorvexThroughput(t, w, {.tags = 4}); }},
      {"quorvex Sender 1/call", false, [](auto& t, auto& w) { return quorvexSenderThroughput(t, w); }},
      {"quorvex batched, on a service", true,
       [](auto& t, auto& w) { return quorvexThroughput(t, w, {.onService = true}); }},
      {"quorvex Sender 1/call, on a service", false,
       [](auto& t, auto& w) { return quorvexSenderThroughput(t, w, {.onService = true}); }},
      {"quorvex batched, 10k queues", true,
       [](auto& t, auto& w) { return quorvexThroughput(t, w, {.others = 10000}); }},
      {"raw 2-recv 1/send", false, [](auto& t, auto& w) { return rawThroughput(readTwoCalls, t, w); }},
      {"raw 2-recv batched", true, [](auto& t, auto& w) { return rawThroughput(readTwoCalls, t, w); }},
      {"raw staged 1/send", false, [](auto& t, auto& w) { return rawThroughput(readStaged, t, w); }},
      {"raw staged batched", true, [](auto& t, auto& w) { return rawThroughput(readStaged, t, w); }},
  };
  const auto onService = [](const std::string& t, std::size_t size, std::size_t count, std::vector<double>& each) {
    return quorvexRoundTrips(t, size, count, each, true);
  };
  const auto ownThread = [](const std::string& t, std::size_t size, std::size_t count, std::vector<double>& each) {
    return quorvexRoundTrips(t, size, count, each);
  };
  std::vector<RoundTripSystem> roundTrips = {
      {"quorvex", ownThread},
      {"quorvex on services", onService},
      {"raw blocking", rawRoundTrips},
      {"quorvex, loaded", ownThread, true},
      {"quorvex on services, loaded", onService, true},
      {"raw blocking, loaded", rawRoundTrips, true},
  };
  if (overTls) {
    std::erase_if(systems, [](const auto& system) { return system.name.starts_with("raw"); });
    std::erase_if(roundTrips, [](const auto& system) { return system.name.starts_with("raw"); });
  }
  std::vector<Peer> peers = availablePeers();
  const auto skipped = [&](const std::string& name) {
    return !options.only.empty() &&
           std::none_of(options.only.begin(), options.only.end(), [&](const std::string& text) {
             return text.starts_with('=') ? name == text.substr(1) : name.find(text) != std::string::npos;
           });
  };
  std::erase_if(systems, [&](const auto& system) { return skipped(system.name); });
  std::erase_if(roundTrips, [&](const auto& system) { return skipped(system.name); });
  std::erase_if(peers, [&](const auto& peer) { return skipped(peer.name); });
  for (const std::string& line : missingPeers()) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  // seconds[transport][size][system], one entry per repeat
  std::map<std::string, std::map<std::size_t, std::map<std::string, std::vector<double>>>> seconds;
  std::map<std::string, std::map<std::size_t, std::map<std::string, std::size_t>>> counts;
  std::map<std::string, std::map<std::string, std::vector<double>>> roundTripSeconds;
  // roundTripEach[transport][system]: every single round trip of every repeat, in µs
  std::map<std::string, std::map<std::string, std::vector<double>>> roundTripEach;
  std::vector<std::string> columns;
  for (const auto& system : systems) {
    columns.push_back(system.name);
  }
  std::vector<std::string> peerNames;
  for (const Peer& peer : peers) {
    if (std::find(peerNames.begin(), peerNames.end(), peer.name) == peerNames.end()) {
      peerNames.push_back(peer.name);
      columns.push_back(peer.name);
      roundTrips.push_back({peer.name, nullptr});
    }
  }
  const std::vector<std::string> noPeers;
  std::vector<std::string> columnsWithoutPeers;
  for (const auto& system : systems) {
    columnsWithoutPeers.push_back(system.name);
  }
  const std::size_t roundTripCount = options.quick ? 1000 : 5000;

  // Every system moves a count of messages that takes it about `runSeconds`, found by a
  // short probe, so that slow systems do not stretch the whole matrix.
  const double runSeconds = options.quick ? 0.05 : 0.25;
  const auto calibrated = [&](std::size_t size, const std::function<double(std::size_t)>& runCount) {
    const std::size_t ceiling = messageCount(size);
    const std::size_t probe = std::max<std::size_t>(16, ceiling / 50);
    const double rate = static_cast<double>(probe) / runCount(probe);
    return std::clamp<std::size_t>(static_cast<std::size_t>(rate * runSeconds), 16, ceiling);
  };

  // Throughput: for each size, every system over every transport takes its turn in each
  // repeat, so that all of them meet the same moments of the machine.
  for (std::size_t size : options.roundTripsOnly ? std::vector<std::size_t>{} : sizes) {
    std::vector<std::function<double()>> runs;
    std::vector<std::pair<std::string, std::string>> names;  // transport, system
    for (const auto& [transport, peerTransport] : transports) {
      std::fprintf(stderr, "%s %s: %d repeats\n", transport.c_str(), sizeName(size).c_str(), options.repeats);
      for (const auto& system : systems) {
        const std::size_t perSend = system.batched ? batchFrames(size) : 1;
        const auto runCount = [&system, perSend, size, transport = transport](std::size_t count) {
          return system.run(transport, Workload{size, count, perSend});
        };
        const std::size_t count = calibrated(size, runCount);
        counts[transport][size][system.name] = count;
        runs.emplace_back([runCount, count] { return runCount(count); });
        names.emplace_back(transport, system.name);
      }
      for (const Peer& peer : peers) {
        if (peer.transport == peerTransport && !(besideTcp && transport == "tcp")) {
          const auto runCount = [&peer, size](std::size_t count) {
            return peer.throughput(peer.transport, Workload{size, count, 1});
          };
          const std::size_t count = calibrated(size, runCount);
          counts[transport][size][peer.name] = count;
          runs.emplace_back([runCount, count] { return runCount(count); });
          names.emplace_back(transport, peer.name);
        }
      }
    }
    for (int repeat = 0; repeat < options.repeats; ++repeat) {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        seconds[names[i].first][size][names[i].second].push_back(runs[i]());
      }
    }
  }
  for (int repeat = 0; repeat < options.repeats; ++repeat) {
    for (const auto& [transport, peerTransport] : transports) {
      // The loaded systems share one load, the same spinning threads on the same cores,
      // and take turns at going first, so that neither meets a calmer or busier moment of
      // the machine more often than the other (a round trip under load is mostly the waits
      // for a core, which change from one load to the next).
      const auto measure = [&, transport = transport](const RoundTripSystem& system) {
        roundTripSeconds[transport][system.name].push_back(
            system.run(transport, 64, roundTripCount, roundTripEach[transport][system.name]));
      };
      std::vector<const RoundTripSystem*> loaded;
      for (const auto& system : roundTrips) {
        if (system.run && !system.loaded) {
          measure(system);
        } else if (system.run) {
          loaded.push_back(&system);
        }
      }
      // Each goes first, in the middle and last equally often: with three or more, a
      // reversal every other repeat would leave the middle one in the middle for good.
      if (!loaded.empty()) {
        std::rotate(loaded.begin(),
                    loaded.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(repeat) % loaded.size()),
                    loaded.end());
      }
      if (!loaded.empty()) {
        const BusyCores load;
        for (const RoundTripSystem* system : loaded) {
          measure(*system);
        }
      }
      for (const Peer& peer : peers) {
        if (peer.transport == peerTransport && !(besideTcp && transport == "tcp")) {
          roundTripSeconds[transport][peer.name].push_back(peer.roundTrips(peer.transport, 64, roundTripCount));
        }
      }
    }
  }

  // Messages per second, median over repeats.
  const auto rate = [&](const std::string& transport, std::size_t size, const std::string& system) {
    const auto& runs = seconds[transport][size][system];
    if (runs.empty()) {
      return 0.0;
    }
    return static_cast<double>(counts[transport][size][system]) / median(runs);
  };
  const auto ratio = [](double a, double b) { return b > 0 ? fixed(a / b, 2) : std::string("–"); };

  std::ostringstream md;
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof(date), "%Y-%m-%d", std::gmtime(&now));
  md << "Measured " << date << " on " << cpusUsed() << "; medians of " << options.repeats << " interleaved runs"
     << (options.quick ? " (quick mode: short runs)" : "")
     << (options.twoProcesses ? "; the sender, and the end that answers requests, in a process of their own" : "")
     << ".\n\n";
  const char* const from = options.twoProcesses ? "sender process" : "sender thread";
  // The head of a table with a row per payload size and these columns.
  const auto payloadHeader = [&md](const std::vector<std::string>& names) {
    md << "| payload |";
    for (const std::string& name : names) {
      md << ' ' << name << " |";
    }
    md << "\n|---|";
    for (std::size_t i = 0; i < names.size(); ++i) {
      md << "---:|";
    }
    md << '\n';
  };
  for (const auto& [transport, peerTransport] : transports) {
    // Beside TLS, the TCP section has quorvex's systems only: the peers ran over TLS.
    const bool withPeers = !(besideTcp && transport == "tcp");
    const std::vector<std::string>& sectionColumns = withPeers ? columns : columnsWithoutPeers;
    const std::vector<std::string>& sectionPeers = withPeers ? peerNames : noPeers;
    md << "### "
       << (transport == "unix"  ? "AF_UNIX socket pair (peers over ipc)"
           : transport == "tls" ? "TLS 1.3 over TCP on 127.0.0.1"
                                : "TCP on 127.0.0.1")
       << "\n\n";
    md << "Messages per second (millions) and MB/s, " << from << " to consumer thread.\n\n";
    payloadHeader(sectionColumns);
    for (std::size_t size : sizes) {
      md << "| " << sizeName(size) << " |";
      for (const std::string& column : sectionColumns) {
        const double r = rate(transport, size, column);
        md << ' '
           << (r > 0 ? fixed(r / 1e6, 3) + " M · " + fixed(r * static_cast<double>(size) / 1e6, 0) + " MB/s"
                     : std::string("–"))
           << " |";
      }
      md << '\n';
    }
    md << "\nRatios (same run):\n\n| payload | quorvex batched ÷ raw staged batched "
          "| quorvex batched, sliced ÷ raw staged batched | quorvex 1/send ÷ best raw 1/send "
          "| quorvex 1/send ÷ raw 2-recv 1/send | quorvex batched, 10k queues ÷ 1 queue "
          "| quorvex Sender 1/call ÷ raw 2-recv 1/send | quorvex batched, on a service ÷ quorvex batched "
          "| quorvex Sender 1/call, on a service ÷ quorvex Sender 1/call |";
    for (const std::string& peer : sectionPeers) {
      md << " quorvex batched ÷ " << peer << " | quorvex Sender 1/call ÷ " << peer << " |";
    }
    md << "\n|---|---:|---:|---:|---:|---:|---:|---:|---:|";
    for (std::size_t i = 0; i < sectionPeers.size(); ++i) {
      md << "---:|---:|";
    }
    md << '\n';
    for (std::size_t size : sizes) {
      const double batched = rate(transport, size, "quorvex batched");
      const double single = rate(transport, size, "quorvex 1/send");
      const double coalesced = rate(transport, size, "quorvex Sender 1/call");
      const double bestRawSingle =
          std::max(rate(transport, size, "raw 2-recv 1/send"), rate(transport, size, "raw staged 1/send"));
      const double staged = rate(transport, size, "raw staged batched");
      md << "| " << sizeName(size) << " | " << ratio(batched, staged) << " | "
         << ratio(rate(transport, size, "quorvex batched, sliced"), staged) << " | " << ratio(single, bestRawSingle)
         << " | " << ratio(single, rate(transport, size, "raw 2-recv 1/send")) << " | "
         << ratio(rate(transport, size, "quorvex batched, 10k queues"), batched) << " | "
         << ratio(coalesced, rate(transport, size, "raw 2-recv 1/send")) << " | "
         << ratio(rate(transport, size, "quorvex batched, on a service"), batched) << " | "
         << ratio(rate(transport, size, "quorvex Sender 1/call, on a service"), coalesced) << " |";
      for (const std::string& peer : sectionPeers) {
        md << ' ' << ratio(batched, rate(transport, size, peer)) << " | "
           << ratio(coalesced, rate(transport, size, peer)) << " |";
      }
      md << '\n';
    }
    md << '\n';
  }
  if (besideTcp) {
    md << "### TLS ÷ TCP\n\nEach of quorvex's systems over TLS ÷ the same over TCP (same run):\n\n";
    payloadHeader(columnsWithoutPeers);
    for (std::size_t size : sizes) {
      md << "| " << sizeName(size) << " |";
      for (const std::string& system : columnsWithoutPeers) {
        md << ' ' << ratio(rate("tls", size, system), rate("tcp", size, system)) << " |";
      }
      md << '\n';
    }
    md << '\n';
  }
  md << "### Round trip of a 64-byte request and its reply (µs)\n\n| transport |";
  for (const auto& system : roundTrips) {
    md << ' ' << system.name << " |";
  }
  md << " quorvex ÷ raw blocking | loaded: quorvex ÷ raw blocking | on services ÷ quorvex | on services ÷ raw blocking "
        "| loaded: on services ÷ quorvex | loaded: on services ÷ raw blocking |\n|---|";
  for (std::size_t i = 0; i <= roundTrips.size() + 5; ++i) {
    md << "---:|";
  }
  md << '\n';
  for (const auto& [transport, peerTransport] : transports) {
    md << "| " << transport << " |";
    std::map<std::string, double> micros;
    for (const auto& system : roundTrips) {
      const auto& runs = roundTripSeconds[transport][system.name];
      micros[system.name] = runs.empty() ? 0 : median(runs) / static_cast<double>(roundTripCount) * 1e6;
      md << ' ' << (runs.empty() ? std::string("–") : fixed(micros[system.name], 1)) << " |";
    }
    md << ' ' << ratio(micros["quorvex"], micros["raw blocking"]) << " | "
       << ratio(micros["quorvex, loaded"], micros["raw blocking, loaded"]) << " | "
       << ratio(micros["quorvex on services"], micros["quorvex"]) << " | "
       << ratio(micros["quorvex on services"], micros["raw blocking"]) << " | "
       << ratio(micros["quorvex on services, loaded"], micros["quorvex, loaded"]) << " | "
       << ratio(micros["quorvex on services, loaded"], micros["raw blocking, loaded"]) << " |\n";
  }

  // The same round trips one by one: the median shows what most requests take, the 99th
  // percentile the waits for a core that a mean folds in (many under load).
  md << "\nSingle round trips, median / 99th percentile (µs):\n\n| transport |";
  std::vector<std::string> timedEach;
  for (const auto& system : roundTrips) {
    if (system.run) {
      timedEach.push_back(system.name);
      md << ' ' << system.name << " |";
    }
  }
  md << " median: quorvex ÷ raw blocking | loaded median: quorvex ÷ raw blocking | median: on services ÷ quorvex "
        "| loaded median: on services ÷ quorvex |\n|---|";
  for (std::size_t i = 0; i < timedEach.size() + 4; ++i) {
    md << "---:|";
  }
  md << '\n';
  for (const auto& [transport, peerTransport] : transports) {
    md << "| " << transport << " |";
    std::map<std::string, double> medians;
    for (const std::string& name : timedEach) {
      const auto& each = roundTripEach[transport][name];
      if (each.empty()) {
        md << " – |";
        continue;
      }
      medians[name] = percentile(each, 0.5);
      md << ' ' << fixed(medians[name], 1) << " / " << fixed(percentile(each, 0.99), 1) << " |";
    }
    md << ' ' << ratio(medians["quorvex"], medians["raw blocking"]) << " | "
       << ratio(medians["quorvex, loaded"], medians["raw blocking, loaded"]) << " | "
       << ratio(medians["quorvex on services"], medians["quorvex"]) << " | "
       << ratio(medians["quorvex on services, loaded"], medians["quorvex, loaded"]) << " |\n";
  }
  if (besideTcp) {
    // Means and single medians of the same round trips over TLS ÷ over TCP.
    const auto mean = [&](const std::string& transport, const std::string& system) {
      const auto& runs = roundTripSeconds[transport][system];
      return runs.empty() ? 0.0 : median(runs);
    };
    const auto single = [&](const std::string& transport, const std::string& system) {
      const auto& each = roundTripEach[transport][system];
      return each.empty() ? 0.0 : percentile(each, 0.5);
    };
    md << "\nRound trips over TLS ÷ over TCP (same run), mean / single median: quorvex "
       << ratio(mean("tls", "quorvex"), mean("tcp", "quorvex")) << " / "
       << ratio(single("tls", "quorvex"), single("tcp", "quorvex")) << "; on services "
       << ratio(mean("tls", "quorvex on services"), mean("tcp", "quorvex on services")) << " / "
       << ratio(single("tls", "quorvex on services"), single("tcp", "quorvex on services")) << ".\n";
  }
  for (const std::string& line : missingPeers()) {
    md << "\n" << line << ".\n";
  }

  std::printf("%s", md.str().c_str());
  if (!options.markdown.empty()) {
    std::ofstream(options.markdown) << md.str();
  }
  if (!options.data.empty()) {
    // One file per transport: payload size, then MB/s of each column, for plotting.
    for (const auto& [transport, peerTransport] : transports) {
      std::ofstream data(options.data + "-" + transport + ".dat");
      data << "payload";
      for (const std::string& column : columns) {
        data << " \"" << column << '"';
      }
      data << '\n';
      for (std::size_t size : sizes) {
        data << size;
        for (const std::string& column : columns) {
          data << ' ' << rate(transport, size, column) * static_cast<double>(size) / 1e6;
        }
        data << '\n';
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "--peer") {
      return bench::runPeerCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    return bench::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-compare: %s\n", error.what());
    return 1;
  }
}
