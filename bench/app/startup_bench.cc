// Time from starting the program to its running event loop, against
// starting a process that does nothing.
#include <chrono>
#include <filesystem>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "bench/common/ratio_main.h"

namespace {

void BM_StartupToEventLoop(benchmark::State& state) {
  int failures = 0;
  for (auto _ : state) {
    // A new home for each round, made with the clock stopped: a log left by an earlier start could
    // otherwise be taken for this one's.
    state.PauseTiming();
    app::testing::TempDir home, out;
    std::filesystem::create_directory(home / "run");
    std::vector<std::string> env{"HOME=" + home.path().string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin"};
    auto log_dir = home / ".local/share/net.marquen.norla-desktop/diagnostics";
    state.ResumeTiming();

    app::testing::Process p(NORLA_DESKTOP_BINARY, {}, env, out.path(), "desktop");
    bool running = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the log files for the line that tells of the running loop, for 20 seconds at most.
    // While the directory does not exist, the iterator sets ec and the scan is tried again.
    while (!running && std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(log_dir, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        running = app::testing::read_text(it->path()).find("the event loop runs") != std::string::npos;
      }
      // Short against a start in milliseconds, so the polling adds little to the figure.
      if (!running) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    state.PauseTiming();
    // Adds 1 for a start that never reached its loop. Stopping the program comes after the pause
    // and is not timed.
    failures += !running;
    p.signal(SIGTERM);
    p.wait(std::chrono::seconds(20));
    state.ResumeTiming();
  }
  state.counters["failures"] = failures;
}
BENCHMARK(BM_StartupToEventLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartTrue(benchmark::State& state) {
  app::testing::TempDir out;
  for (auto _ : state) {
    // Timed from the start to the exit, as this process has no loop to wait for.
    app::testing::Process p("/bin/true", {}, {}, out.path(), "true");
    p.wait(std::chrono::seconds(20));
  }
}
BENCHMARK(BM_StartTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_StartupToEventLoop", "BM_StartTrue");
NORLA_BENCH_MAIN();
