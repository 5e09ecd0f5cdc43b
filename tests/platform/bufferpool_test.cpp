// BufferPool: copies of their own, reuse of dropped blocks, buffers that outlive the pool,
// and buffers made on one thread and dropped on others.
#include "quorvex/detail/memory/bufferpool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

std::vector<std::int8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::int8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::int8_t>((std::size_t{seed} * 131 + i * 7) & 0xFF);
  }
  return bytes;
}

bool holds(const ByteBuffer& buffer, const std::vector<std::int8_t>& bytes) {
  return buffer.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), buffer.begin());
}

TEST(BufferPool, CopiesAreExactAndShareNothing) {
  BufferPool pool;
  // Pooled sizes on both sides of every block size, and sizes the heap serves.
  const std::size_t sizes[] = {0, 1, 7, 40, 41, 63, 64, 65, 100, 127, 500, 1000, 2047, 2048, 2049, 70000};
  std::vector<ByteBuffer> kept;
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto bytes = pattern(size, static_cast<std::uint32_t>(size));
    for (int copy = 0; copy < 70; ++copy) {  // more than one slab's worth of some sizes
      kept.push_back(pool.copyOf(bytes));
      ASSERT_TRUE(holds(kept.back(), bytes));
    }
  }
  // No two live buffers overlap, and none shares storage with another.
  std::vector<std::pair<const std::int8_t*, const std::int8_t*>> ranges;
  for (const ByteBuffer& buffer : kept) {
    if (!buffer.empty()) {
      ranges.emplace_back(buffer.begin(), buffer.end());
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    ASSERT_LE(ranges[i - 1].second, ranges[i].first);
  }
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_FALSE(kept[i].sharesStorageWith(kept[i - 1]));
  }
  EXPECT_EQ(pool.copyOf({}).data(), nullptr);
}

TEST(BufferPool, ReusesTheBlocksOfDroppedBuffers) {
  BufferPool pool;
  const auto bytes = pattern(64, 1);
  std::set<const std::int8_t*> seen;
  // Dropped on this thread and on another: either way the blocks come back.
  for (int round = 0; round < 2000; ++round) {
    std::vector<ByteBuffer> burst;
    for (int i = 0; i < 10; ++i) {
      burst.push_back(pool.copyOf(bytes));
      seen.insert(burst.back().data());
    }
    if (round % 2 == 0) {
      burst.clear();
    } else {
      std::thread([dropped = std::move(burst)]() mutable { dropped.clear(); }).join();
    }
  }
  // 20,000 buffers, 10 alive at a time: a handful of 64-block slabs serve them all.
  EXPECT_LE(seen.size(), 5U * 64);
}

TEST(BufferPool, AfterABurstTheExcessGoesBackAndTheRestIsReused) {
  BufferPool pool;
  const auto bytes = pattern(64, 2);
  std::vector<ByteBuffer> burst;
  std::set<const std::int8_t*> burstBlocks;
  // Far more slabs than one block size keeps, and whole ones (63 blocks each), so that the
  // burst leaves no block taken but unused.
  for (int i = 0; i < 63 * 320; ++i) {
    burst.push_back(pool.copyOf(bytes));
    burstBlocks.insert(burst.back().data());
  }
  std::thread([dropped = std::move(burst)]() mutable { dropped.clear(); }).join();
  // One at a time from here on: the pool frees the excess slabs as it comes across them
  // and serves everything from those it keeps, without making a new one.
  for (int i = 0; i < 20000; ++i) {
    const ByteBuffer buffer = pool.copyOf(bytes);
    ASSERT_TRUE(holds(buffer, bytes));
    ASSERT_EQ(burstBlocks.count(buffer.data()), 1U) << "a new block at round " << i;
  }
}

// What a receiving thread meets when callers keep payloads: some are kept for good (a full
// capped queue nobody drains, a snapshot), the rest go through a consumer on another thread
// and are dropped a little later. The slabs held must follow what is in use, not grow
// with the number of buffers made.
TEST(BufferPool, MemoryFollowsWhatIsInUseWhateverCallersKeep) {
  struct Pattern {
    const char* name;
    std::size_t keptFirst;  // the first this many buffers of the stream are kept for good
    std::size_t keepEvery;  // and then every this many-th one (0: none)
  };
  for (const Pattern& p : {Pattern{"300 kept at the start", 300, 0}, Pattern{"a snapshot of every 5000th", 0, 5000}}) {
    SCOPED_TRACE(p.name);
    BufferPool pool;
    const auto bytes = pattern(64, 3);
    std::vector<ByteBuffer> kept;
    std::mutex lock;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<std::vector<ByteBuffer>> inFlight;  // batches on their way to the consumer
    bool done = false;
    std::thread consumer([&] {
      for (;;) {
        std::unique_lock guard(lock);
        ready.wait(guard, [&] { return done || !inFlight.empty(); });
        if (inFlight.empty()) {
          return;
        }
        std::vector<ByteBuffer> batch = std::move(inFlight.front());
        inFlight.pop_front();
        guard.unlock();
        drained.notify_one();
        batch.clear();  // dropped on the consumer's thread
      }
    });
    constexpr std::size_t total = 1'500'000;
    constexpr std::size_t batchSize = 64;
    std::size_t largestInUse = 0;
    std::vector<ByteBuffer> batch;
    for (std::size_t i = 0; i < total; ++i) {
      ByteBuffer buffer = pool.copyOf(bytes);
      if (i < p.keptFirst || (p.keepEvery != 0 && i % p.keepEvery == 0)) {
        kept.push_back(std::move(buffer));
      } else {
        batch.push_back(std::move(buffer));
      }
      if (batch.size() == batchSize) {
        std::unique_lock guard(lock);
        inFlight.push_back(std::move(batch));
        batch.clear();
        largestInUse = std::max(largestInUse, kept.size() + inFlight.size() * batchSize);
        ready.notify_one();
        // A consumer far behind makes the maker wait, as a budget would.
        drained.wait(guard, [&] { return inFlight.size() <= 64; });
      }
    }
    {
      std::scoped_lock guard(lock);
      done = true;
    }
    ready.notify_one();
    consumer.join();
    // 128-byte blocks in 8 KiB slabs: what was in use at most, a sixteenth more, the 1 MiB
    // kept for reuse, and a few slabs of slack. Without the bound it grows by about 128
    // bytes for each of the 1.5 million buffers made.
    const std::size_t bound = largestInUse * 128 * 17 / 16 + (std::size_t{1} << 20) + std::size_t{16} * 8192;
    EXPECT_LE(pool.getBytesHeld(), bound) << "largest in use: " << largestInUse << " buffers";
  }
}

TEST(BufferPool, BuffersOutliveThePool) {
  const auto bytes = pattern(300, 9);
  std::vector<ByteBuffer> kept;
  {
    BufferPool pool;
    for (int i = 0; i < 1000; ++i) {
      kept.push_back(pool.copyOf(bytes));
      if (i % 3 == 0) {
        kept.pop_back();  // some slabs partly given back before the pool goes
      }
    }
  }
  // The pool is gone; its slabs live on until their last buffer goes, here on another
  // thread. The sanitizer builds report any use after free or leak.
  std::thread([&kept, &bytes] {
    for (const ByteBuffer& buffer : kept) {
      ASSERT_TRUE(holds(buffer, bytes));
    }
    kept.clear();
  }).join();
}

TEST(BufferPool, ManyDroppingThreadsWhileTheOwnerMakesMore) {
  // The owner makes buffers of changing sizes, each filled from its sequence number;
  // three consumers check and drop them. The pool goes while buffers are still queued.
  constexpr std::uint32_t count = 60000;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<std::uint32_t, ByteBuffer>> handed;
  bool done = false;
  std::vector<std::thread> consumers;
  std::atomic<std::uint32_t> checked{0};
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        std::unique_lock guard(lock);
        ready.wait(guard, [&] { return done || !handed.empty(); });
        if (handed.empty()) {
          return;
        }
        auto [sequence, buffer] = std::move(handed.front());
        handed.pop_front();
        guard.unlock();
        EXPECT_TRUE(holds(buffer, pattern(sequence % 2100 + 1, sequence)));
        checked.fetch_add(1);
      }
    });
  }
  {
    BufferPool pool;
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
      ByteBuffer buffer = pool.copyOf(pattern(sequence % 2100 + 1, sequence));
      std::scoped_lock guard(lock);
      handed.emplace_back(sequence, std::move(buffer));
      ready.notify_one();
    }
  }
  {
    std::scoped_lock guard(lock);
    done = true;
  }
  ready.notify_all();
  for (std::thread& consumer : consumers) {
    consumer.join();
  }
  EXPECT_EQ(checked.load(), count);
}

}  // namespace
}  // namespace quorvex
