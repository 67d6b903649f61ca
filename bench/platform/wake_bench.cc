// How fast a send through the event-loop proxy wakes the loop sleeping in
// the window system (a window open, as in the running program), against a
// bare condition-variable hand-off between the same two threads. Both run
// the same pacing: the sender waits for the receiver's go, lets it fall
// asleep, stamps the time and sends.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/common/ratio_main.h"
#include "platform/event_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The sending thread: one stamped send per go.
class Pacer {
 public:
  // The constructor starts the thread, which copies `send` and runs it without holding mu_, so
  // whatever `send` refers to must outlive the Pacer.
  template <typename Send>
  explicit Pacer(Send send)
      : thread_([this, send] {
          std::unique_lock lock(mu_);
          while (true) {
            cv_.wait(lock, [&] { return go_ || stop_; });
            if (stop_) return;
            go_ = false;
            // Unlocked for the sleep and the send, so go() never waits on them; a stop set
            // meanwhile is seen by the next wait, whose predicate reads the flag.
            lock.unlock();
            std::this_thread::sleep_for(200us);  // the receiver falls asleep
            send(Clock::now());
            lock.lock();
          }
        }) {}
  ~Pacer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void go() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // A flag, not a count: a second go() before the thread takes the first adds no send, so callers
  // wait for one send to arrive before asking again.
  bool go_ = false, stop_ = false;
  // Declared last, so the mutex, condition and flags exist before the thread first touches them.
  std::thread thread_;
};

struct Figures {
  double median_us = 0, p99_us = 0;
};
Figures g_baseline;

// Sorts `us` in place and picks by index: 200 samples give us[100] as the median and us[198] as
// p99. With no samples it sets no counters and returns zeros.
Figures report(benchmark::State& state, std::vector<double>& us) {
  Figures f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["median_us"] = f.median_us;
  state.counters["p99_us"] = f.p99_us;
  return f;
}

void BM_CondvarHandoff(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> sent;
  // Declared after mu, cv and sent, so it is destroyed, and its thread joined, before they go.
  Pacer pacer([&](Clock::time_point t) {
    {
      std::lock_guard lock(mu);
      sent = t;
    }
    cv.notify_one();
  });
  std::vector<double> us;
  for (auto _ : state) {
    pacer.go();
    std::unique_lock lock(mu);
    // The predicate also covers a send that came before this wait began, whose notify would
    // otherwise be lost.
    cv.wait(lock, [&] { return sent.has_value(); });
    double d = std::chrono::duration<double, std::micro>(Clock::now() - *sent).count();
    sent.reset();
    us.push_back(d);
    // Seconds, from microseconds: 250 us is reported as 0.00025. The pacer's 200 us sleep lies
    // before the stamp and is not counted.
    state.SetIterationTime(d / 1e6);
  }
  g_baseline = report(state, us);
}

struct WakeHandler {
  explicit WakeHandler(benchmark::State& s) : state(s) {}
  benchmark::State& state;
  Pacer* pacer = nullptr;
  std::unique_ptr<platform::window::Window> window;
  std::vector<double> us;
  std::string error;
  // Makes the window, then asks KeepRunning for the first iteration; user_event asks for each
  // later one, so the event loop takes the place of the usual benchmark loop.
  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) {
    if (cause != platform::StartCause::init) return;
    auto d = loop.desktop();
    if (!d) {
      error = d.error();
      loop.exit();
      return;
    }
    platform::window::WindowAttributes a;
    a.inner_size = {200, 100};
    auto w = (*d)->create_window(a);
    if (!w) {
      error = w.error();
      loop.exit();
      return;
    }
    window = std::move(*w);
    if (state.KeepRunning()) {
      pacer->go();
    } else {
      loop.exit();
    }
  }
  void window_event(platform::ActiveEventLoop&, platform::window::WindowId,
                    platform::window::WindowEvent) {}
  void user_event(platform::ActiveEventLoop& loop, Clock::time_point sent) {
    double d = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
    if (state.KeepRunning()) {
      pacer->go();
    } else {
      loop.exit();
    }
  }
  void about_to_wait(platform::ActiveEventLoop&) {}
};

void BM_ProxyWake(benchmark::State& state) {
  platform::EventLoop<Clock::time_point> loop;
  auto proxy = loop.create_proxy();
  WakeHandler h(state);
  {
    // Scoped so that the sending thread has joined before the window and the loop are destroyed.
    Pacer pacer([proxy](Clock::time_point t) { (void)proxy.send(t); });
    h.pacer = &pacer;
    loop.run(h);
  }
  h.window.reset();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  Figures f = report(state, h.us);
  // Without a baseline the median is 0 and the ratios are left out; p99 is never below the median,
  // so this one check guards both divisions.
  if (g_baseline.median_us > 0) {
    state.counters["median_ratio"] = f.median_us / g_baseline.median_us;
    state.counters["p99_ratio"] = f.p99_us / g_baseline.p99_us;
  }
}

// Registered first, so that by default it runs first and g_baseline is filled when BM_ProxyWake
// reads it.
BENCHMARK(BM_CondvarHandoff)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyWake)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

NORLA_BENCH_RATIO("BM_ProxyWake", "BM_CondvarHandoff");
NORLA_BENCH_MAIN();
