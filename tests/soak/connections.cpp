// quorvex-soak-connections: 1,000 TCP connections on 127.0.0.1 to a server whose managers
// share a 4-thread receive service, with idle and frame timeouts set. Nine in ten stream
// numbered messages for the whole run; one in ten are faulty, over and over: silent,
// stalled inside a frame, trickling one, breaking the frame format, resetting or closing
// mid-frame. At the end every healthy message must have arrived once and in order, every
// fault must have ended its connection with its own ending kind (the silent and stalled
// ones by their timeouts), the heap in use must not have grown, and no thread may be left.
//
//   quorvex-soak-connections [SECONDS]   (default 60)
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/package.hpp"
#include "support/sockets.hpp"
#include "threadcount.hpp"

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t connectionCount = 1000;
constexpr std::size_t faultyCount = connectionCount / 10;
constexpr std::size_t healthyCount = connectionCount - faultyCount;
constexpr std::size_t senderThreads = 8;
constexpr std::size_t queueCount = 8;  // healthy connection i feeds queue i % queueCount
constexpr std::uint32_t lengthLimit = 64 * 1024;
constexpr auto idleTimeout = 2s;
constexpr auto frameTimeout = 1s;

std::size_t heapInUse() { return mallinfo2().uordblks; }

bool sendAll(int fd, const std::vector<std::int8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::int8_t> header(std::uint32_t length) {
  std::vector<std::int8_t> bytes(4);
  storeLittleEndian(bytes.data(), length);
  return bytes;
}

// The faults, and the ending each must bring.
struct Fault {
  const char* name;
  EndingKind ending;
};
constexpr std::array<Fault, 8> faults = {{
    {"silent", EndingKind::idleTimedOut},
    {"header then nothing", EndingKind::frameTimedOut},
    {"trickled frame", EndingKind::frameTimedOut},
    {"empty frame", EndingKind::emptyFrame},
    {"frame too short", EndingKind::frameTooShort},
    {"frame too long", EndingKind::frameTooLong},
    {"reset mid-frame", EndingKind::connectionReset},
    {"closed mid-frame", EndingKind::peerClosed},
}};

// A plain TCP connection to 127.0.0.1:`port`, for faults the Socket class would not commit;
// -1 when refused.
int dialRaw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for the server to end the connection (it hangs up after a timeout or a violation).
bool waitForServerEnd(int fd) {
  const timeval limit{10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One faulty connection, done again and again until `running` ends; counts what it did.
void actFaulty(std::size_t slot, std::uint16_t port, const std::atomic<bool>& running,
               std::array<std::atomic<std::uint64_t>, faults.size()>& done, std::atomic<std::uint64_t>& unended) {
  for (std::size_t round = 0; running; ++round) {
    const std::size_t kind = (slot + round) % faults.size();
    const int fd = dialRaw(port);
    if (fd < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    bool ended = true;
    const std::vector<std::int8_t> frame = testing::handMadeFrame(1, "part of a frame");
    switch (kind) {
      case 0:
        ended = waitForServerEnd(fd);
        break;
      case 1:
        ended = sendAll(fd, header(100)) && waitForServerEnd(fd);
        break;
      case 2: {
        ended = sendAll(fd, header(100));
        // A byte every 300 ms: never idle, never whole in time.
        for (int i = 0; ended && i < 20 && running; ++i) {
          std::this_thread::sleep_for(300ms);
          ended = sendAll(fd, {7});
        }
        ended = waitForServerEnd(fd);
        break;
      }
      case 3:
        ended = sendAll(fd, header(0)) && waitForServerEnd(fd);
        break;
      case 4:
        ended = sendAll(fd, {3, 0, 0, 0, 1, 2, 3}) && waitForServerEnd(fd);
        break;
      case 5:
        ended = sendAll(fd, header(lengthLimit + 1)) && waitForServerEnd(fd);
        break;
      case 6:
        (void)sendAll(fd, {frame.begin(), frame.begin() + 9});
        std::this_thread::sleep_for(10ms);  // read before the reset, as a peer's bytes would be
        testing::resetConnection(fd);       // closes it
        break;
      default:
        (void)sendAll(fd, {frame.begin(), frame.begin() + 9});
        break;
    }
    if (kind != 6) {
      ::close(fd);
    }
    done.at(kind).fetch_add(1);
    unended.fetch_add(ended ? 0 : 1);
    std::this_thread::sleep_for(50ms);  // a fault a slot at a time, at a pace a 2-core machine keeps up with
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 60.0;
  const int threadsAtStart = soak::threadCount();
  std::size_t heapWarm = 0;
  std::size_t heapEnd = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::atomic<std::uint64_t> outOfOrder{0};
  std::uint64_t unended = 0;
  std::array<std::uint64_t, faults.size()> performed{};
  std::array<std::uint64_t, faults.size()> counted{};
  std::uint64_t peerClosedCounted = 0;
  bool allEnded = false;
  {
    const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 4});
    std::vector<std::shared_ptr<Queue>> queues;
    for (std::size_t q = 0; q < queueCount; ++q) {
      queues.push_back(std::make_shared<Queue>(1, QueuePolicy{0}));
    }
    const auto listener = listen("tcp://127.0.0.1:0");
    const std::string address = listener->getAddress().toString();

    // The server: a manager per accepted connection, released once it has ended.
    std::mutex managersLock;
    std::vector<std::unique_ptr<Manager>> managers;
    std::atomic<std::size_t> accepted{0};
    std::thread acceptor([&] {
      while (const auto socket = listener->accept()) {
        const std::size_t index = accepted.fetch_add(1);
        auto manager = std::make_unique<Manager>(socket, ManagerOptions{.frameLengthLimit = lengthLimit,
                                                                        .initialQueues = {queues[index % queueCount]},
                                                                        .service = service,
                                                                        .idleTimeout = idleTimeout,
                                                                        .frameTimeout = frameTimeout});
        std::scoped_lock guard(managersLock);
        managers.push_back(std::move(manager));
      }
    });
    std::atomic<bool> reaping{true};
    std::thread reaper([&] {
      while (reaping) {
        std::vector<std::unique_ptr<Manager>> ended;
        {
          std::scoped_lock guard(managersLock);
          std::erase_if(managers, [&](std::unique_ptr<Manager>& manager) {
            if (manager->isReceiving()) {
              return false;
            }
            ended.push_back(std::move(manager));
            return true;
          });
        }
        ended.clear();  // destroyed outside the lock
        std::this_thread::sleep_for(50ms);
      }
    });

    // The consumers: one per queue, checking each healthy connection's numbering.
    std::vector<std::uint64_t> next(healthyCount, 0);
    std::vector<std::uint64_t> receivedBy(healthyCount, 0);
    std::atomic<bool> consuming{true};
    std::vector<std::thread> consumers;
    for (std::size_t q = 0; q < queueCount; ++q) {
      consumers.emplace_back([&, q] {
        while (consuming || queues[q]->size() != 0) {
          const auto item = queues[q]->dequeueFor(100ms);
          if (!item || item->getData().size() < 16) {
            continue;
          }
          const auto client = loadLittleEndian<std::uint64_t>(item->getData().data());
          const auto sequence = loadLittleEndian<std::uint64_t>(item->getData().data() + 8);
          if (client >= healthyCount) {
            continue;
          }
          outOfOrder += sequence != next[client];  // one consumer per client: no race
          next[client] = sequence + 1;
          ++receivedBy[client];
        }
      });
    }

    // The healthy clients, connected first so that connection i feeds queue i % queueCount.
    std::vector<std::shared_ptr<Socket>> healthy;
    for (std::size_t i = 0; i < healthyCount; ++i) {
      healthy.push_back(connect(address));
      while (accepted.load() <= i) {
        std::this_thread::sleep_for(100us);
      }
    }
    std::atomic<bool> running{true};
    std::vector<std::uint64_t> sentBy(healthyCount, 0);
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < senderThreads; ++t) {
      senders.emplace_back([&, t] {
        std::vector<DataMessage> batch;
        while (running) {
          for (std::size_t i = t; i < healthyCount; i += senderThreads) {
            batch.clear();
            for (int k = 0; k < 10; ++k) {
              ByteBuffer payload(std::size_t{16} + (sentBy[i] * 37) % 500);
              storeLittleEndian(payload.data(), static_cast<std::uint64_t>(i));
              storeLittleEndian(payload.data() + 8, sentBy[i]++);
              batch.emplace_back(1, payload);
            }
            healthy[i]->send(encodeForSend(batch));
          }
          std::this_thread::sleep_for(20ms);
        }
        for (std::size_t i = t; i < healthyCount; i += senderThreads) {
          healthy[i]->close();  // ends as peerClosed, after everything sent was delivered
        }
      });
    }
    std::array<std::atomic<std::uint64_t>, faults.size()> done{};
    std::atomic<std::uint64_t> faultsUnended{0};
    std::vector<std::thread> faulty;
    for (std::size_t slot = 0; slot < faultyCount; ++slot) {
      faulty.emplace_back(actFaulty, slot, listener->getAddress().getPort(), std::cref(running), std::ref(done),
                          std::ref(faultsUnended));
    }

    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(10.0, seconds / 4)));
    heapWarm = heapInUse();
    std::this_thread::sleep_until(began + std::chrono::duration<double>(seconds));
    heapEnd = heapInUse();
    running = false;
    for (auto& thread : senders) {
      thread.join();
    }
    for (auto& thread : faulty) {
      thread.join();
    }
    // Every connection ends by now: the healthy ones closed, the faulty ones done.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (service->getConnectionCount() != 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    allEnded = service->getConnectionCount() == 0;
    consuming = false;
    for (auto& thread : consumers) {
      thread.join();
    }
    listener->close();
    acceptor.join();
    reaping = false;
    reaper.join();
    managers.clear();

    for (std::size_t i = 0; i < healthyCount; ++i) {
      sent += sentBy[i];
      received += receivedBy[i];
    }
    for (std::size_t k = 0; k < faults.size(); ++k) {
      performed.at(k) = done.at(k).load();
    }
    unended = faultsUnended.load();
    // Ending kinds that more than one fault brings are compared in sum below.
    for (std::size_t k = 0; k < faults.size(); ++k) {
      counted.at(k) = service->getEndingCount(faults.at(k).ending);
    }
    peerClosedCounted = service->getEndingCount(EndingKind::peerClosed);
  }
  const int threadsLeft = soak::threadCount() - threadsAtStart;
  const bool heapGrew = heapEnd > heapWarm + heapWarm / 10 + (std::size_t{8} << 20);

  bool faultsOk = unended == 0;
  std::printf("soak-connections: %.0f s, %zu connections on a 4-thread service (%zu streaming, %zu faulty)\n", seconds,
              connectionCount, healthyCount, faultyCount);
  for (std::size_t k = 0; k < faults.size(); ++k) {
    // The expected count of an ending kind: the faults that bring it, plus the healthy
    // connections for peerClosed.
    std::uint64_t expected = 0;
    for (std::size_t j = 0; j < faults.size(); ++j) {
      expected += faults.at(j).ending == faults.at(k).ending ? performed.at(j) : 0;
    }
    expected += faults.at(k).ending == EndingKind::peerClosed ? healthyCount : 0;
    const std::uint64_t got = faults.at(k).ending == EndingKind::peerClosed ? peerClosedCounted : counted.at(k);
    faultsOk = faultsOk && got == expected;
    std::printf("  %-20s %6llu done, ending %s counted %llu of %llu\n", faults.at(k).name,
                static_cast<unsigned long long>(performed.at(k)), toString(faults.at(k).ending),
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected));
  }
  std::printf(
      "  healthy: %llu messages sent, %llu received, %llu out of order; faults not ended by the server %llu; "
      "heap in use %zu KiB after warm-up, %zu KiB at the end; all connections ended %s; threads left %d\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(outOfOrder.load()), static_cast<unsigned long long>(unended), heapWarm >> 10,
      heapEnd >> 10, allEnded ? "yes" : "no", threadsLeft);
  const bool ok = sent == received && outOfOrder == 0 && faultsOk && allEnded && !heapGrew && threadsLeft == 0;
  std::printf("soak-connections: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
