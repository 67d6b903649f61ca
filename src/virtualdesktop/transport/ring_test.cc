#include "virtualdesktop/transport/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace virtualdesktop::transport {
namespace {

std::vector<int> contents(const Ring<int>& r) { return {r.begin(), r.end()}; }

TEST(Ring, KeepsOrderThroughWrapsAndGrowth) {
  // Pushes and pops in uneven steps, so that the buffer wraps and then grows
  // while wrapped; a deque is the reference.
  Ring<int> ring;
  std::deque<int> model;
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) {
      ring.emplace_back(next);
      model.push_back(next++);
    }
    for (int i = 0; i < round % 5 && !model.empty(); ++i) {
      ASSERT_EQ(ring.front(), model.front());
      ring.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(contents(ring), std::vector<int>(model.begin(), model.end()));
  }
}

TEST(Ring, PoppingLetsGoOfTheElementAndABurstOfItsStorage) {
  auto held = std::make_shared<int>(1);
  Ring<std::shared_ptr<int>> ring;
  ring.emplace_back(held);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 1);

  // A steady flow keeps its storage...
  for (int i = 0; i < 100; ++i) {
    ring.emplace_back(held);
    ring.pop_front();
  }
  EXPECT_GT(ring.capacity(), 0u);
  // ...a burst beyond the kept size gives it back once drained.
  for (std::size_t i = 0; i <= Ring<std::shared_ptr<int>>::kKept; ++i) ring.emplace_back(held);
  while (!ring.empty()) ring.pop_front();
  EXPECT_EQ(ring.capacity(), 0u);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace virtualdesktop::transport
