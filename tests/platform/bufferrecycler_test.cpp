// BufferRecycler: which sizes reuse a dropped buffer's storage, the bound on spares, and
// buffers made on one thread and dropped on others, before and after their recycler.
#include "quorvex/detail/memory/bufferrecycler.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

void fill(const ByteBuffer& buffer, std::uint32_t seed) {
  for (std::size_t i = 0; i + 1 < buffer.size(); i += 4096) {
    buffer[i] = static_cast<std::int8_t>(seed + i / 4096);
  }
  buffer[buffer.size() - 1] = static_cast<std::int8_t>(seed * 3);
}

bool holds(const ByteBuffer& buffer, std::uint32_t seed) {
  for (std::size_t i = 0; i + 1 < buffer.size(); i += 4096) {
    if (buffer[i] != static_cast<std::int8_t>(seed + i / 4096)) {
      return false;
    }
  }
  return buffer[buffer.size() - 1] == static_cast<std::int8_t>(seed * 3);
}

struct ReuseCase {
  std::string name;
  std::size_t first;   // the size of the buffer made and dropped
  std::size_t second;  // the size asked for next
  bool kept;           // the first one's storage is kept as the spare
  bool reused;         // and the second gets it
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

class Reuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(Reuse, ADroppedBufferServesTheNextOfAboutItsSize) {
  const ReuseCase& c = GetParam();
  ASSERT_EQ(BufferRecycler::getSpareBytes(), 0U);
  BufferRecycler recycler;
  const std::int8_t* firstBytes = nullptr;
  {
    const ByteBuffer first = recycler.forOverwrite(c.first);
    ASSERT_EQ(first.size(), c.first);
    fill(first, 1);
    firstBytes = first.data();
  }
  if (c.kept) {
    EXPECT_GE(BufferRecycler::getSpareBytes(), c.first);
    EXPECT_LE(BufferRecycler::getSpareBytes(), c.first + 64);
  } else {
    EXPECT_EQ(BufferRecycler::getSpareBytes(), 0U);
  }
  const ByteBuffer second = recycler.forOverwrite(c.second);
  ASSERT_EQ(second.size(), c.second);
  fill(second, 2);
  EXPECT_TRUE(holds(second, 2));
  // Taken, or freed as not fitting: either way the spare is gone while the buffer lives.
  EXPECT_EQ(BufferRecycler::getSpareBytes(), 0U);
  if (c.reused) {
    EXPECT_EQ(second.data(), firstBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Reuse,
                         ::testing::Values(ReuseCase{"SameSize", MiB, MiB, true, true},
                                           ReuseCase{"AQuarterSmaller", MiB, MiB - MiB / 5, true, true},
                                           ReuseCase{"MuchSmallerGetsItsOwn", MiB, 700 * KiB, true, false},
                                           ReuseCase{"LargerGetsItsOwn", MiB, MiB + 1, true, false},
                                           ReuseCase{"SmallestRecycled", 64 * KiB, 64 * KiB, true, true},
                                           ReuseCase{"LargestRecycled", 4 * MiB, 4 * MiB, true, true},
                                           ReuseCase{"BelowTheRangeFromTheHeap", 64 * KiB - 1, 64 * KiB - 1, false,
                                                     false},
                                           ReuseCase{"AboveTheRangeMapped", 4 * MiB + 1, 4 * MiB + 1, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(BufferRecycler, AKeptBufferIsNeverReused) {
  BufferRecycler recycler;
  const ByteBuffer kept = recycler.forOverwrite(MiB);
  fill(kept, 7);
  std::vector<const std::int8_t*> seen;
  for (std::uint32_t round = 0; round < 4; ++round) {
    const ByteBuffer next = recycler.forOverwrite(MiB);
    fill(next, 20 + round);
    EXPECT_NE(next.data(), kept.data());
    seen.push_back(next.data());
  }
  EXPECT_TRUE(holds(kept, 7));
  // The buffers made while `kept` lived took turns in one block, the spare.
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[3], seen[0]);
}

TEST(BufferRecycler, TwoBuffersDroppedTogetherBothServeAgain) {
  // The reader makes the next frame's buffer while the consumer still holds the last two,
  // then the consumer catches up and drops both: the next two reuse both blocks, so a
  // consumer that falls two frames behind now and then costs no fresh memory.
  BufferRecycler recycler;
  std::set<const std::int8_t*> first;
  {
    const ByteBuffer a = recycler.forOverwrite(MiB);
    const ByteBuffer b = recycler.forOverwrite(MiB);
    first = {a.data(), b.data()};
  }
  EXPECT_GE(BufferRecycler::getSpareBytes(), 2 * MiB);
  const ByteBuffer c = recycler.forOverwrite(MiB);
  const ByteBuffer d = recycler.forOverwrite(MiB);
  EXPECT_EQ((std::set<const std::int8_t*>{c.data(), d.data()}), first);
  EXPECT_EQ(BufferRecycler::getSpareBytes(), 0U);
}

TEST(BufferRecycler, DropAndTheRecyclersEndFreeTheSpares) {
  const auto makeTwoAndDropThem = [](BufferRecycler& recycler) {
    const ByteBuffer a = recycler.forOverwrite(MiB);
    const ByteBuffer b = recycler.forOverwrite(MiB);
  };
  {
    BufferRecycler recycler;
    makeTwoAndDropThem(recycler);
    EXPECT_GE(BufferRecycler::getSpareBytes(), 2 * MiB);
    recycler.drop();
    EXPECT_EQ(BufferRecycler::getSpareBytes(), 0U);
    makeTwoAndDropThem(recycler);
    EXPECT_GE(BufferRecycler::getSpareBytes(), 2 * MiB);
  }
  EXPECT_EQ(BufferRecycler::getSpareBytes(), 0U);
}

TEST(BufferRecycler, SparesOverTheProcessStayWithinTheirBound) {
  // Each recycler keeps the 4 MiB block of the buffer it made; together they would hold
  // more than the process keeps, so the last ones' blocks go back to the heap.
  std::vector<std::unique_ptr<BufferRecycler>> recyclers;
  for (int i = 0; i < 20; ++i) {
    recyclers.push_back(std::make_unique<BufferRecycler>());
    (void)recyclers.back()->forOverwrite(BufferRecycler::largestRecycled);
  }
  const std::size_t block = BufferRecycler::largestRecycled + 64;
  EXPECT_EQ(BufferRecycler::getSpareBytes(), BufferRecycler::sparesHeld / block * block);
  recyclers.clear();
  EXPECT_EQ(BufferRecycler::getSpareBytes(), 0U);
}

TEST(BufferRecycler, BuffersDroppedOnOtherThreadsBeforeAndAfterTheRecyclerGoes) {
  // The owner makes buffers and hands them over; the consumer checks each one's bytes
  // (storage reused too early would show) and drops it, some after the recycler is gone.
  std::mutex lock;
  std::condition_variable handed;
  std::deque<std::pair<ByteBuffer, std::uint32_t>> queue;
  bool done = false;
  std::size_t wrong = 0;
  std::thread consumer([&] {
    for (;;) {
      std::pair<ByteBuffer, std::uint32_t> item;
      {
        std::unique_lock guard(lock);
        handed.wait(guard, [&] { return !queue.empty() || done; });
        if (queue.empty()) {
          return;
        }
        item = std::move(queue.front());
        queue.pop_front();
      }
      wrong += holds(item.first, item.second) ? 0U : 1U;
    }
  });
  {
    BufferRecycler recycler;
    for (std::uint32_t i = 0; i < 2000; ++i) {
      ByteBuffer buffer = recycler.forOverwrite(64 * KiB + std::size_t{i % 3} * 4 * KiB);
      fill(buffer, i);
      {
        const std::scoped_lock guard(lock);
        queue.emplace_back(std::move(buffer), i);
      }
      handed.notify_one();
    }
    // Leaves with buffers still queued: they are dropped after the recycler is gone.
  }
  {
    const std::scoped_lock guard(lock);
    done = true;
  }
  handed.notify_one();
  consumer.join();
  EXPECT_EQ(wrong, 0U);
  EXPECT_EQ(BufferRecycler::getSpareBytes(), 0U);
}

}  // namespace
}  // namespace quorvex
