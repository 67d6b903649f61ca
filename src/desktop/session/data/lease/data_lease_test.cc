/*
 * Checks the lease's promises from both sides: callbacks run once or not at all, hand-outs and the
 * end exclude each other, and waiters wake from another thread. The single-threaded cases count
 * callback runs directly, while the threaded ones join their threads before reading plain results.
 */
#include "desktop/session/data/lease/data_lease.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/task.h"
#include "base/testing/test_runtime.h"

namespace desktop::session::data {
namespace {

using base::testing::TestRuntime;

TEST(DataLease, SubscriptionsRunOnceEachAndDroppedOnesNever) {
  DataLease lease;
  int ran[3] = {0, 0, 0};
  auto a = lease.subscribe_cancellation([&] { ++ran[0]; });
  auto b = lease.subscribe_cancellation([&] { ++ran[1]; });
  auto c = lease.subscribe_cancellation([&] { ++ran[2]; });
  // Ids count up from 0, so the first subscription has the same id as an empty handle; stored()
  // tells them apart, not id().
  EXPECT_EQ(a.id(), 0u);
  EXPECT_EQ(b.id(), 1u);
  EXPECT_EQ(c.id(), 2u);
  b.reset();  // dropped before the end: never runs
  DataLease copy = lease;
  // Cancelling through the copy ends the shared state, and the second cancel finds an empty table,
  // so the counts stay at 1.
  copy.cancel();
  lease.cancel();
  EXPECT_FALSE(lease.is_active());
  EXPECT_EQ(ran[0], 1);
  EXPECT_EQ(ran[1], 0);
  EXPECT_EQ(ran[2], 1);
  a.reset();  // after the end: nothing happens

  // On an ended lease the callback runs before the call returns.
  int late = 0;
  auto d = lease.subscribe_cancellation([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(d.stored());
}

TEST(DataLease, HandOutsStopAtTheEnd) {
  DataLease lease;
  EXPECT_EQ(lease.keep_if_active([] { return 7; }), std::optional<int>(7));
  lease.cancel();
  bool made = false;
  EXPECT_FALSE(lease.keep_if_active([&] {
    made = true;
    return 7;
  }));
  // The flag shows that the maker was not run at all, not just that its value was thrown away.
  EXPECT_FALSE(made);
}

TEST(DataLease, AHandOutUnderWayFinishesBeforeTheEnd) {
  DataLease lease;
  std::atomic<bool> inside{false}, cancelled{false};
  std::optional<int> handed;
  std::thread hand_out([&] {
    handed = lease.keep_if_active([&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(cancelled.load());  // the end waits for the hand-out
      return 5;
    });
  });
  while (!inside) std::this_thread::yield();
  // By now the hand-out holds the lease's lock, so this call blocks until the maker returns.
  // `cancelled` is set only afterwards, which is why the check inside the maker must still see
  // false.
  lease.cancel();
  cancelled = true;
  hand_out.join();
  EXPECT_EQ(handed, std::optional<int>(5));
  EXPECT_FALSE(lease.is_active());
}

TEST(DataLease, ChildFollowsParentButNotTheOtherWay) {
  DataLease parent, child;
  // The link must stay in scope, since dropping the handle would remove the callback and cut the
  // child from its parent. The captured copy shares the child's state.
  auto link = parent.subscribe_cancellation([child] { child.cancel(); });
  DataLease other_child;
  auto other = parent.subscribe_cancellation([other_child] { other_child.cancel(); });
  other_child.cancel();
  EXPECT_TRUE(parent.is_active());
  parent.cancel();
  EXPECT_FALSE(child.is_active());
}

TEST(DataLease, ReleasingEveryCopyRunsNoCallback) {
  int ran = 0;
  CancellationSubscription sub;
  {
    DataLease lease;
    // The handle outlives the lease but holds its table only weakly, so the table and the callback
    // in it go with the last copy, unrun.
    sub = lease.subscribe_cancellation([&] { ++ran; });
  }
  sub.reset();
  EXPECT_EQ(ran, 0);
}

TEST(DataLease, CancelledWakesEveryWaiter) {
  TestRuntime rt;
  DataLease lease;
  auto w1 = rt.spawn(lease.cancelled());
  auto w2 = rt.spawn(lease.cancelled());
  // Lets both tasks reach their wait first, so that the cancel has to wake them and they do not
  // merely find the flag cleared.
  rt.run_until_idle();
  EXPECT_FALSE(w1.is_finished());
  std::thread([lease] { lease.cancel(); }).join();
  rt.run_until_idle();
  EXPECT_TRUE(w1.is_finished());
  EXPECT_TRUE(w2.is_finished());
  EXPECT_TRUE(rt.run(lease.cancelled(), TestRuntime::Time::frozen));  // at once when ended
}

TEST(DataLease, ConcurrentSubscribeAndCancelRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    DataLease lease;
    std::atomic<int> ran{0};
    std::vector<CancellationSubscription> subs(200);
    std::thread subscriber([&] {
      for (auto& s : subs) s = lease.subscribe_cancellation([&] { ran.fetch_add(1); });
    });
    std::thread canceller([&] { lease.cancel(); });
    subscriber.join();
    canceller.join();
    // The sum holds for any interleaving: if the cancel takes the table after 120 subscriptions,
    // the canceller runs those 120 and the subscriber runs the other 80 itself. Both joins are
    // needed before the count is final.
    EXPECT_EQ(ran.load(), 200);
  }
}

}  // namespace
}  // namespace desktop::session::data
