#include "virtualdesktop/transport/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace virtualdesktop::transport {
namespace {

std::vector<int> contents(const Ring<int>& r) { return {r.begin(), r.end()}; }

TEST(Ring, KeepsOrderThroughWrapsAndGrowth) {
  // Pushes and pops in uneven steps, so that the buffer wraps, and grows and
  // shrinks while wrapped; a deque is the reference. Values start from 1, so
  // that a default slot stands out.
  Ring<int> ring;
  std::deque<int> model;
  int next = 1;
  for (int round = 0; round < 80; ++round) {
    for (int i = 0; i < round % 8 * 13; ++i) {
      if (i % 2 == 0) {
        ring.emplace_back(next);
      } else {
        // A slot handed out to fill in holds a default value, wherever it is.
        int& slot = ring.push_default();
        ASSERT_EQ(slot, 0);
        slot = next;
      }
      model.push_back(next++);
    }
    for (int i = 0; i < round % 6 * 19 && !model.empty(); ++i) {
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
  // ...a burst grows it, and draining gives the growth back, even while a
  // few elements stay queued.
  constexpr std::size_t kBurst = 16 * Ring<std::shared_ptr<int>>::kKept;
  for (std::size_t i = 0; i < kBurst; ++i) ring.emplace_back(held);
  EXPECT_GE(ring.capacity(), kBurst);
  while (ring.size() > 3) ring.pop_front();
  EXPECT_LE(ring.capacity(), Ring<std::shared_ptr<int>>::kKept);
  EXPECT_EQ(held.use_count(), 4);
}

}  // namespace
}  // namespace virtualdesktop::transport
