// Thread: runs its operation, keeps the very exception that ended it, joins in its destructor.
#include "quorvex/detail/system/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quorvex {
namespace {

// A class deriving from Thread would be joined by the base destructor after its own
// members were gone, while its operation may still use them: that cannot be written.
static_assert(std::is_final_v<Thread>, "hold a Thread as the last member instead of deriving from it");

TEST(Thread, RunsTheOperationOnAnotherThread) {
  std::thread::id ranOn;
  Thread thread([&] { ranOn = std::this_thread::get_id(); });
  thread.start();
  EXPECT_EQ(thread.join(), nullptr);
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(Thread, JoinRethrowsTheSameExceptionObject) {
  std::exception_ptr thrown;
  Thread thread([&] {
    thrown = std::make_exception_ptr(std::runtime_error("boom"));
    std::rethrow_exception(thrown);
  });
  thread.start();
  EXPECT_EQ(thread.join(false), thrown);  // exception_ptr equality is object identity
  try {
    thread.join();
    FAIL() << "join returned normally";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::current_exception(), thrown);
    EXPECT_STREQ(error.what(), "boom");
  }
}

TEST(Thread, JoinWithoutRethrowReturnsTheErrorOfAnyType) {
  Thread thread([] { throw 42; });
  thread.start();
  const std::exception_ptr error = thread.join(false);
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), int);
}

TEST(Thread, StartTwiceIsRejected) {
  Thread thread([] {});
  thread.start();
  EXPECT_THROW(thread.start(), std::logic_error);
  thread.join();
}

TEST(Thread, DestructorJoinsAThreadNeverJoined) {
  std::atomic<bool> finished{false};
  {
    Thread thread([&] {
      Thread::yield();
      finished = true;
      throw std::runtime_error("discarded");
    });
    thread.start();
  }
  EXPECT_TRUE(finished);
}

TEST(Thread, JoinOfAThreadNeverStartedReturnsAtOnce) {
  Thread thread([] {});
  EXPECT_EQ(thread.join(), nullptr);
}

TEST(Thread, NameCurrentKeepsTheFirstFifteenCharacters) {
  const auto nameAfter = [](const char* given) {
    std::string seen;
    Thread thread([&] {
      Thread::nameCurrent(given);
      char name[16] = {};
      ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof(name)), 0);
      seen = name;
    });
    thread.start();
    thread.join();
    return seen;
  };
  EXPECT_EQ(nameAfter("short"), "short");
  EXPECT_EQ(nameAfter("quorvex-watcher"), "quorvex-watcher");
  EXPECT_EQ(nameAfter("a-name-longer-than-fifteen"), "a-name-longer-t");
}

}  // namespace
}  // namespace quorvex
