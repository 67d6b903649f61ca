// A folder of 10,000 small files dropped from a GTK window onto a session
// window, against the agent stand-in (on a runtime of its own): while the
// drop is declared, its files walked and offered and the machine fetches
// them, how long the program's event loop is away between two passes, and
// how long a key pressed in the window takes to leave for the session. The
// baselines are the same measures with the session open and nothing
// dropped, in the same run.
//
// BM_LoopIdle / BM_LoopDuringDrop: the gaps between the loop's passes,
//   from the drag's start until the machine has every file (ms_p50, ms_p99,
//   ms_max).
// BM_KeysIdle / BM_KeysDuringDrop: an XTest key press until the session
//   loop hands the key to the input channel (ms_p50, ms_p99), keys 5 ms
//   apart from the drop on.
// The goal: the loop's p99 gap during the drop under 5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/testing/routed_session.h"
#include "app/testing/standins.h"
#include "base/log.h"
#include "base/runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "platform/gpu/testing/lavapipe.h"
#include "platform/x11data/data_thread.h"
#include "platform/xdnd/testing/peer_process.h"
#include "testing/agent/agent.h"
// Last: Xlib's macros (None, Bool, Status) break the headers above.
#include "platform/window/testing/x11_server_view.h"
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";
const int kFiles = static_cast<int>(bench::bench_size(10000, 1000));
constexpr int kKeys = 60;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters["ms_p50"] = v[v.size() / 2];
  state.counters["ms_p99"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  state.counters["ms_max"] = v.back();
  state.counters["samples"] = static_cast<double>(v.size());
}

// When each key press left the client for the session.
class KeyHandovers final : public base::log::Sink {
 public:
  void write(const base::log::Record& r) override {
    if (r.message != "ordered input leaves the client") return;
    bool key = false, pressed = false;
    for (const auto& f : r.fields) {
      if (f.key == "kind") key = std::get_if<std::string>(&f.value) && *std::get_if<std::string>(&f.value) == "key";
      if (f.key == "pressed") pressed = std::get_if<bool>(&f.value) && *std::get_if<bool>(&f.value);
    }
    if (!key || !pressed) return;
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  Clock::time_point at(std::size_t i) const {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// Presses and releases a key through XTest `keys` times, `gap` apart, each
// timed from its press to its hand-over.
std::vector<double> type_keys(const KeyHandovers& handovers, int keys, Clock::duration gap) {
  std::vector<double> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  const auto code = XKeysymToKeycode(d, 'a');
  for (int i = 0; i < keys; ++i) {
    const auto before = handovers.count();
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    XFlush(d);
    while (handovers.count() == before && Clock::now() - pressed < 5s) std::this_thread::sleep_for(100us);
    if (handovers.count() > before) out.push_back(ms(handovers.at(before) - pressed));
    std::this_thread::sleep_until(pressed + gap);
  }
  XCloseDisplay(d);
  return out;
}

void click(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  XCloseDisplay(d);
}

// Drives the program's loop and keeps the gaps between its passes while
// `recording` is set.
struct GapDriver {
  app::App& app;
  std::function<bool()> step;
  Clock::time_point deadline;
  std::atomic<bool> recording{false};
  std::vector<double> gaps;
  Clock::time_point last{};

  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) {
    app.new_events(loop, cause);
    loop.set_control_flow(platform::ControlFlow::poll);
  }
  void window_event(platform::ActiveEventLoop& loop, platform::window::WindowId w, platform::window::WindowEvent e) {
    app.window_event(loop, w, std::move(e));
  }
  void user_event(platform::ActiveEventLoop& loop, app::AppEvent e) { app.user_event(loop, std::move(e)); }
  void about_to_wait(platform::ActiveEventLoop& loop) {
    app.about_to_wait(loop);
    const auto now = Clock::now();
    if (recording && last != Clock::time_point{}) gaps.push_back(ms(now - last));
    last = now;
    if (step() || now > deadline) loop.exit();
  }
};

struct Measures {
  std::vector<double> idle_gaps, drop_gaps, idle_keys, drop_keys;
  bool offered_whole = false;
};

Measures measure() {
  Measures m;
  platform::gpu::testing::use_lavapipe();
  platform::window::testing::X11ServerView server;
  auto x11 = platform::x11data::DataThread::start();
  if (!server.d() || !x11) return m;
  auto handovers = std::make_shared<KeyHandovers>();
  base::log::Filter filter(base::log::Level::warn);
  filter.add("desktop_session::input", base::log::Level::debug);
  base::log::install(handovers, filter);

  base::Runtime runtime(base::Runtime::Options{.workers = 2});
  base::Runtime machine(base::Runtime::Options{.workers = 2});
  auto standins = app::testing::Standins::start_desktop(machine.executor(), 7, kMachine);
  if (!standins) return m;
  const auto& agent = standins->agent;

  std::string t = (fs::temp_directory_path() / "drop-pause-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const fs::path folder = dir / "many";
  fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << "file " << i;
  std::ofstream(dir / "text") << "a folder";
  setenv("XDND_PEER_TEXT_FILE", (dir / "text").c_str(), 1);
  platform::xdnd::testing::PeerProcess source({XDND_GTK_PEER, "source", "1400", "100", "file://" + folder.string()});
  auto source_rect = source.ready();
  if (!source_rect) return m;

  app::AppEventLoop loop;
  app::startup::AppParts parts;
  parts.x11_data = x11->get();
  parts.executor = runtime.executor();
  app::App program(app::Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));
  auto session = app::testing::start_routed_session(program, runtime, *standins, kMachine, kProject, 3);

  auto drags = agent->desktop()->drags();
  auto received = [&] {
    // The machine took the drop and has every file of it.
    for (const auto& d : drags->drops()) {
      if (d.file_offer) return agent->desktop()->record().received_files.size() >= static_cast<std::size_t>(kFiles);
    }
    return false;
  };
  enum class Phase { window, idle, dropping, done } phase = Phase::window;
  ::Window window = 0;
  platform::window::Rect rect;
  std::future<std::vector<double>> keys;
  std::future<void> pointer;
  Clock::time_point idle_until;
  GapDriver driver{program, nullptr, Clock::now() + 300s, {false}, {}, {}};
  driver.step = [&] {
    switch (phase) {
      case Phase::window:
        for (auto w : server.stacking()) {
          if (server.viewable(w) && server.utf8_property(w, "_NET_WM_NAME").find("Norla text window") != std::string::npos &&
              !server.atom_names(w, "XdndAware").empty()) {
            window = w;
          }
        }
        if (!window) return false;
        rect = server.client_rect(window);
        click(rect.x + 80, rect.y + static_cast<int>(rect.height) / 2);
        keys = std::async(std::launch::async, [&] { return type_keys(*handovers, kKeys, 5ms); });
        idle_until = Clock::now() + 2s;
        driver.recording = true;
        phase = Phase::idle;
        return false;
      case Phase::idle:
        if (Clock::now() < idle_until || keys.wait_for(0s) != std::future_status::ready) return false;
        m.idle_keys = keys.get();
        m.idle_gaps = std::move(driver.gaps);
        driver.gaps.clear();
        pointer = std::async(std::launch::async, [&] {
          platform::xdnd::testing::drag_pointer(source_rect->x + 50, source_rect->y + 50, rect.x + 80,
                                                rect.y + static_cast<int>(rect.height) / 2);
          // The window takes the keys again (the drop left the focus with
          // the source), then they follow the drop at once.
          click(rect.x + 80, rect.y + static_cast<int>(rect.height) / 2);
        });
        phase = Phase::dropping;
        return false;
      case Phase::dropping:
        if (!keys.valid() && pointer.wait_for(0s) == std::future_status::ready) {
          keys = std::async(std::launch::async, [&] { return type_keys(*handovers, kKeys, 5ms); });
        }
        if (!keys.valid() || keys.wait_for(0s) != std::future_status::ready || !received()) return false;
        m.drop_keys = keys.get();
        m.drop_gaps = std::move(driver.gaps);
        m.offered_whole = true;
        phase = Phase::done;
        return true;
      case Phase::done:
        return true;
    }
    return true;
  };
  loop.run(driver);
  if (pointer.valid()) pointer.wait();
  if (keys.valid()) keys.wait();
  base::log::uninstall();
  agent->stop();
  runtime.shutdown(2s);
  machine.shutdown(2s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return m;
}

const Measures& measures() {
  static const Measures m = measure();
  return m;
}

void run_case(benchmark::State& state, const std::vector<double>& samples) {
  if (!measures().offered_whole) {
    state.SkipWithError("the drop did not reach the machine whole");
    return;
  }
  for (auto _ : state) {
  }
  report(state, samples);
}

void BM_LoopIdle(benchmark::State& state) { run_case(state, measures().idle_gaps); }
void BM_LoopDuringDrop(benchmark::State& state) { run_case(state, measures().drop_gaps); }
void BM_KeysIdle(benchmark::State& state) { run_case(state, measures().idle_keys); }
void BM_KeysDuringDrop(benchmark::State& state) { run_case(state, measures().drop_keys); }

}  // namespace

BENCHMARK(BM_LoopIdle)->Iterations(1);
BENCHMARK(BM_LoopDuringDrop)->Iterations(1);
BENCHMARK(BM_KeysIdle)->Iterations(1);
BENCHMARK(BM_KeysDuringDrop)->Iterations(1);

NORLA_BENCH_COUNTER_RATIO("BM_LoopDuringDrop", "ms_p99", "BM_LoopIdle", "ms_p99");
NORLA_BENCH_COUNTER_RATIO("BM_KeysDuringDrop", "ms_p99", "BM_KeysIdle", "ms_p99");
NORLA_BENCH_MAIN();
