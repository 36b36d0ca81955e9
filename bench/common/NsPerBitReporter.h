// A console reporter that also keeps each case's real time per iteration in
// nanoseconds per bit of a record of known size, for a summary after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

class NsPerBitReporter : public benchmark::ConsoleReporter {
 public:
  explicit NsPerBitReporter(std::size_t bits) : bits_(bits) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ns_per_bit[run.run_name.function_name] = run.GetAdjustedRealTime() * 1e9 /
                                               benchmark::GetTimeUnitMultiplier(run.time_unit) /
                                               static_cast<double>(bits_);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> ns_per_bit;

 private:
  std::size_t bits_;
};

}  // namespace qv::bench
