// Microbenchmarks of the pieces: codec, queue hand-over, registry lookups, an idle wait.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "quorvex/detail/memory/bufferpool.hpp"
#include "quorvex/detail/memory/littleendian.hpp"
#include "quorvex/package.hpp"

namespace {

using namespace quorvex;

void encodeForSendBySize(benchmark::State& state) {
  const DataMessage message(1, ByteBuffer(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    benchmark::DoNotOptimize(encodeForSend(message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(state.range(0)));
}
BENCHMARK(encodeForSendBySize)->Arg(16)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1048576);

void decodeBySize(benchmark::State& state) {
  const ByteBuffer bytes = DataMessage(1, ByteBuffer(static_cast<std::size_t>(state.range(0)))).encode();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    benchmark::DoNotOptimize(DataMessage::decode(bytes));
  }
}
BENCHMARK(decodeBySize)->Arg(16)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1048576);

void enqueueDequeueOneThread(benchmark::State& state) {
  Queue queue(1, QueuePolicy{0});
  const ByteBuffer payload(std::size_t{64});
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    queue.enqueue(QueueItem(payload));
    benchmark::DoNotOptimize(queue.dequeue());
  }
}
BENCHMARK(enqueueDequeueOneThread);

// Items per second from a producer thread to a consumer thread.
void enqueueDequeueAcrossThreads(benchmark::State& state) {
  constexpr int batch = 10000;
  Queue queue(1, QueuePolicy{0});
  const ByteBuffer payload(std::size_t{64});
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    std::thread producer([&] {
      for (int i = 0; i < batch; ++i) {
        queue.enqueue(QueueItem(payload));
      }
    });
    for (int i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(queue.dequeue());
    }
    producer.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
}
BENCHMARK(enqueueDequeueAcrossThreads)->UseRealTime();

// 64-byte payload copies made on a producer thread, handed over in runs of 256 and
// dropped on the consumer thread: from the heap (argument 0) or a BufferPool (1).
void payloadCopiesAcrossThreads(benchmark::State& state) {
  constexpr int count = 100000;
  constexpr std::size_t run = 256;
  const std::vector<std::int8_t> bytes(64, 7);
  const bool pooled = state.range(0) != 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    Queue queue(1, QueuePolicy{0});
    std::thread producer([&] {
      BufferPool pool;
      std::vector<QueueItem> items;
      for (int i = 0; i < count; ++i) {
        items.emplace_back(pooled ? pool.copyOf(bytes) : ByteBuffer::copyOf(bytes));
        if (items.size() == run) {
          queue.enqueue(std::span(items));
          items.clear();
        }
      }
      queue.enqueue(std::span(items));
    });
    for (int i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(queue.dequeue());
    }
    producer.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(payloadCopiesAcrossThreads)->Arg(0)->Arg(1)->UseRealTime();

// The floor under every hand-over between threads: one cache line written by one thread
// and then by another, back and forth. Reported per one-way trip. A queue item and its
// payload cost a few such trips each, so where this figure is high (cores far apart, or
// virtual CPUs moved between them) everything that crosses threads is slow with it.
void cacheLineHandOver(benchmark::State& state) {
  constexpr int trips = 20000;
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof(usable), &usable) == 0 && CPU_COUNT(&usable) < 2) {
    state.SkipWithError("needs two cores: both threads spin");
    return;
  }
  alignas(64) std::atomic<int> turn{0};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    turn.store(0);
    std::thread other([&] {
      for (int i = 1; i < trips; i += 2) {
        while (turn.load(std::memory_order_acquire) != i) {
        }
        turn.store(i + 1, std::memory_order_release);
      }
    });
    for (int i = 0; i < trips; i += 2) {
      turn.store(i + 1, std::memory_order_release);
      while (turn.load(std::memory_order_acquire) != i + 2) {
      }
    }
    other.join();
  }
  state.counters["per_trip"] =
      benchmark::Counter(trips, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(cacheLineHandOver)->UseRealTime();

// The other floor: 64-byte records streamed one way through a lock-free ring with one
// producer and one consumer, positions published every 64 records. Lines then cross
// in order and the caches fetch them ahead, so this rate is far above what the trip time
// alone would allow. Argument 0: the consumer only reads each record. Argument 1: it
// copies each into a ByteBuffer of its own and drops it, as a consumer of staged
// payloads copied on its own thread would. Compare payloadCopiesAcrossThreads/1, which is
// how quorvex hands payloads over.
void recordsThroughRing(benchmark::State& state) {
  constexpr std::size_t slots = std::size_t{1} << 14;
  constexpr std::size_t publishEvery = 64;
  constexpr std::uint64_t count = 1000000;
  struct alignas(64) Record {
    std::int8_t bytes[64];  // the sequence number, then filler
  };
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof(usable), &usable) == 0 && CPU_COUNT(&usable) < 2) {
    state.SkipWithError("needs two cores: both threads spin");
    return;
  }
  const bool ownBuffer = state.range(0) != 0;
  std::vector<Record> ring(slots);
  alignas(64) std::atomic<std::uint64_t> written{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    written.store(0);
    read.store(0);
    std::thread producer([&] {
      std::uint64_t freeUpTo = slots;
      for (std::uint64_t i = 0; i < count; ++i) {
        while (i >= freeUpTo) {
          freeUpTo = read.load(std::memory_order_acquire) + slots;
        }
        storeLittleEndian(ring[i % slots].bytes, i);
        if ((i + 1) % publishEvery == 0 || i + 1 == count) {
          written.store(i + 1, std::memory_order_release);
        }
      }
    });
    std::uint64_t available = 0;
    std::uint64_t mismatches = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      while (i >= available) {
        available = written.load(std::memory_order_acquire);
      }
      const Record& record = ring[i % slots];
      if (ownBuffer) {
        const ByteBuffer copy = ByteBuffer::copyOf(record.bytes);
        benchmark::DoNotOptimize(copy.data());
      }
      mismatches += (loadLittleEndian<std::uint64_t>(record.bytes) != i ? 1U : 0U);
      if ((i + 1) % publishEvery == 0) {
        read.store(i + 1, std::memory_order_release);
      }
    }
    producer.join();
    if (mismatches != 0) {
      state.SkipWithError("records arrived out of order");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(recordsThroughRing)->Arg(0)->Arg(1)->UseRealTime();

// A manager on a silent connection, with `queues` registered under tags 0..queues-1.
struct RegisteredManager {
  std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> pair = Socket::connectedPair();
  Manager manager{pair.first};
  explicit RegisteredManager(std::int64_t queues) {
    for (std::int64_t tag = 0; tag < queues; ++tag) {
      manager.addQueue(std::make_shared<Queue>(static_cast<std::uint64_t>(tag)));
    }
  }
};

void routingLookup(benchmark::State& state) {
  RegisteredManager registered(state.range(0));
  std::uint64_t tag = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    benchmark::DoNotOptimize(registered.manager.getQueue(tag));
    tag = (tag + 7919) % static_cast<std::uint64_t>(state.range(0));
  }
}
BENCHMARK(routingLookup)->Arg(1)->Arg(100)->Arg(10000);

void generateQueueWithManyRegistered(benchmark::State& state) {
  RegisteredManager registered(state.range(0));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    const auto queue = registered.manager.generateQueue();
    registered.manager.removeQueue(queue);
  }
}
BENCHMARK(generateQueueWithManyRegistered)->Arg(10000);

// CPU seconds a consumer uses per second of waiting on an empty queue.
void idleConsumerCpu(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop idiom
    Queue queue(1, QueuePolicy{0});
    double cpu = 0;
    std::thread consumer([&] {
      timespec before{};
      timespec after{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
      (void)queue.dequeue();
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
      cpu =
          static_cast<double>(after.tv_sec - before.tv_sec) + static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    queue.enqueue(QueueItem(ByteBuffer("wake")));
    consumer.join();
    state.counters["cpu_per_idle_second"] = cpu;
  }
}
BENCHMARK(idleConsumerCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
