#pragma once

// A benchmark main that also reports, for declared pairs, the ratio of a
// measured case's time per iteration to its baseline's from the same run.
//
//   NORLA_BENCH_RATIO("BM_QueueHandoff", "BM_PostHandoff");
//   NORLA_BENCH_MAIN();

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norla_bench {

inline std::vector<std::pair<std::string, std::string>>& ratio_pairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

struct RatioRegistrar {
  RatioRegistrar(const char* measured, const char* baseline) {
    ratio_pairs().emplace_back(measured, baseline);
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
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace norla_bench

#define NORLA_BENCH_CONCAT2(a, b) a##b
#define NORLA_BENCH_CONCAT(a, b) NORLA_BENCH_CONCAT2(a, b)
#define NORLA_BENCH_RATIO(measured, baseline)                                      \
  static ::norla_bench::RatioRegistrar NORLA_BENCH_CONCAT(norla_ratio_, __LINE__)( \
      measured, baseline)

#define NORLA_BENCH_MAIN()                                          \
  int main(int argc, char** argv) {                                 \
    benchmark::Initialize(&argc, argv);                             \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::norla_bench::RatioReporter reporter;                          \
    benchmark::RunSpecifiedBenchmarks(&reporter);                   \
    benchmark::Shutdown();                                          \
    return 0;                                                       \
  }
