/*
 * Exercises the coroutine primitives on a TestRuntime: reply channels, watch values, notifiers,
 * the async mutex and the semaphore. A test spawns coroutines, calls run_until_idle so that they
 * park where they must wait, acts on the primitive from its own body, and runs again to see who
 * woke. Those runs also fix the order in which requests arrive, so moving or dropping one changes
 * what is tested. Lock holders sleep until the test advances the time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/notify.h"
#include "base/oneshot.h"
#include "base/semaphore.h"
#include "base/testing/test_runtime.h"
#include "base/watch.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

TEST(Reply, DeliversOnceOrReportsTheDroppedSender) {
  TestRuntime rt;
  {
    auto [tx, rx] = reply_channel<std::string>();
    EXPECT_TRUE(tx.send("done"));
    auto r = rt.run(rx.recv());
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, "done");
  }
  {
    auto [tx, rx] = reply_channel<int>();
    std::optional<bool> dropped;
    // The lambda object dies at the end of this statement while the coroutine lives on, so what it
    // needs comes in as parameters, which the coroutine frame keeps, and not as captures.
    auto h = rt.spawn([](ReplyReceiver<int>& rx, std::optional<bool>& d) -> Task<void> {
      auto r = co_await rx.recv();
      d = !r.has_value();
    }(rx, dropped));
    rt.run_until_idle();
    { auto gone = std::move(tx); }
    rt.run_until_idle();
    EXPECT_EQ(dropped, true);
  }
  {
    auto [tx, rx] = reply_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheEnd) {
  TestRuntime rt;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  std::vector<int> seen;
  // The task gets its own copy of the receiver, which leaves the test's rx free to be read after
  // the sender is gone.
  auto h = rt.spawn([](WatchReceiver<int> rx, std::vector<int>& seen) -> Task<void> {
    while (co_await rx.changed()) seen.push_back(rx.get());
  }(rx, seen));
  rt.run_until_idle();
  tx.send(1);
  tx.send(2);  // coalesces with 1: only the latest is observed
  rt.run_until_idle();
  tx.send(3);
  rt.run_until_idle();
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  { auto gone = std::move(tx); }
  // With the sender gone, changed yields false, which ends the loop and the task.
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(rx.get(), 3);
}

TEST(Notifier, NotifyOneStoresOnePermit) {
  TestRuntime rt;
  Notifier n;
  n.notify_one();
  n.notify_one();
  int woke = 0;
  auto waiter = [](Notifier& n, int& woke) -> Task<void> {
    co_await n.notified();
    ++woke;
  };
  auto a = rt.spawn(waiter(n, woke));
  auto b = rt.spawn(waiter(n, woke));
  // One task takes the stored permit and finishes; the other parks until the third notify_one.
  rt.run_until_idle();
  EXPECT_EQ(woke, 1);  // permits do not add up
  n.notify_one();
  rt.run_until_idle();
  EXPECT_EQ(woke, 2);
}

TEST(Notifier, NotifyAllBetweenCheckAndWaitIsNotMissed) {
  TestRuntime rt;
  Notifier n;
  // Registering marks the place from which notifications count, so the notify_all before wait
  // still completes it.
  auto reg = n.register_waiter();
  n.notify_all();  // after registering, before waiting
  bool woke = false;
  auto h = rt.spawn([](Notifier::Registration r, bool& woke) -> Task<void> {
    co_await r.wait();
    woke = true;
  }(reg, woke));
  rt.run_until_idle();
  EXPECT_TRUE(woke);
  // notify_all stores nothing for later waiters.
  bool late = false;
  auto h2 = rt.spawn([](Notifier& n, bool& late) -> Task<void> {
    co_await n.notified();
    late = true;
  }(n, late));
  rt.run_until_idle();
  EXPECT_FALSE(late);
}

TEST(AsyncMutex, HandsTheLockOverInRequestOrderPastACancelledWaiter) {
  TestRuntime rt;
  AsyncMutex m;
  std::vector<int> order;
  auto holder = [](AsyncMutex& m, std::vector<int>& order, int id) -> Task<void> {
    auto g = co_await m.lock();
    order.push_back(id);
    co_await sleep(1s);
  };
  auto a = rt.spawn(holder(m, order, 1));
  rt.run_until_idle();
  auto b = rt.spawn(holder(m, order, 2));
  rt.run_until_idle();
  auto c = rt.spawn(holder(m, order, 3));
  rt.run_until_idle();
  auto d = rt.spawn(holder(m, order, 4));
  rt.run_until_idle();
  c.stop();  // waiting, never gets the lock
  // Three holds of 1s each, by 1, 2 and 4, fit well within the 10s, so the lock is free at the
  // end.
  rt.advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ALineThatNeverEmptiesKeepsItsOrderPastCancelledWaiters) {
  // Two join the line for each one served, so that the waiters' list is never
  // empty while the served ones leave its front; every fifth waiter is
  // cancelled while in the line.
  TestRuntime rt;
  AsyncMutex m;
  std::vector<int> order;
  auto holder = [](AsyncMutex& m, std::vector<int>& order, int id) -> Task<void> {
    auto g = co_await m.lock();
    order.push_back(id);
    co_await sleep(1s);
  };
  // Keeps the handles, since dropping one would stop its task.
  std::vector<JoinHandle<void>> waiting;
  std::vector<bool> cancelled;
  int next = 0;
  for (int step = 0; step < 40; ++step) {
    for (int i = 0; i < 2; ++i, ++next) {
      waiting.push_back(rt.spawn(holder(m, order, next)));
      cancelled.push_back(false);
      rt.run_until_idle();
    }
    // A waiter joined at step s is served about step 2s: at step s + 1 it is
    // in the middle of the line.
    for (int c = 3; c < next; c += 5) {
      // Id 3 falls due at step 3 / 2 + 1 = 2, and id 8 at step 5. Id 78 would fall due at step 40,
      // past the last one, so it is served.
      if (c / 2 + 1 != step) continue;
      waiting[static_cast<std::size_t>(c)].stop();
      cancelled[static_cast<std::size_t>(c)] = true;
    }
    rt.advance(1s);
  }
  // At most 80 ids hold the lock for 1s each, so this outlasts the whole line.
  rt.advance(200s);
  std::vector<int> expected;
  for (int id = 0; id < next; ++id) {
    if (!cancelled[static_cast<std::size_t>(id)]) expected.push_back(id);
  }
  EXPECT_EQ(order, expected);
}

TEST(Semaphore, ServesInOrderAndUnblocksPastACancelledHead) {
  TestRuntime rt;
  Semaphore s(4);
  std::vector<std::size_t> got;
  auto take = [](Semaphore& s, std::vector<std::size_t>& got, std::size_t n) -> Task<void> {
    auto p = co_await s.acquire(n);
    if (p) {
      got.push_back(n);
      // Without this the permit would give its unit back at the end of the coroutine and available
      // would read 4, not 3.
      p->forget();
    }
  };
  auto big = rt.spawn(take(s, got, 10));
  rt.run_until_idle();
  auto small = rt.spawn(take(s, got, 1));
  rt.run_until_idle();
  EXPECT_TRUE(got.empty());  // the small one waits behind the big one
  big.stop();
  rt.run_until_idle();
  EXPECT_EQ(got, (std::vector<std::size_t>{1}));
  EXPECT_EQ(s.available(), 3u);
}

TEST(Semaphore, PermitsReturnOnDropAndCloseFailsWaiters) {
  TestRuntime rt;
  Semaphore s(2);
  {
    auto p = s.try_acquire(2);
    ASSERT_TRUE(p);
    EXPECT_EQ(s.available(), 0u);
    EXPECT_EQ(s.try_acquire(1).error(), Semaphore::TryAcquireError::no_units);
  }
  EXPECT_EQ(s.available(), 2u);
  std::optional<bool> closed;
  auto h = rt.spawn([](Semaphore& s, std::optional<bool>& closed) -> Task<void> {
    auto p = co_await s.acquire(5);
    closed = !p.has_value();
  }(s, closed));
  // Asking for 5 with 2 free parks the task, so close finds a waiter to fail.
  rt.run_until_idle();
  s.close();
  rt.run_until_idle();
  EXPECT_EQ(closed, true);
  // The 2 units are still there, but try_acquire checks for closing first.
  EXPECT_EQ(s.try_acquire(1).error(), Semaphore::TryAcquireError::closed);
}

}  // namespace
}  // namespace base
