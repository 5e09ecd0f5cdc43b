// Manager registry: lowest free tags, registration by tag, removal by identity, snapshots.
#include "quorvex/manager.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/receivemode.hpp"
#include "support/sockets.hpp"

namespace quorvex {
namespace {

// Each test gets a fresh fixture, so every case starts with an empty registry. Members are built
// in declaration order and destroyed in reverse, so `pair` must stay above `manager`: the manager
// takes its first end when built and is gone before the pair is.
class ManagerRegistry : public ::testing::Test {
 protected:
  testing::SocketPair pair = Socket::connectedPair();
  Manager manager{pair.first, testing::inReceiveMode()};

  // Keeps the order getQueues returns, so comparing the result with a list checks the registration
  // order as well as which tags are there.
  std::vector<std::uint64_t> registeredTags() {
    std::vector<std::uint64_t> tags;
    for (const auto& queue : manager.getQueues()) {
      tags.push_back(queue->getTag());
    }
    return tags;
  }
};

// `name` becomes the end of the GoogleTest name, so it must be unique in the suite and hold only
// letters, digits and underscores.
struct GenerateCase {
  std::string name;
  // "aN": addQueue of a new queue with tag N; "rN": removeQueue of the registered queue
  // with tag N; "gN": generateQueue, which must return tag N.
  std::string script;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const GenerateCase& c, std::ostream* out) { *out << c.name; }

class GenerateQueue : public ManagerRegistry, public ::testing::WithParamInterface<GenerateCase> {};

TEST_P(GenerateQueue, ReturnsTheLowestFreeTag) {
  std::istringstream steps(GetParam().script);
  for (std::string step; steps >> step;) {
    SCOPED_TRACE(step);
    // Every step needs digits after its letter, since stoull throws on an empty or non-numeric
    // rest.
    const std::uint64_t tag = std::stoull(step.substr(1));
    if (step[0] == 'a') {
      manager.addQueue(std::make_shared<Queue>(tag));
    } else if (step[0] == 'r') {
      // Removal compares the queue object, not the tag, so the step must first look up the
      // registered pointer.
      manager.removeQueue(manager.getQueue(tag));
    } else {
      const auto queue = manager.generateQueue();
      // An ASSERT, because the later steps of a script count on this tag having been taken.
      ASSERT_EQ(queue->getTag(), tag);
      EXPECT_EQ(manager.getQueue(tag), queue);
    }
  }
}

// RemovalAboveTheGap, traced: with 0 and 2 taken, g returns 1; 2 is removed and handed out again;
// then 0 is removed and handed out again; with 0, 1 and 2 all taken, the last g returns 3.
INSTANTIATE_TEST_SUITE_P(Cases, GenerateQueue,
                         ::testing::Values(GenerateCase{"EmptyRegistry", "g0 g1 g2"},
                                           GenerateCase{"RemovedTagIsReused", "g0 g1 r0 g0 g2"},
                                           GenerateCase{"AroundCallerTags", "a0 a1 a3 g2 g4"},
                                           GenerateCase{"CallerTakesTheNextFreeTag", "g0 a1 g2 r1 g1 g3"},
                                           GenerateCase{"RemovalAboveTheGap", "a0 a2 g1 r2 g2 r0 g0 g3"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ManagerRegistry, AGeneratedQueueHasNoLengthCap) {
  const auto queue = manager.generateQueue();
  EXPECT_EQ(queue->getFlags(), QueuePolicy{0});
  // Nobody dequeues here, so a cap would show as a size below 100.
  for (int i = 0; i < 100; ++i) {
    queue->enqueue(QueueItem(ByteBuffer("x")));
  }
  EXPECT_EQ(queue->size(), 100U);
}

TEST_F(ManagerRegistry, AddQueueKeepsTheFirstQueueOfATag) {
  const auto first = std::make_shared<Queue>(5);
  const auto second = std::make_shared<Queue>(5);
  manager.addQueue(first);
  manager.addQueue(second);
  // Adding the registered queue once more must not list it twice.
  manager.addQueue(first);
  EXPECT_EQ(manager.getQueue(5), first);
  EXPECT_EQ(manager.getQueues(), (std::vector<std::shared_ptr<Queue>>{first}));
  EXPECT_TRUE(manager.isValidTag(5));
  EXPECT_FALSE(manager.isValidTag(6));
  EXPECT_EQ(manager.getQueue(6), nullptr);
}

TEST_F(ManagerRegistry, RemoveQueueGoesByIdentityNotTag) {
  const auto registered = std::make_shared<Queue>(5);
  manager.addQueue(registered);
  // A different queue object that shares tag 5 must leave the registered one in place.
  manager.removeQueue(std::make_shared<Queue>(5));
  EXPECT_EQ(manager.getQueue(5), registered);
  manager.removeQueue(std::make_shared<Queue>(6));
  EXPECT_EQ(registeredTags(), (std::vector<std::uint64_t>{5}));

  registered->enqueue(QueueItem(ByteBuffer("kept")));
  manager.removeQueue(registered);
  EXPECT_EQ(manager.getQueue(5), nullptr);
  EXPECT_FALSE(manager.isValidTag(5));
  EXPECT_EQ(registered->dequeue().getData().toString(), "kept");  // still usable
  manager.removeQueue(registered);                                // no longer registered: nothing
  EXPECT_TRUE(manager.getQueues().empty());
}

TEST_F(ManagerRegistry, GetQueuesIsASnapshotInRegistrationOrder) {
  EXPECT_TRUE(manager.getQueues().empty());
  const auto nine = std::make_shared<Queue>(9);
  manager.addQueue(nine);
  manager.addQueue(std::make_shared<Queue>(2));
  (void)manager.generateQueue();
  manager.addQueue(std::make_shared<Queue>(7));
  const auto snapshot = manager.getQueues();
  // The generated queue got tag 0, the lowest free one beside 9 and 2, yet it is listed third
  // because the order follows registration and not the tags.
  EXPECT_EQ(registeredTags(), (std::vector<std::uint64_t>{9, 2, 0, 7}));
  manager.removeQueue(nine);
  manager.addQueue(std::make_shared<Queue>(1));
  EXPECT_EQ(registeredTags(), (std::vector<std::uint64_t>{2, 0, 7, 1}));
  // The earlier snapshot still has its four queues, with the removed one in front: later changes
  // to the registry do not reach it.
  ASSERT_EQ(snapshot.size(), 4U);
  EXPECT_EQ(snapshot[0], nine);
}

}  // namespace
}  // namespace quorvex
