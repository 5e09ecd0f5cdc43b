// Out of memory at the worst moments: a program whose allocations fail on one thread, by
// this test program's own operator new, while the library hands over a connection or
// posts a resume. Nothing is leaked and nothing is left stuck.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "quorvex/package.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace {

// While set, every allocation through operator new on this thread fails.
thread_local bool allocationsFail = false;

void* allocate(std::size_t size) {
  if (allocationsFail) {
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size == 0 ? 1 : size);  // NOLINT(cppcoreguidelines-no-malloc)
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

// Allocations on the calling thread fail for this object's lifetime.
class FailingAllocations {
 public:
  FailingAllocations() noexcept { allocationsFail = true; }
  ~FailingAllocations() { allocationsFail = false; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace

// Replaces the program's operator new and delete; the aligned and nothrow forms of the
// standard library end up in malloc and free as these do.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }               // NOLINT(cppcoreguidelines-no-malloc)
void operator delete[](void* memory) noexcept { std::free(memory); }             // NOLINT(cppcoreguidelines-no-malloc)
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }  // NOLINT(cppcoreguidelines-no-malloc)
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}  // NOLINT(cppcoreguidelines-no-malloc)

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// A connection accepted when no Socket can be made for it is closed, not leaked; so are
// the ends of a pair that cannot be made whole.
TEST(OutOfMemory, NoDescriptorLeaksWhenNoSocketCanBeMadeForIt) {
  const auto listener = listen("tcp://127.0.0.1:0");
  const auto client = connect(listener->getAddress().toString());
  const std::size_t before = openDescriptors();
  bool acceptThrew = false;
  bool pairThrew = false;
  {
    const FailingAllocations failing;
    try {
      (void)listener->accept();
    } catch (const std::bad_alloc&) {
      acceptThrew = true;
    }
    try {
      (void)Socket::connectedPair();
    } catch (const std::bad_alloc&) {
      pairThrew = true;
    }
  }
  EXPECT_TRUE(acceptThrew);
  EXPECT_TRUE(pairThrew);
  EXPECT_EQ(openDescriptors(), before);
}

// A paused connection on a receive service is resumed by the consumer whose dequeue makes
// room: that post allocates nothing, so a consumer out of memory cannot leave it paused.
TEST(OutOfMemory, AResumePostedWithoutMemoryStillResumes) {
  const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 1});
  auto [local, peer] = Socket::connectedPair();
  const auto queue = std::make_shared<Queue>(1, noLengthCap);
  Manager manager(
      local, {.initialQueues = {queue}, .payloadBudget = 1, .budgetPolicy = BudgetPolicy::pause, .service = service});
  testing::sendMessage(*peer, 1, "first");
  testing::sendMessage(*peer, 1, "second");  // does not fit beside the first: paused
  const auto first = queue->dequeueFor(20s);
  ASSERT_TRUE(first);
  // (dequeueFor took it; the release that made room posted already.) Pause again.
  testing::sendMessage(*peer, 1, "third");
  ASSERT_TRUE(testing::eventually([&] { return queue->size() == 1; }));
  std::optional<QueueItem> taken;
  {
    const FailingAllocations failing;
    taken = queue->tryDequeue();  // makes room: posts the resume
  }
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->getData().toString(), "second");
  const auto third = queue->dequeueFor(20s);
  ASSERT_TRUE(third) << "the connection stayed paused";
  EXPECT_EQ(third->getData().toString(), "third");
}

}  // namespace
}  // namespace quorvex
