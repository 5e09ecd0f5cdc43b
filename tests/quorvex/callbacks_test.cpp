// Stop callbacks, which the endings run on receiving threads: what they may not do fails
// at once with a reason, and what servers commonly do in them (take a lock of their own that
// another thread holds while it makes managers) is safe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "support/receivemode.hpp"
#include "support/sockets.hpp"
#include "support/waiting.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using StopCallback = std::stop_callback<std::function<void()>>;

TEST(StopCallbacks, ShuttingAManagerDownInOneFailsAtOnceWithTheReason) {
  auto [local, peer] = Socket::connectedPair();
  Manager manager(local, testing::inReceiveMode());
  const auto otherPair = Socket::connectedPair();
  Manager other(otherPair.first, testing::inReceiveMode());
  std::mutex lock;
  std::vector<std::string> refusals;
  const StopCallback onEnd(manager.getStopToken(), std::function<void()>([&] {
                             for (Manager* target : {&manager, &other}) {
                               try {
                                 target->shutdown();
                               } catch (const std::logic_error& error) {
                                 std::scoped_lock guard(lock);
                                 refusals.emplace_back(error.what());
                               }
                             }
                           }));
  peer->close();
  ASSERT_TRUE(testing::eventually([&] {
    std::scoped_lock guard(lock);
    return refusals.size() == 2;
  }));
  for (const std::string& refusal : refusals) {
    EXPECT_NE(refusal.find("receiving thread"), std::string::npos) << refusal;
  }
  // Nothing was done there: from here, both shut down as usual.
  EXPECT_TRUE(other.isReceiving());
  other.shutdown();
  EXPECT_THROW(manager.shutdown(), QuorvexException);  // the peer closed
}

// Destroys a manager in the stop callback of its own ending.
void destroyInItsStopCallback() {
  const auto pair = Socket::connectedPair();
  auto manager = std::make_unique<Manager>(pair.first, testing::inReceiveMode());
  const StopCallback onEnd(manager->getStopToken(), std::function<void()>([&] { manager.reset(); }));
  pair.second->close();
  std::this_thread::sleep_for(10s);
}

TEST(StopCallbacksDeathTest, DestroyingAManagerInOneTerminatesWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(destroyInItsStopCallback(), "receiving thread");
}

// A server's common shape: managers made under the server's lock, stop callbacks that take
// that lock to note the ending, and a reaper that takes ended managers off the list under
// it and destroys them outside it. Connections end throughout, while others are being made.
TEST(StopCallbacks, MayTakeALockThatAnotherThreadHoldsWhileItMakesManagers) {
  constexpr int connections = 200;
  struct Served {
    std::shared_ptr<Socket> peer;
    std::unique_ptr<Manager> manager;
    std::optional<StopCallback> onEnd;
  };
  std::mutex serverLock;
  std::vector<std::unique_ptr<Served>> open;  // under serverLock
  std::vector<std::uint64_t> ended;           // under serverLock
  std::atomic<int> reaped{0};
  std::atomic<bool> building{true};

  std::thread reaper([&] {
    while (building || reaped < connections) {
      std::vector<std::unique_ptr<Served>> done;
      {
        std::scoped_lock guard(serverLock);
        for (auto& served : open) {
          if (served && !served->manager->isReceiving() &&
              std::find(ended.begin(), ended.end(), served->manager->getConnectionId()) != ended.end()) {
            done.push_back(std::move(served));
          }
        }
        std::erase(open, nullptr);
      }
      for (auto& served : done) {
        served->onEnd.reset();  // outside the lock: it may be running, and takes the lock
        served.reset();
        ++reaped;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  for (int i = 0; i < connections; ++i) {
    auto served = std::make_unique<Served>();
    auto [local, peer] = Socket::connectedPair();
    served->peer = peer;
    std::scoped_lock guard(serverLock);
    served->manager = std::make_unique<Manager>(local, testing::inReceiveMode());
    const std::uint64_t id = served->manager->getConnectionId();
    served->onEnd.emplace(served->manager->getStopToken(), std::function<void()>([&, id] {
                            std::scoped_lock noted(serverLock);
                            ended.push_back(id);
                          }));
    // Every other peer leaves at once, under the lock, so endings run while managers are made.
    if (i % 2 == 0) {
      peer->close();
    }
    open.push_back(std::move(served));
  }
  {
    std::scoped_lock guard(serverLock);
    for (auto& served : open) {
      if (served) {
        served->peer->close();
      }
    }
  }
  building = false;
  reaper.join();
  EXPECT_EQ(reaped.load(), connections);
  EXPECT_EQ(ended.size(), static_cast<std::size_t>(connections));
}

}  // namespace
}  // namespace quorvex
