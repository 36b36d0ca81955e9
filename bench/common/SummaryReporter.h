// A console reporter that keeps each case's time per iteration and, after the
// table, prints a summary of ratios from them; and the main that runs one.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/common/RunTimes.h"

namespace qv::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(RunTimes times = RunTimes()) : times_(times) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    times_.record(runs);
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints the ratios of the cases that ran.
  virtual void Summary() const = 0;

 protected:
  RunTimes times_;
};

// A summary reporter for cases run with repetitions on a shared machine: the
// median run of each case counts, and cases are known by their full names
// ("BM_Load/12500/repeats:5").
class MedianSummaryReporter : public SummaryReporter {
 public:
  MedianSummaryReporter() : SummaryReporter(RunTimes(RunTimes::Repeated::kMedian, RunTimes::Key::kFullName)) {}
};

// A benchmark program's main: parses the flags, runs `prepare` so that what it
// sets up is not timed, runs the cases through `reporter`, then prints its
// summary.
inline int RunWithSummary(int argc, char** argv, void (*prepare)(), SummaryReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  prepare();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}

// As RunWithSummary, with the repetitions of all cases run in a random
// interleaved order unless the command line says otherwise: on a shared
// machine the load changes within a run, and cases run one after another
// would each meet a different share of it, so a ratio of two cases would
// measure the load as much as the code.
inline int RunInterleavedWithSummary(int argc, char** argv, void (*prepare)(), SummaryReporter& reporter) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  // Flags are read in order, so one given on the command line wins.
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return RunWithSummary(count, args.data(), prepare, reporter);
}

}  // namespace qv::bench
