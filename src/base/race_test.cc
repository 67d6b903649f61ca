/*
 * Checks which branch wins a race, how its value or exception comes out, and that losers are
 * cancelled, whether the race is decided or its own task is stopped. The last test races readiness
 * waits on two queues to check the random start.
 */
#include "base/race.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/queue.h"
#include "base/testing/test_runtime.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

// The catch notes that the sleep was interrupted and rethrows, so the branch still ends by
// exception.
Task<int> after(Clock::duration d, int v, bool* cancelled = nullptr) {
  try {
    co_await sleep(d);
  } catch (...) {
    if (cancelled) *cancelled = true;
    throw;
  }
  co_return v;
}

TEST(Race, TheFirstToFinishWinsAndTheOthersAreCancelled) {
  TestRuntime rt;
  bool slow_cancelled = false;
  auto r = rt.run([](bool& c) -> Task<std::size_t> {
    auto v = co_await race(after(5s, 1, &c), after(1s, 2), sleep(3s));
    // Of 5 s, 1 s and 3 s the second is shortest, so index 1 holds the value.
    EXPECT_EQ(std::get<1>(v), 2);
    co_return v.index();
  }(slow_cancelled));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(slow_cancelled);
  // The race returns only after its losers have unwound, so no sleep of theirs is still
  // registered.
  EXPECT_EQ(rt.clock().sleepers(), 0u);
}

TEST(Race, TheWinnersExceptionPropagatesFromAValueOrAVoidBranch) {
  TestRuntime rt;
  auto r = rt.run([]() -> Task<bool> {
    auto fails = []() -> Task<int> {
      co_await sleep(1s);
      throw std::runtime_error("boom");
    };
    // Void branches are spawned without the optional wrapper and report through a separate
    // handler, so their exceptions need a check of their own.
    auto fails_void = []() -> Task<void> {
      co_await sleep(1s);
      throw std::runtime_error("void boom");
    };
    bool both = true;
    try {
      co_await race(fails(), after(2s, 1));
      both = false;
    } catch (const std::runtime_error& e) {
      both = both && std::string(e.what()) == "boom";
    }
    try {
      co_await race(after(2s, 1), fails_void());
      both = false;
    } catch (const std::runtime_error& e) {
      both = both && std::string(e.what()) == "void boom";
    }
    co_return both;
  }());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(Race, StoppingTheTaskCancelsEveryBranch) {
  TestRuntime rt;
  bool a = false, b = false;
  auto h = rt.spawn([](bool& a, bool& b) -> Task<void> {
    co_await race(after(1h, 1, &a), after(2h, 2, &b));
  }(a, b));
  rt.run_until_idle();
  h.stop();
  rt.run_until_idle();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(Race, RandomStartLetsEveryReadyBranchWin) {
  TestRuntime rt;
  auto [tx1, rx1] = unbounded<int>();
  auto [tx2, rx2] = unbounded<int>();
  tx1.send_now(1);
  tx2.send_now(2);
  int first_wins = 0, second_wins = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = rt.run([](Receiver<int>& a, Receiver<int>& b) -> Task<std::size_t> {
      auto v = co_await race(RaceStart::random, a.ready(), b.ready());
      co_return v.index();
    }(rx1, rx2));
    (*r == 0 ? first_wins : second_wins)++;
  }
  // Both queues stay ready, so the branch started first should win. Random starts give about 100
  // wins each in 200 rounds, far above the bound of 20.
  EXPECT_GT(first_wins, 20);
  EXPECT_GT(second_wins, 20);
  // Waiting for readiness took nothing from either queue.
  EXPECT_EQ(rx1.size(), 1u);
  EXPECT_EQ(rx2.size(), 1u);
}

}  // namespace
}  // namespace base
