// quorvex-soak: a bounded run of several senders, tags and consumers over TCP on 127.0.0.1,
// with queues added and removed throughout. At the end every message sent to a queue that
// stayed registered must have arrived exactly once and in order, memory must not have
// grown, and no thread may be left.
//
//   quorvex-soak [SECONDS]   (default 60)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/package.hpp"
#include "support/sockets.hpp"
#include "threadcount.hpp"

using namespace quorvex;

namespace {

// Sender threads number their messages from 0 and write them in batches to one end of a TCP pair;
// the Manager on the other end feeds queues, each read by one consumer that checks the numbering.
// A churn thread meanwhile adds and removes queues for separate tags, where gaps are expected but
// a step back is not. An empty message ends each consumer, so totals are summed only after senders
// and consumers have been joined. Memory is sampled early and late, and threads are counted again
// once the inner block has destroyed its objects.
constexpr int senders = 4;
constexpr int tagsPerSender = 2;
constexpr std::uint64_t churnTags = 100;  // tags 100..103 come and go

// Reads the VmRSS line of /proc/self/status: strtoul skips the blanks after the label and stops at
// the unit. Gives 0 when the file or the line is missing.
std::size_t residentKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  std::size_t kib = 0;
  while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::strtoul(line + 6, nullptr, 10);
      break;
    }
  }
  if (status != nullptr) {
    std::fclose(status);
  }
  return kib;
}

struct Tally {
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

// Checks a stream of sequence numbers that must run 0, 1, 2, ... with nothing missing.
void expectNext(Tally& tally, std::uint64_t& next, std::uint64_t got) {
  ++tally.received;
  if (got == next) {
    ++next;
  } else if (got < next) {
    // A number below the expected one leaves next alone. With next at 6, a 3 counts as duplicated,
    // whether it is a repeat or a late arrival.
    ++tally.duplicated;
  } else {
    // A jump counts once however wide it is: got 5 with next 3 adds one lost and one reordered,
    // and checking resumes at 6.
    ++tally.lost;
    ++tally.reordered;
    next = got + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0; the deadline has then passed at once and the senders send
  // only their end markers.
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 60.0;
  const int threadsAtStart = soak::threadCount();
  std::size_t rssWarm = 0;
  std::size_t rssEnd = 0;
  Tally tally;
  std::uint64_t sent = 0;
  std::uint64_t churnReceived = 0;
  std::uint64_t churnOutOfOrder = 0;
  {
    auto [local, peer] = testing::tcpConnectedPair();
    Manager manager(local);
    const int stableTags = senders * tagsPerSender;
    std::vector<std::shared_ptr<Queue>> queues;
    for (int t = 0; t < stableTags; ++t) {
      queues.push_back(std::make_shared<Queue>(static_cast<std::uint64_t>(t), QueuePolicy{0}));
      manager.addQueue(queues.back());
    }
    // Sized before the consumers start, so that each can write its own element by reference
    // without a lock; main reads them after the joins.
    std::vector<Tally> tallies(queues.size());
    std::vector<std::thread> consumers;
    for (std::size_t t = 0; t < queues.size(); ++t) {
      consumers.emplace_back([&, t] {
        std::uint64_t next = 0;
        for (;;) {
          const QueueItem item = queues[t]->dequeue();
          // Must come before the load below, which needs eight bytes.
          if (item.getData().empty()) {
            return;  // the end marker
          }
          expectNext(tallies[t], next, loadLittleEndian<std::uint64_t>(item.getData().data()));
        }
      });
    }
    std::atomic<bool> running{true};
    std::thread churn([&] {
      // Kept across rounds, so a new queue for a tag is also checked against what its predecessors
      // received.
      std::map<std::uint64_t, std::uint64_t> last;
      while (running) {
        for (std::uint64_t tag = churnTags; tag < churnTags + 4; ++tag) {
          const auto queue = std::make_shared<Queue>(tag, QueuePolicy{0});
          manager.addQueue(queue);
          std::this_thread::sleep_for(std::chrono::microseconds(500));
          manager.removeQueue(queue);
          while (auto item = queue->tryDequeue()) {
            const auto sequence = loadLittleEndian<std::uint64_t>(item->getData().data());
            // Numbers may skip but must rise. The count test lets a first 0 pass, which would
            // otherwise be compared with the 0 that last[tag] inserts.
            churnOutOfOrder += last.count(tag) != 0 && sequence <= last[tag];
            last[tag] = sequence;
            ++churnReceived;
          }
        }
      }
    });
    std::vector<std::uint64_t> sentBy(senders, 0);
    std::vector<std::thread> sending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int s = 0; s < senders; ++s) {
      sending.emplace_back([&, s, peerEnd = peer] {
        std::vector<DataMessage> batch;
        for (std::uint64_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
          batch.clear();
          for (int k = 0; k < tagsPerSender; ++k) {
            // Sizes run from 8 to 2007 bytes: i = 100, k = 1 gives 8 + 3701 % 2000 = 1709. The
            // minimum of 8 holds the number and keeps data from looking like an end marker.
            ByteBuffer payload(std::size_t{8} + (i * 37 + static_cast<std::uint64_t>(k)) % 2000);
            storeLittleEndian(payload.data(), i);
            // Each sender owns a run of tags: sender 3 with k = 1 writes tag 7. A single writer
            // per tag is what makes strict order checkable.
            batch.emplace_back(static_cast<std::uint64_t>(s * tagsPerSender + k), payload);
          }
          ByteBuffer churnPayload(std::size_t{16});
          storeLittleEndian(churnPayload.data(), i);
          batch.emplace_back(churnTags + static_cast<std::uint64_t>(s), churnPayload);
          peerEnd->send(encodeForSend(batch));
          // Stored after the send, as a count rather than an index: the last i = 99 leaves 100.
          sentBy[static_cast<std::size_t>(s)] = i + 1;
        }
        for (int k = 0; k < tagsPerSender; ++k) {
          // Follows the sender's last data on the same connection, so the consumer has seen all of
          // that data before it stops.
          peerEnd->send(encodeForSend(DataMessage(static_cast<std::uint64_t>(s * tagsPerSender + k), ByteBuffer())));
        }
      });
    }
    // The warm-up is a quarter of the run, at most 2 s: 4 s gives 1 s, 60 s gives 2 s.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(2.0, seconds / 4)));
    rssWarm = residentKiB();
    for (auto& thread : sending) {
      thread.join();
    }
    for (auto& thread : consumers) {
      thread.join();
    }
    // Churn goes on until the stable queues are drained, so registry changes overlap the whole of
    // their traffic.
    running = false;
    churn.join();
    rssEnd = residentKiB();
    manager.shutdown();
    for (std::size_t t = 0; t < tallies.size(); ++t) {
      // Undoes the tag layout: queue 5 belongs to sender 5 / 2 = 2.
      const std::uint64_t expected = sentBy[t / tagsPerSender];
      sent += expected;
      tally.received += tallies[t].received;
      tally.duplicated += tallies[t].duplicated;
      tally.reordered += tallies[t].reordered;
      // The shortfall covers messages missing at the end of a stream, which no later number would
      // reveal.
      tally.lost += tallies[t].lost + (expected > tallies[t].received ? expected - tallies[t].received : 0);
    }
  }
  const int threadsLeft = soak::threadCount() - threadsAtStart;
  // Allows a tenth plus 8 MiB, in KiB: 20000 after warm-up permits up to 20000 + 2000 + 8192 =
  // 30192.
  const bool memoryGrew = rssEnd > rssWarm + rssWarm / 10 + std::size_t{8} * 1024;
  std::printf(
      "soak: %.0f s over TCP, %d sender, %d consumer, 1 registry-churn and 1 watcher thread; %llu messages to stable "
      "queues, %llu "
      "received, lost %llu, duplicated %llu, reordered %llu; %llu received by queues that came and went (%llu out of "
      "order); resident memory %zu KiB after warm-up, %zu KiB at the end; threads left %d\n",
      seconds, senders, senders * tagsPerSender, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(tally.received), static_cast<unsigned long long>(tally.lost),
      static_cast<unsigned long long>(tally.duplicated), static_cast<unsigned long long>(tally.reordered),
      static_cast<unsigned long long>(churnReceived), static_cast<unsigned long long>(churnOutOfOrder), rssWarm, rssEnd,
      threadsLeft);
  const bool ok = tally.lost == 0 && tally.duplicated == 0 && tally.reordered == 0 && churnOutOfOrder == 0 &&
                  tally.received == sent && !memoryGrew && threadsLeft == 0;
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
