#pragma once

// A benchmark main that also reports, for declared pairs, the ratio of a
// measured case's time per iteration to its baseline's from the same run,
// or of a counter both report (a median, where one stall must not swing it).
//
//   NORLA_BENCH_RATIO("BM_QueueHandoff", "BM_PostHandoff");
//   NORLA_BENCH_COUNTER_RATIO("BM_Keypress", "ms_p50", "BM_BareRoundTrip", "ms_p50");
//   NORLA_BENCH_MAIN();

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/allocator_tuning.h"

namespace norla_bench {

// Set by a benchmark whose failed cases fail the run (the test build's check
// of it), rather than only printing their error.
inline bool& errors_fail_the_run() {
  static bool fail = false;
  return fail;
}

inline std::vector<std::pair<std::string, std::string>>& ratio_pairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

struct CounterPair {
  std::string measured, measured_counter, baseline, baseline_counter;
};

inline std::vector<CounterPair>& counter_pairs() {
  static std::vector<CounterPair> pairs;
  return pairs;
}

struct RatioRegistrar {
  RatioRegistrar(const char* measured, const char* baseline) {
    ratio_pairs().emplace_back(measured, baseline);
  }
  RatioRegistrar(const char* measured, const char* measured_counter, const char* baseline,
                 const char* baseline_counter) {
    counter_pairs().push_back({measured, measured_counter, baseline, baseline_counter});
  }
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the case.
    for (const auto& r : runs) {
      if (r.error_occurred) ++errors_;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
        medians_.insert(r.run_name.str());
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 &&
                 !medians_.count(r.benchmark_name())) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        // Names with their arguments but without the run's other suffixes
        // (iterations, manual time).
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        auto& counters = counters_[name];
        for (const auto& [counter, c] : r.counters) counters[counter] = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::size_t errors() const { return errors_; }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nratios (measured / baseline: of the time per iteration, below 1 is faster; or of the counter "
        "named):\n");
    for (const auto& [measured, baseline] : ratio_pairs()) {
      for (const auto& [name, t] : times_) {
        auto b = baseline_of(times_, name, measured, baseline);
        if (b == times_.end() || b->second <= 0) continue;
        std::printf("  %-60s %.3f  (vs %s)\n", name.c_str(), t / b->second, b->first.c_str());
      }
    }
    for (const auto& p : counter_pairs()) {
      for (const auto& [name, measured] : counters_) {
        auto b = baseline_of(counters_, name, p.measured, p.baseline);
        if (b == counters_.end()) continue;
        auto mc = measured.find(p.measured_counter);
        auto bc = b->second.find(p.baseline_counter);
        if (mc == measured.end() || bc == b->second.end() || bc->second <= 0) continue;
        const std::string row = name + " " + p.measured_counter;
        const std::string against = b->first + " " + p.baseline_counter;
        std::printf("  %-60s %.3f  (vs %s)\n", row.c_str(), mc->second / bc->second, against.c_str());
      }
    }
  }

 private:
  // The baseline of the case `name` when it is one of `measured`: a pair
  // names benchmarks without arguments, so each argument set of the
  // measured case meets the baseline's same set, or the baseline without
  // arguments.
  template <typename Table>
  static typename Table::const_iterator baseline_of(const Table& table, const std::string& name,
                                                    const std::string& measured, const std::string& baseline) {
    if (name.rfind(measured, 0) != 0) return table.end();
    const std::string suffix = name.substr(measured.size());
    if (!suffix.empty() && suffix[0] != '/') return table.end();
    auto b = table.find(baseline + suffix);
    return b != table.end() ? b : table.find(baseline);
  }

  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
  std::set<std::string> medians_;
  std::size_t errors_ = 0;
};

}  // namespace norla_bench

#define NORLA_BENCH_CONCAT2(a, b) a##b
#define NORLA_BENCH_CONCAT(a, b) NORLA_BENCH_CONCAT2(a, b)
#define NORLA_BENCH_RATIO(measured, baseline)                                      \
  static ::norla_bench::RatioRegistrar NORLA_BENCH_CONCAT(norla_ratio_, __LINE__)( \
      measured, baseline)

#define NORLA_BENCH_COUNTER_RATIO(measured, measured_counter, baseline, baseline_counter) \
  static ::norla_bench::RatioRegistrar NORLA_BENCH_CONCAT(norla_ratio_, __LINE__)(        \
      measured, measured_counter, baseline, baseline_counter)

#define NORLA_BENCH_MAIN()                                          \
  int main(int argc, char** argv) {                                 \
    /* The heap thresholds the program runs with. */                \
    (void)::base::keep_stream_buffers_mapped();                     \
    benchmark::Initialize(&argc, argv);                             \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::norla_bench::RatioReporter reporter;                          \
    benchmark::RunSpecifiedBenchmarks(&reporter);                   \
    benchmark::Shutdown();                                          \
    return reporter.errors() > 0 && ::norla_bench::errors_fail_the_run() ? 1 : 0; \
  }
