#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "base/blocking.h"
#include "base/queue.h"
#include "base/testing/test_runtime.h"
#include "base/thread_name.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;

TEST(Task, JoinYieldsTheValueOrHowTheTaskEnded) {
  TestRuntime rt;
  auto ok = rt.run([]() -> Task<int> { co_return 42; }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);

  auto panicked = rt.run([]() -> Task<int> {
    throw std::runtime_error("bad state");
    co_return 0;
  }());
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, TaskError::Kind::panicked);
  EXPECT_EQ(panicked.error().text(), "the task panicked: bad state");
}

TEST(Task, DroppingTheHandleStopsTheTaskAndReleasesWhatItOwned) {
  TestRuntime rt;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  {
    auto h = rt.spawn([](std::shared_ptr<int>) -> Task<void> { co_await sleep(1h); }(std::move(owned)));
    rt.run_until_idle();
    EXPECT_FALSE(watch.expired());
  }
  rt.run_until_idle();
  EXPECT_TRUE(watch.expired());
}

TEST(Task, ADetachedTaskRunsOnAndAStoppedOneReportsCancelled) {
  TestRuntime rt;
  bool ran = false;
  rt.spawn([](bool& ran) -> Task<void> {
    co_await sleep(1s);
    ran = true;
  }(ran)).detach();
  rt.advance(1s);
  EXPECT_TRUE(ran);

  auto [tx, rx] = unbounded<int>();
  auto h = rt.spawn([](Receiver<int>& rx) -> Task<void> { co_await rx.recv(); }(rx));
  h.request_stop();
  std::optional<Result<Unit, TaskError>> out;
  auto j = rt.spawn([](JoinHandle<void>& h, auto& out) -> Task<void> { out = co_await h.join(); }(h, out));
  rt.run_until_idle();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind, TaskError::Kind::cancelled);
}

// Hand-offs between tasks of one context run in passes of its queue, not
// one queued handler each (each of which would also poll the reactor), yet a
// long chain of them still lets other handlers in.
TEST(Task, HandOffsOnOneContextRunInPassesThatLetOthersIn) {
  TestRuntime rt;
  constexpr int kHops = 1000;
  auto [to_b, b_in] = unbounded<int>();
  auto [to_a, a_in] = unbounded<int>();
  int hops = 0;
  int hops_when_posted_ran = -1;
  rt.spawn([](Sender<int> out, Receiver<int> in, int& hops, int& posted) -> Task<void> {
    for (int i = 0; i < kHops / 2; ++i) {
      if (i == 1) asio::post(co_await asio::this_coro::executor, [&] { posted = hops; });
      out.send_now(i);
      if (!co_await in.recv()) co_return;
      hops += 2;
    }
  }(std::move(to_b), std::move(a_in), hops, hops_when_posted_ran)).detach();
  rt.spawn([](Sender<int> out, Receiver<int> in) -> Task<void> {
    while (auto v = co_await in.recv()) out.send_now(*v);
  }(std::move(to_a), std::move(b_in))).detach();
  const std::size_t handlers = rt.run_until_idle();
  EXPECT_EQ(hops, kHops);
  EXPECT_LT(handlers, std::size_t{kHops / 10});
  EXPECT_GE(hops_when_posted_ran, 2);
  EXPECT_LT(hops_when_posted_ran, kHops / 4);
}

TEST(Runtime, RunsTasksOnNamedWorkersAndBlockingWorkOnThePool) {
  Runtime rt(Runtime::Options{.workers = 2, .max_blocking_threads = 4});
  EXPECT_EQ(rt.workers(), 2u);
  auto r = rt.block_on([]() -> Task<std::pair<std::string, std::string>> {
    std::string worker = thread_name();
    auto worker_id = std::this_thread::get_id();
    std::string blocking = co_await spawn_blocking([worker_id] {
      EXPECT_NE(std::this_thread::get_id(), worker_id);
      return thread_name();
    });
    co_return std::pair(worker, blocking);
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "marquen-norla-desktop");
  EXPECT_EQ(r->second, "marquen-norla-desktop");
}

// Spawned tasks spread over the workers; those spawned beside the caller
// all run on the caller's own thread.
TEST(Runtime, SpawnSpreadsAndSpawnBesideStaysOnTheCallersWorker) {
  Runtime rt(Runtime::Options{.workers = 3});
  auto r = rt.block_on([]() -> Task<std::pair<std::size_t, std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    const auto here = std::this_thread::get_id();
    auto elsewhere = [&](auto spawner) -> Task<std::size_t> {
      std::size_t away = 0;
      for (int i = 0; i < 6; ++i) {
        auto h = spawner(ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
        auto id = co_await h.join();
        if (!id || *id != here) ++away;
      }
      co_return away;
    };
    auto spread = co_await elsewhere([](const Executor& e, Task<std::thread::id> t) { return spawn(e, std::move(t)); });
    auto beside =
        co_await elsewhere([](const Executor& e, Task<std::thread::id> t) { return spawn_beside(e, std::move(t)); });
    co_return std::pair(spread, beside);
  }());
  ASSERT_TRUE(r);
  EXPECT_GT(r->first, 0u);
  EXPECT_EQ(r->second, 0u);
}

TEST(Runtime, BlockingExceptionsReachTheCaller) {
  Runtime rt(Runtime::Options{.workers = 1});
  auto r = rt.block_on([]() -> Task<bool> {
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(r && *r);
}

// Two jobs submitted while the pool's one thread waits for work: that thread
// counts as idle until it runs again, so the second job must not be handed to
// it too and wait behind the first (here the first would wait out its 5 s).
TEST(BlockingPool, JobsSubmittedTogetherToOneIdleThreadRunAtOnce) {
  std::latch warmed(1), done(2);
  std::binary_semaphore second_ran(0);
  bool first_saw_second = false;
  BlockingPool pool(2, 10s, "pool-test");  // ends first, with its jobs
  pool.submit([&] { warmed.count_down(); });
  warmed.wait();
  std::this_thread::sleep_for(50ms);  // the thread is back waiting for work
  ASSERT_EQ(pool.threads(), 1u);

  pool.submit([&] {
    first_saw_second = second_ran.try_acquire_for(5s);
    done.count_down();
  });
  pool.submit([&] {
    second_ran.release();
    done.count_down();
  });
  done.wait();
  EXPECT_TRUE(first_saw_second);
  EXPECT_EQ(pool.threads(), 2u);
}

// A shutdown stops every task while the runtime's own tasks are still
// spawning more. A task whose stop reaches its context before its first run
// used to throw out of the context's run loop and end the process.
TEST(Runtime, ShutdownWhileTasksSpawnTasks) {
  for (int round = 0; round < 30; ++round) {
    Runtime rt(Runtime::Options{.workers = 3});
    auto spawner = [](Executor ex) -> Task<void> {
      for (int i = 0; i < 2000; ++i) {
        spawn_detached(ex, [](bool wait) -> Task<void> {
          if (wait) co_await sleep(1h);
        }(i % 2 == 0));
        if (i % 50 == 0) co_await sleep(0ms);
      }
    };
    auto ex = rt.executor();
    spawn_detached(ex, spawner(ex));
    spawn_detached(ex, spawner(ex));
    std::this_thread::sleep_for(std::chrono::microseconds(200 + round * 37 % 500));
    rt.shutdown(20ms);
  }
}

TEST(Runtime, ShutdownStopsWaitingTasksWithinTheGrace) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.workers = 2});
  std::atomic<int> unwound{0};
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 50; ++i) {
    rt->spawn([](std::atomic<int>& unwound) -> Task<void> {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } c{unwound};
      co_await sleep(1h);
    }(unwound)).detach();
  }
  rt->spawn([](Receiver<int> rx) -> Task<void> { co_await rx.recv(); }(std::move(rx))).detach();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt->shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(unwound.load(), 50);
}

}  // namespace
}  // namespace base
