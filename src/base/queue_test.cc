/*
 * Checks the queue's ordering, its end, refusal after close, backpressure and waits that take no
 * value. Most tests step a TestRuntime by hand, calling run_until_idle so that a task is parked
 * before the next queue call; the last one uses real worker threads. Assigning an empty Sender
 * over a live one drops it, which is how these tests end a queue.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/testing/test_runtime.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

// The receiver is taken by reference, so it must outlive the task. While a sender lives and the
// queue is open, this stays suspended instead of returning.
template <typename T>
Task<std::vector<T>> drain(Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
  co_return out;
}

TEST(Queue, DeliversInOrderAndEndsAfterTheLastSender) {
  TestRuntime rt;
  auto [tx, rx] = unbounded<int>();
  auto tx2 = tx;
  tx.send_now(1);
  tx2.send_now(2);
  // This drop lowers the sender count from 2 to 1, so tx2 can still send 3; only the second drop
  // ends the queue.
  tx = Sender<int>();
  tx2.send_now(3);
  tx2 = Sender<int>();
  auto got = rt.run(drain(rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{1, 2, 3}));
}

TEST(Queue, AWaitingReceiverGetsTheValueAndLearnsTheEnd) {
  TestRuntime rt;
  auto [tx, rx] = unbounded<std::string>();
  std::vector<std::string> got;
  bool ended = false;
  auto h = rt.spawn([](Receiver<std::string>& rx, std::vector<std::string>& got, bool& ended) -> Task<void> {
    got = co_await drain(rx);
    ended = true;
  }(rx, got, ended));
  rt.run_until_idle();
  tx.send_now("a");
  rt.run_until_idle();
  // "a" has been received but sits in drain's own vector, because got is assigned only when drain
  // returns.
  EXPECT_EQ(got.size(), 0u);  // still waiting for more
  tx.send_now("b");
  tx = Sender<std::string>();
  rt.run_until_idle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send_now(1));
  auto r = tx.try_send(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrySendError<int>::Kind::closed);
  EXPECT_EQ(r.error().value, 2);
}

TEST(Queue, CloseRefusesSendsButKeepsQueuedValues) {
  TestRuntime rt;
  auto [tx, rx] = unbounded<int>();
  tx.send_now(1);
  rx.close();
  EXPECT_FALSE(tx.send_now(2));
  // The sender is still alive here; the closed flag alone ends the drain, once the queued 1 is
  // taken.
  auto got = rt.run(drain(rx));
  EXPECT_EQ(*got, (std::vector<int>{1}));
}

TEST(BoundedQueue, SendWaitsForRoomAndTrySendHandsTheValueBack) {
  TestRuntime rt;
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::full);
  EXPECT_EQ(full.error().value, 3);

  bool sent = false;
  auto h = rt.spawn([](Sender<int> tx, bool& sent) -> Task<void> {
    auto r = co_await tx.send(3);
    sent = r.has_value();
  }(tx, sent));
  rt.run_until_idle();
  EXPECT_FALSE(sent);
  // Taking 1 wakes the parked sender, which retries and queues 3 behind 2, hence the final size of
  // 2.
  EXPECT_EQ(*rx.try_recv(), 1);
  rt.run_until_idle();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.size(), 2u);
}

TEST(BoundedQueue, AWaitingSenderFailsWhenTheReceiverCloses) {
  TestRuntime rt;
  auto [tx, rx] = bounded<int>(1);
  tx.send_now(1);
  std::optional<int> handed_back;
  auto h = rt.spawn([](Sender<int> tx, std::optional<int>& back) -> Task<void> {
    auto r = co_await tx.send(9);
    if (!r) back = r.error().value;
  }(tx, handed_back));
  rt.run_until_idle();
  // The queue is still full, but the woken sender's retry tests for closure before capacity, so it
  // fails with its 9 instead of parking again.
  rx.close();
  rt.run_until_idle();
  EXPECT_EQ(handed_back, 9);
}

TEST(Queue, ACancelledReceiveLosesNoLaterValue) {
  TestRuntime rt;
  auto [tx, rx] = unbounded<int>();
  auto h = rt.spawn([](Receiver<int>& rx) -> Task<void> { co_await rx.recv(); }(rx));
  rt.run_until_idle();
  // If the stopped receive stayed on the waiter list, the next send would hand it 5 and leave
  // nothing for try_recv.
  h.stop();
  rt.run_until_idle();
  tx.send_now(5);
  EXPECT_EQ(*rx.try_recv(), 5);
}

TEST(Queue, ReadyWaitsWithoutTakingTheValue) {
  TestRuntime rt;
  auto [tx, rx] = unbounded<int>();
  bool ready = false;
  auto h = rt.spawn([](Receiver<int>& rx, bool& ready) -> Task<void> {
    co_await rx.ready();
    ready = true;
  }(rx, ready));
  rt.run_until_idle();
  EXPECT_FALSE(ready);
  tx.send_now(4);
  rt.run_until_idle();
  EXPECT_TRUE(ready);
  EXPECT_EQ(*rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  tx = Sender<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(Queue, ManyProducersOnRuntimeThreadsLoseNothing) {
  Runtime rt(Runtime::Options{.workers = 4});
  auto [tx, rx] = bounded<int>(8);
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(rt.spawn([](Sender<int> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(p * kEach + i);
    }(tx, p)));
  }
  // Each producer holds its own copy, so this one must go too, or the count never reaches zero and
  // the summing loop never ends.
  tx = Sender<int>();
  for (auto& p : producers) p.detach();
  auto sum = rt.block_on([](Receiver<int> rx) -> Task<long> {
    long s = 0;
    while (auto v = co_await rx.recv()) s += *v;
    co_return s;
  }(std::move(rx)));
  ASSERT_TRUE(sum);
  // The producers send 0 to 15999 once each, so the sum is 16000 * 15999 / 2 = 127992000.
  long n = kProducers * kEach;
  EXPECT_EQ(*sum, n * (n - 1) / 2);
}

}  // namespace
}  // namespace base
