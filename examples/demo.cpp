// A tour of quorvex in one process: a manager on one end of a socket pair, a peer on the
// other sending from several threads, and what each queue received.
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"

using namespace quorvex;

namespace {

// Three threads sending 4 messages each make 12 per tag, the total each queue is compared with in
// the report.
constexpr int senderThreads = 3;
constexpr int messagesPerTag = 4;  // per sender thread
// Must differ from 10, 20, the generated tag and doneTag, or these messages would land in a queue
// instead of being dropped.
constexpr std::uint64_t unregisteredTag = 99;
constexpr std::uint64_t doneTag = 1000;

void send(Socket& socket, std::uint64_t tag, const std::string& text) {
  socket.send(encodeForSend(DataMessage(tag, ByteBuffer(text))));
}

// Takes items until tryDequeue comes back empty. It does not wait for more, so main calls it only
// after the done message has arrived.
std::vector<std::string> drain(Queue& queue) {
  std::vector<std::string> items;
  while (auto item = queue.tryDequeue()) {
    items.push_back(item->getData().toString());
  }
  return items;
}

// Turns either outcome of shutdown into text, so main prints both cases the same way. The ending
// is optional and is tested before it is read.
std::string describeShutdown(Manager& manager) {
  try {
    manager.shutdown();
    return "returned normally";
  } catch (const QuorvexException& error) {
    std::string text = std::string("threw QuorvexException: \"") + error.what() + "\"";
    if (error.getEnding()) {
      text += ", ending " + error.getEnding()->describe();
    }
    return text;
  } catch (const std::exception& error) {
    return std::string("threw ") + error.what();
  }
}

}  // namespace

int main() {
  std::printf("quorvex demo: several conversations over one connection\n\n");
  auto [local, peer] = Socket::connectedPair();
  Manager manager(local);
  std::printf("A Manager receives on one end of a socket pair; the other end is the peer.\n\n");

  struct Registered {
    std::shared_ptr<Queue> queue;
    std::string role;
  };
  std::vector<Registered> registered;
  registered.push_back({std::make_shared<Queue>(10, noLengthCap), "chosen tag, no cap"});
  registered.push_back({std::make_shared<Queue>(20, QueuePolicy::LENGTH_CAP), "chosen tag, capped at 2 items"});
  // The cap is set before addQueue, so no message can reach this queue under a different one.
  registered.back().queue->setLengthCap(2);
  for (const auto& entry : registered) {
    manager.addQueue(entry.queue);
  }
  // Added after the loop because generateQueue hands back a queue that is already registered;
  // inside the loop it would be passed to addQueue a second time.
  registered.push_back({manager.generateQueue(), "generated: the lowest tag not in use"});
  // Kept out of `registered`, so it is neither listed in the report nor sent to by the threads.
  const auto done = std::make_shared<Queue>(doneTag, noLengthCap);
  manager.addQueue(done);

  std::printf("Queues registered:\n");
  for (const auto& entry : registered) {
    std::printf("  tag %-4llu %s\n", static_cast<unsigned long long>(entry.queue->getTag()), entry.role.c_str());
  }

  // The threads read this vector by reference without a lock: it is complete before the first one
  // starts and is not changed afterwards.
  std::vector<std::uint64_t> tags;
  for (const auto& entry : registered) {
    tags.push_back(entry.queue->getTag());
  }
  tags.push_back(unregisteredTag);
  std::printf("\nThe peer sends from %d threads, %d messages to each of the tags", senderThreads, messagesPerTag);
  for (std::uint64_t tag : tags) {
    std::printf(" %llu", static_cast<unsigned long long>(tag));
  }
  std::printf(" (tag %llu has no queue).\n\n", static_cast<unsigned long long>(unregisteredTag));

  std::vector<std::thread> senders;
  for (int s = 0; s < senderThreads; ++s) {
    // s is copied because the loop changes it while the threads run; peerEnd gives each thread its
    // own copy of the handle.
    senders.emplace_back([&, s, peerEnd = peer] {
      for (int i = 0; i < messagesPerTag; ++i) {
        for (std::uint64_t tag : tags) {
          send(*peerEnd, tag, "sender" + std::to_string(s) + "#" + std::to_string(i));
        }
      }
    });
  }
  // Every sender must finish before the done message goes out, or it could overtake theirs and the
  // queues would be drained too early.
  for (auto& sender : senders) {
    sender.join();
  }
  // Frames are routed in the order they arrive, so once this one is in, all are.
  send(*peer, doneTag, "done");
  (void)done->dequeue();

  const int sentPerTag = senderThreads * messagesPerTag;
  std::printf("What arrived:\n");
  for (const auto& entry : registered) {
    const std::vector<std::string> items = drain(*entry.queue);
    std::printf("  tag %-4llu %2zu of %d:", static_cast<unsigned long long>(entry.queue->getTag()), items.size(),
                sentPerTag);
    for (const std::string& item : items) {
      std::printf(" %s", item.c_str());
    }
    // For the capped queue, 2 items out of 12 leave 10 to report as dropped.
    if (static_cast<int>(items.size()) < sentPerTag) {
      std::printf("\n            (the other %zu arrived while the queue was full and were dropped)",
                  static_cast<std::size_t>(sentPerTag) - items.size());
    }
    std::printf("\n");
  }
  std::printf("  tag %-4llu %2d sent, no queue registered: dropped by the manager\n",
              static_cast<unsigned long long>(unregisteredTag), sentPerTag);
  std::printf("Each sender's messages to one tag arrive in the order it sent them.\n\n");

  std::printf("Shutdown while the peer is still connected: %s\n", describeShutdown(manager).c_str());

  // A fresh pair, since the first manager is already shut down.
  auto [otherLocal, otherPeer] = Socket::connectedPair();
  Manager other(otherLocal);
  otherPeer->close();
  (void)other.waitForEnding();  // returns once the manager has seen the peer go
  std::printf("Shutdown after the peer hung up:         %s\n", describeShutdown(other).c_str());
  return 0;
}
