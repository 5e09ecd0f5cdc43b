// ItemRing: order across growth and wrap-around, and every value destroyed exactly once.
#include "quorvex/detail/queueing/itemring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace quorvex::detail {
namespace {

// Counts its live objects, so that a value destroyed twice or never shows.
struct Tracked {
  static inline int live = 0;
  explicit Tracked(int value) : value(std::make_unique<int>(value)) { ++live; }
  Tracked(Tracked&& other) noexcept : value(std::move(other.value)) { ++live; }
  Tracked& operator=(Tracked&&) = delete;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --live; }
  std::unique_ptr<int> value;
};

TEST(ItemRing, KeepsOrderAgainstADequeThroughGrowthWrapAndEmptying) {
  std::mt19937 random(7);
  {
    ItemRing<Tracked> ring;
    std::deque<int> model;
    int next = 0;
    // Phases that grow past the size a ring keeps, drain to empty (giving the block
    // back), and churn around the wrap point.
    for (const auto& [pushes, pops] :
         {std::pair{5000, 4990}, std::pair{3, 13}, std::pair{40, 0}, std::pair{2500, 2540}}) {
      for (int step = 0; step < pushes + pops; ++step) {
        const bool push =
            model.empty() ||
            (pushes > 0 && std::bernoulli_distribution(static_cast<double>(pushes) / (pushes + pops))(random));
        if (push) {
          ring.pushBack(Tracked(next));
          model.push_back(next++);
        } else {
          const Tracked taken = ring.takeFront();
          ASSERT_EQ(*taken.value, model.front());
          model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_EQ(Tracked::live, static_cast<int>(model.size()));
      }
    }
  }
  EXPECT_EQ(Tracked::live, 0);  // what was left in the ring went with it
}

}  // namespace
}  // namespace quorvex::detail
