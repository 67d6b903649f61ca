/*
 * Checks sleeping and timeouts, mostly in virtual time: a test spawns tasks on a TestRuntime,
 * moves its clock with advance, and then looks at what has run. The last test instead uses a plain
 * io_context, where no clock is installed and the real one serves. State is shared with tasks by
 * reference, so it is declared before they start.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/race.h"
#include "base/testing/test_runtime.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

TEST(ManualClock, AnHourOfTimersRunsInVirtualTime) {
  TestRuntime rt;
  auto start_wall = std::chrono::steady_clock::now();
  auto t0 = rt.clock().now();
  int ticks = 0;
  // State comes in as a parameter, not a capture: the closure is a temporary that is gone before
  // the coroutine finishes, while parameters live in its frame.
  auto h = rt.spawn([](int& ticks) -> Task<void> {
    for (int i = 0; i < 3600; ++i) {
      co_await sleep(1s);
      ++ticks;
    }
  }(ticks));
  // Each sleep is requested only after the previous one ends, so a single advance must also serve
  // timers created while it runs.
  rt.advance(1h);
  EXPECT_EQ(ticks, 3600);
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(rt.clock().now() - t0, 1h);
  EXPECT_LT(std::chrono::steady_clock::now() - start_wall, 5s);
}

TEST(ManualClock, SleepersWakeInDeadlineOrderThenArrivalOrder) {
  TestRuntime rt;
  std::vector<int> order;
  auto sleeper = [](std::vector<int>& order, int id, Clock::duration d) -> Task<void> {
    co_await sleep(d);
    order.push_back(id);
  };
  auto a = rt.spawn(sleeper(order, 1, 3s));
  auto b = rt.spawn(sleeper(order, 2, 1s));
  auto c = rt.spawn(sleeper(order, 3, 3s));
  auto d = rt.spawn(sleeper(order, 4, 2s));
  // At 2.5s only the deadlines 1s and 2s have passed; the next step reaches 3s, where tasks 1 and
  // 3 tie and wake in spawn order.
  rt.advance(2500ms);
  EXPECT_EQ(order, (std::vector<int>{2, 4}));
  rt.advance(500ms);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
}

TEST(ManualClock, NothingWakesBeforeItsDeadline) {
  TestRuntime rt;
  bool woke = false;
  auto h = rt.spawn([](bool& woke) -> Task<void> {
    co_await sleep(10s);
    woke = true;
  }(woke));
  rt.advance(10s - 1ns);
  EXPECT_FALSE(woke);
  rt.advance(1ns);
  EXPECT_TRUE(woke);
}

TEST(ManualClock, StoppingASleeperRemovesItsTimer) {
  TestRuntime rt;
  auto h = rt.spawn([]() -> Task<void> { co_await sleep(1h); }());
  // Lets the task start and reach its sleep, so that there is a timer for stop to remove.
  rt.run_until_idle();
  EXPECT_EQ(rt.clock().sleepers(), 1u);
  h.stop();
  rt.run_until_idle();
  EXPECT_EQ(rt.clock().sleepers(), 0u);
}

TEST(Timeout, FiresAtTheLimitAndCancelsTheOperation) {
  TestRuntime rt;
  bool cancelled = false;
  auto slow = [](bool& cancelled) -> Task<int> {
    try {
      co_await sleep(1h);
    } catch (const boost::system::system_error&) {
      // Cancellation reaches the coroutine as an exception from the awaited sleep; rethrowing lets
      // the operation end as cancelled.
      cancelled = true;
      throw;
    }
    co_return 1;
  };
  auto t0 = rt.clock().now();
  Clock::time_point ended;
  auto r = rt.run([](auto slow, bool& cancelled, Clock::time_point& ended) -> Task<bool> {
    auto r = co_await timeout(40s, slow(cancelled));
    // Read inside the task, right as timeout returns, so it shows when the limit fired.
    ended = clock_of(co_await asio::this_coro::executor).now();
    co_return r.has_value();
  }(slow, cancelled, ended));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ended - t0, 40s);
}

TEST(Timeout, PassesTheResultWhenInTime) {
  TestRuntime rt;
  auto r = rt.run([]() -> Task<int> {
    auto quick = []() -> Task<int> {
      co_await sleep(1s);
      co_return 7;
    };
    auto r = co_await timeout(2s, quick());
    co_return r ? *r : -1;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  // Neither the finished sleep nor the unused 2s limit may leave a timer behind.
  EXPECT_EQ(rt.clock().sleepers(), 0u);
}

TEST(RealClock, SleepsForRealTime) {
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  bool done = false;
  asio::co_spawn(io, []() -> Task<void> { co_await sleep(20ms); }(),
                 [&](std::exception_ptr e) { done = !e; });
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace base
