// Queue hand-off cost against a bare post of a handler on the same context.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "base/queue.h"
#include "base/task.h"
#include "bench/common/ratio_main.h"

namespace {

using namespace base;

// The bare hand-off between two coroutines: the waiting side parks its
// completion handler in a mailbox and the sending side posts it with the
// value. No lock, no cancellation, no close: the least a hand-off can do.
struct Mailbox {
  std::optional<asio::any_completion_handler<void(int)>> waiter;
  std::optional<int> value;

  auto take() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
        [this](auto h) {
          if (value) {
            int v = *value;
            value.reset();
            asio::post(asio::append(std::move(h), v));
          } else {
            waiter.emplace(std::move(h));
          }
        },
        asio::use_awaitable);
  }
  void put(asio::io_context& io, int v) {
    if (waiter) {
      auto h = std::move(*waiter);
      waiter.reset();
      asio::post(io, [h = std::move(h), v]() mutable { std::move(h)(v); });
    } else {
      value = v;
    }
  }
};

void BM_PostHandoff(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    Mailbox a, b;
    auto ping = [](asio::io_context& io, Mailbox& out, Mailbox& in) -> Task<void> {
      out.put(io, 1000);
      for (;;) {
        int v = co_await in.take();
        if (v <= 1) break;
        out.put(io, v - 1);
      }
    };
    auto pong = [](asio::io_context& io, Mailbox& out, Mailbox& in) -> Task<void> {
      for (;;) {
        int v = co_await in.take();
        out.put(io, v - 1);
        if (v <= 2) break;
      }
    };
    asio::co_spawn(io, ping(io, a, b), asio::detached);
    asio::co_spawn(io, pong(io, b, a), asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PostHandoff);

// One hop: a task sends on a queue that the other task waits on.
void BM_QueueHandoff(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto [a_tx, a_rx] = unbounded<int>();
    auto [b_tx, b_rx] = unbounded<int>();
    auto ping = [](Sender<int> tx, Receiver<int> rx) -> Task<void> {
      tx.send_now(1000);
      while (auto v = co_await rx.recv()) {
        if (*v <= 1) break;
        tx.send_now(*v - 1);
      }
    };
    auto pong = [](Sender<int> tx, Receiver<int> rx) -> Task<void> {
      while (auto v = co_await rx.recv()) {
        tx.send_now(*v - 1);
        if (*v <= 2) break;
      }
    };
    auto h1 = spawn(io.get_executor(), ping(std::move(a_tx), std::move(b_rx)));
    auto h2 = spawn(io.get_executor(), pong(std::move(b_tx), std::move(a_rx)));
    h1.detach();
    h2.detach();
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_QueueHandoff);


// Throughput across threads: a producer thread hands 100k values to a
// consumer on the context, by posting handlers or by a queue.
void BM_PostAcrossThreads(benchmark::State& state) {
  constexpr int kN = 100000;
  for (auto _ : state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    long sum = 0;
    std::thread consumer([&] { io.run(); });
    for (int i = 0; i < kN; ++i) asio::post(io, [&sum, i] { sum += i; });
    asio::post(io, [&] { guard.reset(); });
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_PostAcrossThreads)->UseRealTime();

void BM_QueueAcrossThreads(benchmark::State& state) {
  constexpr int kN = 100000;
  for (auto _ : state) {
    asio::io_context io;
    auto [tx, rx] = unbounded<int>();
    long sum = 0;
    auto h = spawn(io.get_executor(), [](Receiver<int> rx, long& sum) -> Task<void> {
      while (auto v = co_await rx.recv()) sum += *v;
    }(std::move(rx), sum));
    h.detach();
    std::thread consumer([&] { io.run(); });
    for (int i = 0; i < kN; ++i) tx.send_now(i);
    tx = Sender<int>();
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_QueueAcrossThreads)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_QueueHandoff", "BM_PostHandoff");
NORLA_BENCH_RATIO("BM_QueueAcrossThreads", "BM_PostAcrossThreads");
NORLA_BENCH_MAIN();
