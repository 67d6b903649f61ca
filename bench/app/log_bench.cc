// What a log call costs its caller with the background writer behind it, and
// how many records a second the writer keeps up with.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/log_writer.h"
#include "app/rolling_file.h"
#include "base/log.h"
#include "base/log_json.h"
#include "bench/common/ratio_main.h"

namespace {

constexpr const char* kTarget = "marquen_norla_desktop::controller";
constexpr const char* kMessage = "the machine list was refreshed";

// The static's initializer runs once per process, so all benchmarks here share one directory.
// mkdtemp overwrites the XXXXXX in place, which is why the template is a mutable string.
std::filesystem::path bench_dir() {
  static std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norla-log-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Flooring drops the fraction of a second and never rounds up: 86,399.9 s becomes 86,399, so the
// last moment of a day isn't counted in the next.
std::int64_t today() {
  return app::utc_day(std::chrono::floor<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

// Leaves the writer installed as the process-wide log sink at level info, the level the benchmarks
// log at. The caller ends with uninstall, then stop.
std::shared_ptr<app::LogWriter> install_writer() {
  auto file = app::RollingFile::open({bench_dir(), "desktop", "jsonl", 7}, today());
  auto writer = std::make_shared<app::LogWriter>(std::move(*file));
  base::log::install(writer, base::log::Filter(base::log::Level::info));
  return writer;
}

void BM_LogCall(benchmark::State& state) {
  auto writer = install_writer();
  std::int64_t i = 0;
  for (auto _ : state) {
    base::log::info(kTarget, kMessage, {{"machines", i++}, {"project", "d1c6a2f0-5b1e-4c43-9d0e"}});
  }
  // Uninstalling first means no later log call reaches a stopped writer. Both steps come after the
  // timed loop, so shutdown isn't charged to the calls.
  base::log::uninstall();
  writer->stop();
  state.counters["dropped"] = static_cast<double>(writer->dropped());
}
BENCHMARK(BM_LogCall);

// Baseline: building and formatting the same record into a string.
void BM_FormatRecord(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    base::log::Field fields[] = {{"machines", i++}, {"project", "d1c6a2f0-5b1e-4c43-9d0e"}};
    auto line = base::log::format_json_line(
        {std::chrono::system_clock::now(), base::log::Level::info, kTarget, kMessage, fields});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatRecord);

// One iteration of the two benchmarks below is a whole batch, so 50 iterations count as 500,000
// items.
constexpr int kBatch = 10000;

// Records a second that reach the file: a batch logged, then waited for.
void BM_WriterSustained(benchmark::State& state) {
  auto writer = install_writer();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      base::log::info(kTarget, kMessage, {{"machines", i}, {"project", "d1c6a2f0-5b1e-4c43-9d0e"}});
    }
    // Inside the timed loop on purpose: without it the loop would measure only handing records
    // over, not getting them written.
    writer->flush();
  }
  base::log::uninstall();
  writer->stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["dropped"] = static_cast<double>(writer->dropped());
}
// Wall time, because the writing happens on another thread and the caller's CPU time would leave
// it out.
BENCHMARK(BM_WriterSustained)->UseRealTime();

// Baseline: the same records formatted and written by the caller itself.
void BM_FormatAndWriteDirectly(benchmark::State& state) {
  int fd = ::open((bench_dir() / "direct.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    for (int i = 0; i < kBatch; ++i) {
      base::log::Field fields[] = {{"machines", i}, {"project", "d1c6a2f0-5b1e-4c43-9d0e"}};
      buffer += base::log::format_json_line(
          {std::chrono::system_clock::now(), base::log::Level::info, kTarget, kMessage, fields});
      buffer += '\n';
    }
    // The whole batch goes out in one write call, so the system call's cost is spread over 10,000
    // records.
    benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FormatAndWriteDirectly)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_LogCall", "BM_FormatRecord");
// Both sides handle kBatch records per iteration, so their times compare directly.
NORLA_BENCH_RATIO("BM_WriterSustained", "BM_FormatAndWriteDirectly");
NORLA_BENCH_MAIN();
