// A console reporter that keeps each case's bytes per second and real time
// per iteration by its full name ("BM_Memcpy/real_time"), so that a summary
// printed from Finalize, after the table, can set a case against its peer
// found by the start of its name; and the main that runs one.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qv::bench {

class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // The bytes per second of the first case whose name starts with `prefix`;
  // 0 when none ran.
  double rate(const std::string& prefix) const { return first(rates_, prefix); }

  // The real time per iteration of the first case whose name starts with
  // `prefix`; 0 when none ran.
  double time(const std::string& prefix) const { return first(times_, prefix); }

 private:
  static double first(const std::map<std::string, double>& values, const std::string& prefix) {
    for (const auto& [name, value] : values) {
      if (name.rfind(prefix, 0) == 0) return value;
    }
    return 0;
  }

  std::map<std::string, double> rates_;
  std::map<std::string, double> times_;
};

// A benchmark program's main whose reporter prints its summary itself.
inline int RunReported(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qv::bench
