// A console reporter that also keeps each case's real time per iteration in
// nanoseconds per bit of a record of known size, for a summary after the table.
// A program that measures records of several sizes names each case's size
// with SetBits; the others use the size given to the constructor.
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
      const auto sized = bits_of_.find(run.run_name.function_name);
      const std::size_t bits = sized == bits_of_.end() ? bits_ : sized->second;
      ns_per_bit[run.run_name.function_name] = run.GetAdjustedRealTime() * 1e9 /
                                               benchmark::GetTimeUnitMultiplier(run.time_unit) /
                                               static_cast<double>(bits);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void SetBits(const std::string& function_name, std::size_t bits) { bits_of_[function_name] = bits; }

  std::map<std::string, double> ns_per_bit;

 private:
  std::size_t bits_;
  std::map<std::string, std::size_t> bits_of_;
};

}  // namespace qv::bench
