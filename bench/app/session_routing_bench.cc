// Routing a window event to the session host that owns the window, with 1 to
// 8 running sessions of 4 windows each, against the bare hash lookups the
// routing cannot do without (one per host). The event is pointer motion on
// a window of the last host visited, the common and the costliest case;
// an event of a window no host owns shows the routing alone. Allocations
// are counted per event.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/session/session_hosts.h"
#include "bench/common/allocation_count.h"
#include "bench/common/ratio_main.h"
#include "desktop/native/host/testing/recording_presenter.h"
#include "platform/window/testing/fake_desktop.h"


namespace {

namespace sev = desktop::session::seamless_event;
namespace pw = platform::window;
using app::session::SessionHosts;

constexpr int kWindowsPerHost = 4;

struct Sessions {
  explicit Sessions(int hosts)
      : hosts_(
            [] { return std::make_unique<desktop::native::host::testing::RecordingPresenter>(); }, {}) {
    for (int h = 0; h < hosts; ++h) {
      // Machine ids are 36-character UUID texts.
      std::string id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f" + std::to_string(h);
      app::session::SessionKey key{};
      key.fill(static_cast<std::uint8_t>(h + 1));
      auto [tx, rx] = base::unbounded<app::session::HostEvent>();
      receivers.push_back(std::move(rx));
      auto canvases = std::make_shared<desktop::session::CanvasMap>();
      hosts_.start(&desktop, id, key, tx, canvases);
      auto send = [&](app::session::SeamlessEvent e) {
        hosts_.handle_event(id, key, std::make_shared<app::session::SeamlessEvent>(std::move(e)));
      };
      send(sev::SessionReady{false});
      for (std::uint64_t w = 1; w <= kWindowsPerHost; ++w) {
        desktop::session::wv1::Window record;
        record.window_id = w;
        record.geometry = {static_cast<std::int32_t>(100 * w), 100, 200, 150};
        record.title = "Window";
        send(sev::Window{record});
        (void)canvases->write_draws(w, 200, 150, 0, {});
      }
      send(sev::CanvasesChanged{{1, 2, 3, 4}});
      last_window = hosts_.host(id)->local_window(kWindowsPerHost)->window->id();
    }
    hosts_.about_to_wait();
  }

  platform::window::testing::FakeDesktop desktop;
  std::vector<base::Receiver<app::session::HostEvent>> receivers;
  SessionHosts hosts_;
  pw::WindowId last_window = 0;
};

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_event"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
}

void BM_WindowEventRouting(benchmark::State& state) {
  Sessions s(static_cast<int>(state.range(0)));
  pw::WindowEvent event = pw::event::PointerMoved{{50, 40}};
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.hosts_.window_event(s.last_window, event));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_WindowEventRouting)->DenseRange(1, 8);

void BM_WindowEventOfNoHost(benchmark::State& state) {
  Sessions s(static_cast<int>(state.range(0)));
  pw::WindowEvent event = pw::event::PointerMoved{{50, 40}};
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.hosts_.window_event(0xFFFFFFFF, event));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_WindowEventOfNoHost)->DenseRange(1, 8);

// The floor: one lookup in each host's window table, nothing else.
void BM_BareLookups(benchmark::State& state) {
  std::vector<std::unordered_map<pw::WindowId, std::uint64_t>> tables(static_cast<std::size_t>(state.range(0)));
  pw::WindowId next = 1;
  for (auto& t : tables) {
    for (int w = 0; w < kWindowsPerHost; ++w) t.emplace(next++, w);
  }
  pw::WindowId target = next - 1;
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    const std::uint64_t* found = nullptr;
    for (auto& t : tables) {
      benchmark::DoNotOptimize(t);
      auto it = t.find(target);
      if (it != t.end()) {
        found = &it->second;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_BareLookups)->DenseRange(1, 8);

}  // namespace

NORLA_BENCH_RATIO("BM_WindowEventRouting", "BM_BareLookups");
NORLA_BENCH_RATIO("BM_WindowEventOfNoHost", "BM_BareLookups");
NORLA_BENCH_MAIN();
