#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ovt::bench {

// The console table, then each benchmark's time as a ratio of the baseline's (with
// repetitions, the medians').
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `baseline`: the benchmark's function name; `per`: what one iteration is ("payload").
  RatioReporter(std::string baseline, std::string per)
      : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Defaults : OO_Tabular),
        baseline_(std::move(baseline)),
        per_(std::move(per)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto baseline = nanoseconds_.find(baseline_);
    if (baseline == nanoseconds_.end()) return;
    for (const auto& [name, ns] : nanoseconds_) {
      if (name == baseline->first) continue;
      std::printf("%s: %.1f ns per %s (%.1f M/s), %.3f of %s's time (%.1fx faster)\n", name.c_str(), ns, per_.c_str(),
                  1e3 / ns, ns / baseline->second, baseline_.c_str(), baseline->second / ns);
    }
  }

 private:
  std::string baseline_;
  std::string per_;
  std::map<std::string, double> nanoseconds_;
};

// Runs the benchmarks of the command line with a RatioReporter.
inline int runWithRatios(int argc, char** argv, const char* baseline, const char* per) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(baseline, per);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace ovt::bench
