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
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
        medians_.insert(r.run_name.str());
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 &&
                 !medians_.count(r.benchmark_name())) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        // Names without the run's suffixes (iterations, manual time).
        auto& counters = counters_[r.run_name.function_name];
        for (const auto& [name, c] : r.counters) counters[name] = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (measured / baseline time per iteration; below 1 is faster):\n");
    for (const auto& [measured, baseline] : ratio_pairs()) {
      for (const auto& [name, t] : times_) {
        // A pair names benchmarks without arguments; match every argument set.
        if (name.rfind(measured, 0) != 0) continue;
        std::string suffix = name.substr(measured.size());
        if (!suffix.empty() && suffix[0] != '/') continue;
        auto b = times_.find(baseline + suffix);
        if (b == times_.end()) b = times_.find(baseline);
        if (b == times_.end() || b->second <= 0) continue;
        std::printf("  %-60s %.3f  (vs %s)\n", name.c_str(), t / b->second, b->first.c_str());
      }
    }
    for (const auto& p : counter_pairs()) {
      auto m = counters_.find(p.measured);
      auto b = counters_.find(p.baseline);
      if (m == counters_.end() || b == counters_.end()) continue;
      auto mc = m->second.find(p.measured_counter);
      auto bc = b->second.find(p.baseline_counter);
      if (mc == m->second.end() || bc == b->second.end() || bc->second <= 0) continue;
      const std::string name = p.measured + " " + p.measured_counter;
      const std::string against = p.baseline + " " + p.baseline_counter;
      std::printf("  %-60s %.3f  (vs %s)\n", name.c_str(), mc->second / bc->second, against.c_str());
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
  std::set<std::string> medians_;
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
    return 0;                                                       \
  }
