// Hostile and slow peers, measured: what each costs a process that serves it, in memory and
// CPU. Each case runs in a child process of its own, so that one case's heap does not blur
// the next one's figures.
//
//   quorvex-hostile [--markdown FILE]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "support/cputime.hpp"
#if QUORVEX_TEST_TLS
#include "support/tlssockets.hpp"
#endif

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

using testing::receivingCpuSeconds;
using testing::threadCpuSeconds;

// Reads /proc/self/status word by word until the `VmRSS:` key. The kernel gives that figure in kB,
// hence the factor 1024: 2048 there returns 2097152. Without such a line, or without the file, the
// result is 0.
std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kibibytes = 0;
      status >> kibibytes;
      return kibibytes * 1024;
    }
    // Drops the rest of the line, up to 4096 characters, so that the next word read is a key again
    // and not a value.
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// User plus system time of the whole process. In these cases both ends of a connection live in one
// process, so a difference of two readings charges the sending side as well as the serving side.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One decimal, in units of 1048576 bytes: 1572864 gives "1.5 MiB".
std::string mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

// One case: runs, and says what was sent, what it cost and how it ended.
struct Result {
  std::string sent;
  // A case may leave `memory` or `cpu` empty, and measured() then fills in its own figure; text
  // set by the case is kept.
  std::string memory;
  std::string cpu;
  std::string outcome;
};

// The name is the row's first column. `run` is called in the child that runIsolated() forks, so
// nothing it changes in memory reaches the parent or a later case.
struct Case {
  std::string name;
  std::function<Result()> run;
};

// Measures resident growth and process CPU around `body`, which returns the rest.
template <class Body>
Result measured(Body body) {
  const std::size_t before = residentBytes();
  const double cpuBefore = processCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  Result result = body();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const double cpu = processCpuSeconds() - cpuBefore;
  // By now `body` has returned and its sockets, queues and managers are destroyed, so this shows
  // only what stays resident afterwards. A case that wants the cost while they are alive must read
  // it inside `body` and set `memory` itself.
  const std::size_t after = residentBytes();
  if (result.memory.empty()) {
    // The sizes are unsigned, so a process that shrank would wrap round to a huge number; it is
    // reported as 0.0 MiB instead.
    result.memory = mebibytes(after > before ? static_cast<double>(after - before) : 0.0);
  }
  if (result.cpu.empty()) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f s over %.2f s (process)", cpu, wall);
    result.cpu = text;
  }
  return result;
}

// Encodes `count` equal messages for one tag into a single buffer, so that one send can carry a
// whole batch.
ByteBuffer framesOf(std::uint64_t tag, std::size_t payload, std::size_t count) {
  std::vector<DataMessage> messages(count, DataMessage(tag, ByteBuffer(std::string(payload, 'f'))));
  return encodeForSend(messages);
}

constexpr std::size_t floodBytes = std::size_t{256} << 20;
// A sixteenth of the flood, so an undrained queue comes up against it long before the flood is
// over.
constexpr std::size_t budget = std::size_t{16} << 20;

// 256 MiB of 1 KiB frames into a queue nobody drains.
Result flood(std::size_t payloadBudget, BudgetPolicy policy) {
  return measured([&] {
    const std::size_t before = residentBytes();
    auto [local, peer] = Socket::connectedPair();
    const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
    Manager manager(local, {.initialQueues = {queue}, .payloadBudget = payloadBudget, .budgetPolicy = policy});
    // One frame per send: a unix socket takes a small frame whole or not at all, so a timed
    // send that gives up leaves no half frame behind.
    const ByteBuffer chunk = framesOf(1, 1012, 1);
    std::size_t sent = 0;
    bool blocked = false;
    // A chunk is 4 bytes of length, 8 of tag and 1012 of payload, 1024 in all, so a flood that is
    // not blocked takes 262,144 sends.
    while (sent < floodBytes) {
      if (!peer->sendFor(std::span<const std::int8_t>(chunk.span()), 1s)) {
        blocked = true;  // the manager stopped reading: the peer can send no more
        break;
      }
      sent += chunk.size();
    }
    (void)manager.waitForEndingFor(200ms);
    // The wait before this gives the manager up to 200 ms to take in what is still in the socket.
    // Counters, queue size and memory are then read before shutdown, while the queue still holds
    // its payloads.
    const ManagerCounters counters = manager.getCounters();
    Result result;
    result.sent = mebibytes(static_cast<double>(sent)) + " in 1 KiB frames" + (blocked ? ", then blocked" : "");
    result.memory = mebibytes(static_cast<double>(residentBytes() - before)) + " while queued";
    result.outcome = std::to_string(queue->size()) + " queued, " + std::to_string(counters.droppedByBudget) +
                     " dropped by the budget" + (blocked ? "; the peer's send blocked for 1 s" : "");
    manager.shutdown();
    return result;
  });
}

// One empty frame every 60 µs for two seconds; the consumer's own CPU time.
Result trickle() {
  return measured([] {
    auto [local, peer] = Socket::connectedPair();
    const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
    Manager manager(local, {.initialQueues = {queue}});
    // Integer division: 33,333 frames, which at 60 µs apart span just under two seconds.
    constexpr int frames = 2000000 / 60;
    // The init-capture copies the shared pointer, so the thread shares ownership of the peer
    // socket.
    std::thread sender([&, peerEnd = peer] {
      const ByteBuffer frame = encodeForSend(DataMessage(1, ByteBuffer()));
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < frames; ++i) {
        // The schedule is absolute. A sleep that ends 200 µs late does not shift the later frames;
        // the overdue ones go out without sleeping until the sender has caught up.
        next += 60us;
        std::this_thread::sleep_until(next);
        peerEnd->send(frame);
      }
    });
    // A consumer woken by the socket reads the frame itself, so the receiving thread's
    // share is shown beside the consumer's.
    const double before = threadCpuSeconds();
    const double receivingBefore = receivingCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    int taken = 0;
    // The 5 s limit turns a lost frame into a lower delivered count instead of a wait without end.
    while (taken < frames && queue->dequeueFor(5s)) {
      ++taken;
    }
    // Both CPU readings and the wall time are taken before the join and the shutdown, so that
    // neither adds to the shares. A share is CPU time over wall time: 0.1 s in 2 s prints as 5.0
    // %.
    const double cpu = threadCpuSeconds() - before;
    const double receiving = receivingCpuSeconds() - receivingBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    sender.join();
    manager.shutdown();
    Result result;
    result.sent = std::to_string(frames) + " empty frames, one every 60 µs";
    char text[96];
    std::snprintf(text, sizeof(text), "consumer %.1f %%, receiving thread %.1f %% of a core", 100.0 * cpu / wall,
                  100.0 * receiving / wall);
    result.cpu = text;
    result.outcome = std::to_string(taken) + " delivered";
    return result;
  });
}

// Many connections each start a frame and never finish it.
Result heldOpen(int connections, const std::vector<std::int8_t>& start, const std::string& what) {
  return measured([&] {
    std::vector<std::shared_ptr<Socket>> peers;
    // Declared after `peers`, so the managers are destroyed first, while the far ends are still
    // open.
    std::vector<std::unique_ptr<Manager>> managers;
    const std::size_t before = residentBytes();
    for (int i = 0; i < connections; ++i) {
      auto [local, peer] = Socket::connectedPair();
      managers.push_back(std::make_unique<Manager>(local));
      peer->send(std::span<const std::int8_t>(start));
      peers.push_back(peer);
    }
    // Only the second of holding is timed. Opening the connections and starting the managers is
    // over by then and would otherwise hide how little or how much the waiting itself costs.
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    const double idleCpu = processCpuSeconds() - cpuBefore;
    // Read while every connection is still held; the growth is then divided by their number.
    const std::size_t after = residentBytes();
    int receiving = 0;
    for (const auto& manager : managers) {
      receiving += manager->isReceiving() ? 1 : 0;
    }
    Result result;
    result.sent = std::to_string(connections) + " connections, each " + what;
    result.memory = mebibytes(static_cast<double>(after - before) / connections) + " per connection";
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f s in 1 s held", idleCpu);
    result.cpu = text;
    result.outcome = std::to_string(receiving) + " still waiting for the rest (a thread and 64 KiB staging each)";
    return result;
  });
}

// Builds the start of a frame: a 4-byte little-endian length, then `extra` filler bytes. The
// length covers the 8-byte tag and the payload but not itself. For a 1,000-byte payload it is
// 1008, or 0x3F0, stored as F0 03 00 00.
std::vector<std::int8_t> header(std::uint32_t length, std::size_t extra) {
  std::vector<std::int8_t> bytes(4 + extra, 'p');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::int8_t>((length >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// Two million frames, each to a tag nobody registered.
Result manyTags() {
  return measured([] {
    auto [local, peer] = Socket::connectedPair();
    Manager manager(local);
    constexpr std::size_t frames = 2000000;
    constexpr std::size_t perChunk = 1000;
    std::vector<DataMessage> messages;
    // Fills the vector once so that the sending loop can assign by index; each of these entries is
    // replaced before the first send.
    for (std::size_t i = 0; i < perChunk; ++i) {
      messages.emplace_back(0, ByteBuffer("x"));
    }
    for (std::size_t sent = 0; sent < frames; sent += perChunk) {
      for (std::size_t i = 0; i < perChunk; ++i) {
        // Gives tags 1,000,000 to 2,999,999, each used once. No queue is added to this manager, so
        // none of them can match.
        messages[i] = DataMessage(sent + i + 1000000, ByteBuffer("x"));
      }
      peer->send(encodeForSend(messages));
    }
    // A send can return before the manager has read the bytes, so the drop count is read only once
    // all frames are counted as received.
    while (manager.getCounters().framesReceived < frames) {
      std::this_thread::sleep_for(1ms);
    }
    Result result;
    result.sent = "2,000,000 frames, each to a different unregistered tag";
    result.outcome = std::to_string(manager.getCounters().droppedUnknownTag) + " dropped and counted";
    manager.shutdown();
    return result;
  });
}

// 300 payloads kept in a full capped queue while small frames stream to a drained queue.
Result heldPayloads() {
  return measured([] {
    auto [local, peer] = Socket::connectedPair();
    const auto kept = std::make_shared<Queue>(1, QueuePolicy::LENGTH_CAP);
    kept->setLengthCap(300);
    const auto drained = std::make_shared<Queue>(2, QueuePolicy{0});
    Manager manager(local, {.initialQueues = {kept, drained}});
    constexpr std::size_t chunks = 4000;
    std::thread consumer([&] {
      // Ends when dequeue() comes back empty because the manager's stop token was triggered. That
      // is why shutdown() must come before the join.
      while (drained->dequeue(manager.getStopToken())) {
      }
    });
    std::vector<DataMessage> messages;
    for (int i = 0; i < 1000; ++i) {
      // Every fourth message has tag 1: 250 per chunk, or 1,000,000 over the 4,000 chunks, against
      // 3,000,000 for the drained queue.
      messages.emplace_back(i % 4 == 0 ? 1 : 2, ByteBuffer(std::string(48, 'h')));
    }
    const ByteBuffer chunk = encodeForSend(messages);
    for (std::size_t i = 0; i < chunks; ++i) {
      peer->send(chunk);
    }
    while (manager.getCounters().framesReceived < chunks * 1000) {
      std::this_thread::sleep_for(1ms);
    }
    manager.shutdown();
    consumer.join();
    Result result;
    result.sent = "4,000,000 frames of 48 bytes, a quarter to a queue kept full at 300";
    result.outcome =
        std::to_string(kept->size()) + " kept, " + std::to_string(kept->getCounters().dropped) + " dropped by its cap";
    return result;
  });
}

// 4,000,000 small frames taken by a consumer that keeps one payload in 1,000 for good:
// copied, each kept payload holds its own block; sliced, its whole receive chunk.
Result keptOneInAThousand(bool sliced) {
  return measured([sliced] {
    const std::size_t before = residentBytes();
    auto [local, peer] = Socket::connectedPair();
    const auto queue = std::make_shared<Queue>(1, QueuePolicy{0});
    Manager manager(local, {.initialQueues = {queue}, .sliceReceivedPayloads = sliced});
    constexpr std::size_t chunks = 4000;
    // Only the consumer thread touches this until it is joined, and only this thread afterwards,
    // so it needs no lock.
    std::vector<ByteBuffer> kept;
    std::thread consumer([&] {
      // `i` counts the payloads taken, so items 0, 1000, 2000 and so on are kept: 4,000 out of
      // 4,000,000.
      for (std::size_t i = 0; auto item = queue->dequeue(manager.getStopToken()); ++i) {
        if (i % 1000 == 0) {
          kept.push_back(item->getData());
        }
      }
    });
    const ByteBuffer chunk = framesOf(1, 48, 1000);
    for (std::size_t i = 0; i < chunks; ++i) {
      peer->send(chunk);
    }
    // Waits for an empty queue as well as for the last frame, so that shutdown does not stop the
    // consumer with items left to take.
    while (manager.getCounters().framesReceived < chunks * 1000 || queue->size() != 0) {
      std::this_thread::sleep_for(1ms);
    }
    manager.shutdown();
    consumer.join();
    Result result;
    result.sent = "4,000,000 frames of 48 bytes; the consumer keeps one payload in 1,000";
    std::size_t buffers = 0;  // kept payloads share a buffer only with their neighbours
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // Payloads are kept in the order they were taken, so comparing neighbours is enough: storage
      // A A B B C counts as 3 buffers.
      if (i == 0 || !kept[i].sharesStorageWith(kept[i - 1])) {
        ++buffers;
      }
    }
    // Read after the manager has shut down but while `kept` is alive, so the payloads still pin
    // their buffers.
    result.memory = mebibytes(static_cast<double>(residentBytes() - before)) + " while kept";
    result.outcome = std::to_string(kept.size()) + " kept, in " + std::to_string(buffers) + " buffers";
    return result;
  });
}

#if QUORVEX_TEST_TLS
// Many connections to a TLS listener, each the first bytes of a ClientHello and then
// nothing: what the listener holds for them while they wait for its handshake timeout.
Result helloesHeldOpen(int connections) {
  return measured([&] {
    TlsOptions tls = testing::serverTls(testing::testPki().server);
    // Longer than the one second of holding measured below, and shorter than the 3.5 s slept in
    // total, so the last connection also reaches its timeout before the counter is read.
    tls.handshakeTimeout = 3s;
    const auto listener = listen("tls+tcp://127.0.0.1:0", {.tls = tls});
    // The peers connect over plain TCP to the port the system chose for the TLS listener, so that
    // no client-side handshake runs and they send just the bytes given here.
    const std::string plain = "tcp://127.0.0.1:" + std::to_string(listener->getAddress().getPort());
    const std::vector<std::int8_t> partialHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01};
    std::vector<std::shared_ptr<Socket>> peers;
    const std::size_t before = residentBytes();
    for (int i = 0; i < connections; ++i) {
      peers.push_back(connect(plain));
      peers.back()->send(std::span<const std::int8_t>(partialHello));
    }
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    const double idleCpu = processCpuSeconds() - cpuBefore;
    // Taken before the second sleep, while the listener still holds the unfinished handshakes. The
    // peers live in this process too, so the figure covers both ends.
    const std::size_t after = residentBytes();
    std::this_thread::sleep_for(2500ms);  // past the handshake timeout
    Result result;
    result.sent = std::to_string(connections) + " connections to a TLS port, each 8 bytes of a ClientHello";
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f KiB per connection (both ends)",
                  static_cast<double>(after > before ? after - before : 0) / 1024.0 / connections);
    // The assignment copies the characters, which leaves the buffer free for the CPU figure.
    result.memory = text;
    std::snprintf(text, sizeof(text), "%.3f s in 1 s held", idleCpu);
    result.cpu = text;
    result.outcome = std::to_string(listener->getCounters().handshakesTimedOut) +
                     " dropped at the 3 s handshake timeout and counted, on one listener thread";
    return result;
  });
}
#endif

// Runs `c` in a child process and returns its table row.
std::string runIsolated(const Case& c) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    return "| " + c.name + " | pipe failed | | | |";
  }
  const pid_t child = ::fork();
  // The child sends its row through the pipe and leaves with _exit, so it never returns into
  // main's loop and does not flush output buffers inherited from the parent.
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string row;
    // An exception becomes a "failed" row. A child killed by a signal writes nothing, and the
    // parent reports the empty row as "crashed".
    try {
      const Result r = c.run();
      row = "| " + c.name + " | " + r.sent + " | " + r.memory + " | " + r.cpu + " | " + r.outcome + " |";
    } catch (const std::exception& error) {
      row = "| " + c.name + " | failed: " + error.what() + " | | | |";
    }
    (void)!::write(pipeEnds[1], row.data(), row.size());
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string row;
  char buffer[4096];
  ssize_t count = 0;
  // Reads until end of file, which comes only when no write end is open; the parent therefore
  // closes its own first. Reading before waitpid() also keeps a row larger than the pipe's
  // capacity from blocking the child for good.
  while ((count = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0) {
    row.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipeEnds[0]);
  // waitpid() needs somewhere to put the status, but it is not examined: the row's text alone
  // tells how the case ended.
  int status = 0;
  ::waitpid(child, &status, 0);
  return row.empty() ? "| " + c.name + " | crashed | | | |" : row;
}

}  // namespace

int main(int argc, char** argv) {
  std::string markdown;
  // Stops one short of the end so that `argv[i + 1]` exists. A trailing --markdown without a file
  // is ignored, and of several the last one counts.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--markdown") {
      markdown = argv[i + 1];
    }
  }
  // Building the list runs nothing; each entry only binds its arguments. The order here is the
  // order of the rows.
  const std::vector<Case> cases = {
    {"flood, no budget", [] { return flood(noPayloadBudget, BudgetPolicy::drop); }},
    {"flood, 16 MiB budget, drop", [] { return flood(budget, BudgetPolicy::drop); }},
    {"flood, 16 MiB budget, pause", [] { return flood(budget, BudgetPolicy::pause); }},
    {"trickle", trickle},
    {"partial frames held open",
     [] { return heldOpen(200, header(8 + 1000, 100), "a header announcing 1,000 bytes and 100 of them"); }},
    {"huge headers", [] { return heldOpen(200, header(0xFFFFFFFF, 1000), "a header announcing 4 GiB and 1 KB"); }},
    {"many tags", manyTags},
    {"held payloads", heldPayloads},
    {"kept payloads, copied", [] { return keptOneInAThousand(false); }},
    {"kept payloads, sliced", [] { return keptOneInAThousand(true); }},
#if QUORVEX_TEST_TLS
    {"partial TLS hellos held open", [] { return helloesHeldOpen(200); }},
#endif
  };
  std::string table = "| case | what the peer sent | memory | CPU | result |\n|---|---|---|---|---|\n";
  for (const Case& c : cases) {
    const std::string row = runIsolated(c);
    std::printf("%s\n", row.c_str());
    // Shows each row as soon as its case ends, even when the output goes to a file or a pipe.
    std::fflush(stdout);
    table += row + "\n";
  }
  if (!markdown.empty()) {
    // The temporary stream replaces an existing file and closes it at the end of the statement.
    std::ofstream(markdown) << table;
  }
  // The exit status is 0 even when a case failed or crashed; that shows only in its row.
  return 0;
}
