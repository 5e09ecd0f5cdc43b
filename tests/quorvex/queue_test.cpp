// Queue: the cap rule, FIFO order, exactly-once delivery across threads, and waits that sleep.
#include "quorvex/queue.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/cputime.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Items carry their number as decimal text, and valueOf reads it back. It throws on a payload that
// does not start with a number, such as an empty one.
QueueItem itemOf(std::uint64_t value) { return QueueItem(ByteBuffer(std::to_string(value))); }
std::uint64_t valueOf(const QueueItem& item) { return std::stoull(item.getData().toString()); }

// The policy is a raw byte, so that cases can also set bits other than the one that turns the cap
// on.
struct CapCase {
  std::string name;
  std::uint8_t policy;
  // "e": enqueue the next number; "d": dequeue one; "bN": a batch of N; "cN": setLengthCap(N)
  std::string script;
  std::vector<std::uint64_t> out;  // what the "d" steps and a final drain return, in order
};

void PrintTo(const CapCase& c, std::ostream* out) { *out << c.name; }

class QueueCap : public ::testing::TestWithParam<CapCase> {};

// Runs a script against one queue and compares what comes out. Each enqueued item uses up the next
// number even when the queue drops it, so a gap in the output tells which item was dropped: "e e d
// e" under a cap of 1 gives 0 and 2, because 1 found the queue full.
TEST_P(QueueCap, KeepsAndDropsTheseItems) {
  const CapCase& c = GetParam();
  Queue queue(7, static_cast<QueuePolicy>(c.policy));
  std::vector<std::uint64_t> out;
  std::uint64_t next = 0;
  std::istringstream steps(c.script);
  for (std::string step; steps >> step;) {
    if (step == "e") {
      queue.enqueue(itemOf(next++));
    } else if (step == "d") {
      // This dequeue waits without a deadline, so a script may use "d" only while the queue holds
      // an item; otherwise the test hangs.
      out.push_back(valueOf(queue.dequeue()));
    } else if (step[0] == 'b') {
      std::vector<QueueItem> batch;
      for (std::uint64_t n = std::stoull(step.substr(1)); n > 0; --n) {
        batch.push_back(itemOf(next++));
      }
      queue.enqueue(std::span(batch));
    } else {
      // Stored on any queue; without LENGTH_CAP it has no effect.
      const std::uint64_t cap = std::stoull(step.substr(1));
      EXPECT_NO_THROW(queue.setLengthCap(cap));
      EXPECT_EQ(queue.getLengthCap(), cap);
    }
  }
  // The final drain uses the form that does not wait, so it ends as soon as the queue is empty.
  while (auto item = queue.tryDequeue()) {
    out.push_back(valueOf(*item));
  }
  EXPECT_EQ(out, c.out);
}

// LoweredCapBoundsTheQueueAtOnce, traced: 0 to 3 are queued under cap 5, and 4 is dropped under
// cap 2. Three dequeues return 0, 1 and 2 and leave one item, so 5 fits and 6 is dropped; the
// drain returns 3 and 5. In the capped batch case, 0 leaves room for two of the four, so 3 and 4
// are dropped; after one dequeue, 5 fits and 6 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueCap,
    ::testing::Values(CapCase{"InitialCapOfOneHoldsOneItem", 1, "e e d e", {0, 2}},
                      CapCase{"CapThreeKeepsTheFirstThreeOfFive", 1, "c3 e e e e e", {0, 1, 2}},
                      CapCase{"CapZeroDropsEverything", 1, "c0 e e", {}},
                      CapCase{"PolicyZeroStoresACapWithoutEffect", 0, "c1 e e e c0 e", {0, 1, 2, 3}},
                      CapCase{"OtherBitsWithoutBitZeroStoreACapWithoutEffect", 0xFE, "c1 e e e", {0, 1, 2}},
                      CapCase{"OtherBitsWithBitZeroApplyTheCap", 0x81, "e e", {0}},
                      CapCase{"RaisedCapAcceptsMore", 1, "e e c3 e e e", {0, 2, 3}},
                      // Lowered below the length: drops until dequeues bring the count under the cap.
                      CapCase{"LoweredCapBoundsTheQueueAtOnce", 1, "c5 e e e e c2 e d d d e e", {0, 1, 2, 3, 5}},
                      // A batch is the same as its items enqueued one by one.
                      CapCase{"BatchIntoACappedQueueKeepsWhatFits", 1, "c3 e b4 d b2", {0, 1, 2, 5}},
                      CapCase{"BatchIntoAnUncappedQueueKeepsAll", 0, "b3 e b0 b2", {0, 1, 2, 3, 4, 5}}),
    [](const auto& info) { return info.param.name; });

TEST(Queue, AccessorsAndDefaults) {
  Queue queue(12345);
  EXPECT_EQ(queue.getTag(), 12345U);
  EXPECT_EQ(queue.getFlags(), QueuePolicy::LENGTH_CAP);
  EXPECT_EQ(queue.getLengthCap(), 1U);
  // The largest value must come back unchanged, neither clamped nor wrapped.
  queue.setLengthCap(UINT64_MAX);
  EXPECT_EQ(queue.getLengthCap(), UINT64_MAX);
}

TEST(Queue, ItemsKeepTheirPayloadBuffer) {
  Queue queue(1, QueuePolicy{0});
  const ByteBuffer payload("payload");
  queue.enqueue(QueueItem(payload));
  // Equal data pointers show that the bytes were not copied on the way through the queue.
  EXPECT_EQ(queue.dequeue().getData().data(), payload.data());
}

TEST(Queue, DequeueWaitsForAnItemFromAnotherThread) {
  Queue queue(1, QueuePolicy{0});
  // The flag is atomic because it is read while the consumer still runs. `got` can be a plain
  // integer, since it is read only after the join.
  std::atomic<bool> returned{false};
  std::uint64_t got = 0;
  std::thread consumer([&] {
    got = valueOf(queue.dequeue());
    returned = true;
  });
  // The sleep gives the consumer time to enter its wait. Should the thread start later, the check
  // below still holds, because nothing has been queued yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  queue.enqueue(itemOf(99));
  consumer.join();
  EXPECT_EQ(got, 99U);
}

TEST(Queue, ABatchWakesEveryWaitingConsumerItCanServe) {
  Queue queue(1, QueuePolicy{0});
  std::vector<std::uint64_t> got(3);
  std::vector<std::thread> consumers;
  for (std::size_t c = 0; c < got.size(); ++c) {
    // `c` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element of `got`, which has its full size already, so the writes need no lock.
    consumers.emplace_back([&, c] { got[c] = valueOf(queue.dequeue()); });
  }
  std::this_thread::sleep_for(20ms);  // all three asleep
  std::vector<QueueItem> batch;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    batch.push_back(itemOf(i));
  }
  // One call has to serve all three waits. A consumer left asleep would keep its join below from
  // ever returning.
  queue.enqueue(std::span(batch));
  for (auto& consumer : consumers) {
    consumer.join();
  }
  // Compared as a set, because which consumer gets which item is not fixed.
  EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()), (std::set<std::uint64_t>{1, 2, 3}));
}

TEST(Queue, TwoWaitingConsumersGetOneItemEach) {
  Queue queue(1, QueuePolicy{0});
  std::vector<std::uint64_t> got(2);
  std::thread first([&] { got[0] = valueOf(queue.dequeue()); });
  std::thread second([&] { got[1] = valueOf(queue.dequeue()); });
  std::this_thread::sleep_for(20ms);
  // The second enqueue may come before the consumer woken by the first has run. It must still lead
  // to a wake-up for the other one, or a join below would hang.
  queue.enqueue(itemOf(1));
  queue.enqueue(itemOf(2));
  first.join();
  second.join();
  EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()), (std::set<std::uint64_t>{1, 2}));
}

TEST(Queue, ManyProducersAndConsumersDeliverEveryItemExactlyOnceInOrder) {
  constexpr std::uint64_t producers = 4;
  constexpr std::uint64_t consumers = 4;
  constexpr std::uint64_t perProducer = 5000;
  // The stop value cannot clash with a real item, as those run from 0 to 19999.
  constexpr std::uint64_t stop = UINT64_MAX;
  Queue queue(1, QueuePolicy{0});
  std::vector<std::vector<std::uint64_t>> received(consumers);
  std::vector<std::thread> threads;
  for (std::uint64_t c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      // A consumer leaves after taking one stop value, so exactly one must be queued for each
      // consumer.
      for (std::uint64_t value; (value = valueOf(queue.dequeue())) != stop;) {
        received[c].push_back(value);
      }
    });
  }
  std::vector<std::thread> producing;
  for (std::uint64_t p = 0; p < producers; ++p) {
    producing.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < perProducer; ++i) {
        // The number encodes its producer: item 7 of producer 2 is 10007, and dividing by 5000
        // gives 2 again.
        queue.enqueue(itemOf(p * perProducer + i));
      }
    });
  }
  // The producers must be finished before the stop values go in. FIFO order then puts every stop
  // behind every item, so the last consumer cannot leave while items are still queued.
  for (auto& thread : producing) {
    thread.join();
  }
  for (std::uint64_t c = 0; c < consumers; ++c) {
    queue.enqueue(itemOf(stop));
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::uint64_t> all;
  std::size_t count = 0;
  for (const auto& values : received) {
    // One consumer sees each producer's items in the order they were enqueued.
    std::vector<std::uint64_t> lastOf(producers, 0);
    // `lastOf` starts at 0, which is also the first value of producer 0, so a separate flag marks
    // whether a producer has been seen at all.
    std::vector<bool> seen(producers, false);
    for (std::uint64_t value : values) {
      const std::uint64_t p = value / perProducer;
      EXPECT_TRUE(!seen[p] || value > lastOf[p]) << "out of order: " << value;
      seen[p] = true;
      lastOf[p] = value;
    }
    all.insert(values.begin(), values.end());
    count += values.size();
  }
  // Both totals are needed: one lost item and one returned twice would cancel out in `count`, but
  // the set of distinct values would then be one short.
  EXPECT_EQ(count, producers * perProducer) << "an item was lost or returned twice";
  EXPECT_EQ(all.size(), producers * perProducer);
}

using testing::threadCpuSeconds;

TEST(Queue, AWaitingConsumerUsesAlmostNoCpu) {
  Queue queue(1, QueuePolicy{0});
  double cpu = 0;
  double wall = 0;
  std::thread consumer([&] {
    // Both clocks are read on the consumer's own thread, right around the wait, so the sleeping
    // main thread and the thread's start-up stay out of the measurement.
    const double cpuBefore = threadCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    (void)queue.dequeue();
    cpu = threadCpuSeconds() - cpuBefore;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  });
  std::this_thread::sleep_for(500ms);
  queue.enqueue(itemOf(1));
  consumer.join();
  // Shows that the consumer really waited, with 100 ms to spare for a late thread start. Without
  // it, a dequeue that returned early could go unnoticed. For a wait of 0.5 s, the CPU bound below
  // comes to 25 ms.
  EXPECT_GE(wall, 0.4);
  EXPECT_LT(cpu, 0.05 * wall) << "a polling wait burns its whole core";
}

TEST(Queue, TryDequeueNeverWaits) {
  Queue queue(1, QueuePolicy{0});
  EXPECT_FALSE(queue.tryDequeue().has_value());
  queue.enqueue(itemOf(4));
  queue.enqueue(itemOf(5));
  EXPECT_EQ(valueOf(*queue.tryDequeue()), 4U);
  EXPECT_EQ(valueOf(*queue.tryDequeue()), 5U);
  EXPECT_FALSE(queue.tryDequeue().has_value());
}

TEST(Queue, DequeueForReturnsAnItemThatArrivesDuringTheWait) {
  Queue queue(1, QueuePolicy{0});
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    queue.enqueue(itemOf(8));
  });
  // The long timeout only limits how long a failure takes; the item is due after about 20 ms.
  const auto item = queue.dequeueFor(30s);
  producer.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(valueOf(*item), 8U);
}

// Every length of wait the clock cannot hold must mean "no deadline", never "at once".
TEST(Queue, TimeoutsTooLongForTheClockWaitForTheItem) {
  Queue queue(1, QueuePolicy{0});
  // No stop is ever requested here, so its token only selects the overload that takes one.
  std::stop_source never;
  // Converting hours::max() to nanoseconds would overflow, and so would adding nanoseconds::max()
  // to the present time. A deadline wrapped into the past would return empty before the producer's
  // 20 ms are over, and the has_value check would catch it.
  const std::vector<std::function<std::optional<QueueItem>()>> waits = {
      [&] { return queue.dequeueFor(std::chrono::hours::max()); },
      [&] { return queue.dequeueFor(std::chrono::seconds::max()); },
      [&] { return queue.dequeueFor(std::chrono::nanoseconds::max()); },
      [&] { return queue.dequeueFor(std::chrono::duration<double>(1e300)); },
      [&] { return queue.dequeueFor(std::chrono::hours::max(), never.get_token()); },
      [&] { return queue.dequeueUntil(std::chrono::steady_clock::time_point::max()); },
  };
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    std::thread producer([&] {
      std::this_thread::sleep_for(20ms);
      queue.enqueue(itemOf(i));
    });
    const auto item = waits[i]();
    producer.join();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(valueOf(*item), i);
  }
  // The opposite end: the most negative timeout has already expired and must not wrap into a long
  // wait.
  EXPECT_FALSE(queue.dequeueFor(std::chrono::hours::min()).has_value());
}

// A stop requested on the token ends a wait once the queue is empty, never before.
TEST(Queue, AStopEndsTheWaitOnlyAfterTheQueuedItems) {
  // Lets one test body run over the three waiting forms that take a stop token.
  struct Form {
    std::string name;
    std::function<std::optional<QueueItem>(Queue&, const std::stop_token&)> wait;
  };
  const std::vector<Form> forms = {
      {"dequeue", [](Queue& q, const std::stop_token& t) { return q.dequeue(t); }},
      {"dequeueFor", [](Queue& q, const std::stop_token& t) { return q.dequeueFor(1h, t); }},
      {"dequeueUntil",
       [](Queue& q, const std::stop_token& t) { return q.dequeueUntil(std::chrono::steady_clock::now() + 1h, t); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    Queue queue(1, QueuePolicy{0});
    std::stop_source source;
    std::vector<std::uint64_t> taken;
    std::thread consumer([&] {
      // The loop ends only on an empty result, which here means that a stop was requested and
      // nothing is queued. The 1 h deadlines are far too long to end it.
      while (auto item = form.wait(queue, source.get_token())) {
        taken.push_back(valueOf(*item));
      }
    });
    queue.enqueue(itemOf(1));
    std::this_thread::sleep_for(20ms);  // the consumer is asleep again, or about to be
    queue.enqueue(itemOf(2));
    queue.enqueue(itemOf(3));
    // Items 2 and 3 may still be queued at this point. They have to come out before the consumer
    // sees the stop, whichever thread runs first.
    source.request_stop();
    consumer.join();
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{1, 2, 3}));

    // Already stopped: items still come out, then empty at once.
    queue.enqueue(itemOf(4));
    EXPECT_EQ(valueOf(*form.wait(queue, source.get_token())), 4U);
    EXPECT_FALSE(form.wait(queue, source.get_token()).has_value());
    // The queue itself is not ended: a token that is not stopped waits as before.
    std::stop_source fresh;
    std::thread producer([&] { queue.enqueue(itemOf(5)); });
    // This wait may begin before or after the producer's enqueue; it must return 5 either way,
    // although another token was stopped earlier on the same queue.
    EXPECT_EQ(valueOf(*form.wait(queue, fresh.get_token())), 5U);
    producer.join();
  }
}

// A consumer that gathers runs into one vector, call after call: the vector grows
// geometrically, not by reallocating (and moving everything gathered) on every call.
TEST(Queue, DequeueManyIntoAGrowingVectorReallocatesRarely) {
  Queue queue(1, QueuePolicy{0});
  std::vector<QueueItem> into;
  std::size_t reallocations = 0;
  for (std::uint64_t i = 0; i < 4096; ++i) {
    queue.enqueue(itemOf(i));
    const std::size_t capacity = into.capacity();
    // Taking one item per call is the worst case: room reserved for exactly one more item each
    // time would reallocate on nearly all of the 4096 calls.
    ASSERT_EQ(queue.tryDequeueMany(into, 1), 1U);
    if (into.capacity() != capacity) {
      ++reallocations;
    }
  }
  // Doubling from 1 up to 4096 takes 13 reallocations, so 16 leaves a little slack.
  EXPECT_LE(reallocations, 16U);
  // Growth must also keep what was gathered: item i still sits at index i.
  for (std::uint64_t i = 0; i < into.size(); ++i) {
    ASSERT_EQ(valueOf(into[i]), i);
  }
}

TEST(Queue, DequeueManyTakesWhatIsWaitingUpToItsBoundInOrder) {
  Queue queue(1, QueuePolicy{0});
  std::vector<QueueItem> into;
  EXPECT_EQ(queue.tryDequeueMany(into, 10), 0U);
  for (std::uint64_t i = 0; i < 5; ++i) {
    queue.enqueue(itemOf(i));
  }
  EXPECT_EQ(queue.dequeueMany(into, 0), 0U) << "a bound of 0 takes nothing and does not wait";
  into.push_back(itemOf(99));  // what `into` held stays in front
  // Takes 0, 1 and 2 and appends them after the 99. The next call asks for 10 and gets the two
  // that are left.
  EXPECT_EQ(queue.dequeueMany(into, 3), 3U);
  EXPECT_EQ(queue.tryDequeueMany(into, 10), 2U);
  std::vector<std::uint64_t> values;
  for (const QueueItem& item : into) {
    values.push_back(valueOf(item));
  }
  EXPECT_EQ(values, (std::vector<std::uint64_t>{99, 0, 1, 2, 3, 4}));
  EXPECT_EQ(queue.size(), 0U);

  // Waiting forms: the first item wakes the wait; a deadline or a stop ends it with 0.
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    queue.enqueue(itemOf(7));
  });
  into.clear();
  // The bound is a maximum and not a target: one item is enough to end the wait, even with room
  // for eight.
  EXPECT_EQ(queue.dequeueMany(into, 8), 1U);
  producer.join();
  EXPECT_EQ(valueOf(into.front()), 7U);
  EXPECT_EQ(queue.dequeueManyFor(into, 8, 10ms), 0U);
  EXPECT_EQ(queue.dequeueManyUntil(into, 8, std::chrono::steady_clock::now() + 10ms), 0U);
  std::stop_source source;
  queue.enqueue(itemOf(8));
  source.request_stop();
  // The stop was requested before this call, yet the queued 8 still comes out. Only the next
  // calls, on an empty queue, return 0, and the last does so without sitting out its hour.
  EXPECT_EQ(queue.dequeueMany(into, 8, source.get_token()), 1U) << "queued items come out first";
  EXPECT_EQ(queue.dequeueMany(into, 8, source.get_token()), 0U);
  EXPECT_EQ(queue.dequeueManyFor(into, 8, 1h, source.get_token()), 0U);
}

// Runs taken by several consumers at once: every item exactly once, each producer's in order.
TEST(Queue, RunsTakenByManyConsumersDeliverEveryItemOnce) {
  constexpr int producers = 2;
  constexpr std::uint64_t perProducer = 20000;
  Queue queue(1, QueuePolicy{0});
  std::stop_source done;
  std::vector<std::vector<std::uint64_t>> taken(2);
  std::vector<std::thread> consumers;
  // `taken` has its final size before any thread starts, so the reference each consumer holds
  // stays valid, and no two consumers share a vector.
  for (auto& mine : taken) {
    consumers.emplace_back([&queue, &done, &mine] {
      std::vector<QueueItem> run;
      // A result of 0 means the stop was requested and the queue is empty, so no item is left
      // behind when a consumer leaves.
      while (queue.dequeueMany(run, 64, done.get_token()) != 0) {
        for (const QueueItem& item : run) {
          mine.push_back(valueOf(item));
        }
        // dequeueMany appends to the vector, so without this the next pass would record the same
        // items again.
        run.clear();
      }
    });
  }
  std::vector<std::thread> sending;
  for (int p = 0; p < producers; ++p) {
    sending.emplace_back([&queue, p] {
      for (std::uint64_t i = 0; i < perProducer; ++i) {
        // The factor is larger than the 20000 items of one producer, so the ranges cannot overlap:
        // item 5 of producer 1 is 1000005, and dividing by 1000000 gives 1.
        queue.enqueue(itemOf(static_cast<std::uint64_t>(p) * 1000000 + i));
      }
    });
  }
  for (auto& thread : sending) {
    thread.join();
  }
  // Requested only after the producers are joined. An earlier stop could let both consumers leave
  // at a moment when the queue was empty, with items still to come.
  done.request_stop();
  for (auto& thread : consumers) {
    thread.join();
  }
  std::set<std::uint64_t> all;
  for (const auto& mine : taken) {
    std::vector<std::uint64_t> last(producers, 0);
    std::vector<bool> seen(producers, false);
    for (const std::uint64_t value : mine) {
      const auto p = static_cast<std::size_t>(value / 1000000);
      ASSERT_TRUE(!seen[p] || value > last[p]) << "out of order within one consumer";
      seen[p] = true;
      last[p] = value;
      // `all` spans both consumers, so this also catches an item that was handed to each of them.
      ASSERT_TRUE(all.insert(value).second) << "taken twice: " << value;
    }
  }
  EXPECT_EQ(all.size(), producers * perProducer);
}

TEST(Queue, DequeueForReturnsEmptyAfterTheTimeout) {
  Queue queue(1, QueuePolicy{0});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.dequeueFor(50ms).has_value());
  // `start` is read before the call, so the measured time covers the whole wait and a timeout that
  // fires early shows.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  queue.enqueue(itemOf(3));
  // A timeout of zero still takes an item that is already queued; it only rules out waiting.
  EXPECT_EQ(valueOf(*queue.dequeueFor(0ms)), 3U);
}

}  // namespace
}  // namespace quorvex
