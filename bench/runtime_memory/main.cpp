// Runtime memory benchmarks. Each hot path runs next to a peer measured in the
// same run, and the ratios are printed at the end with their limits, each
// growth against its peer's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "bench/common/RunTimes.h"
#include "compiler/arch_spec/ArchSpec"

namespace kivo::runtime::bench {
namespace {

// A local static, built on first use, because other files call add_ratio from static initialisers
// that may run before this file's globals are constructed.
std::vector<Ratio>& ratios() {
  static std::vector<Ratio> all;
  return all;
}

std::vector<Growth>& growths() {
  static std::vector<Growth> all;
  return all;
}

// Keeps each run's time per iteration and items per second for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates and runs without iterations are left out; a repeated name overwrites its
      // earlier value, so the last run counts.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // In the case's own time unit, so both sides of a ratio need the same one; fixed_ns suits
      // cases left at the default nanoseconds.
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      // Present only for cases that call SetItemsProcessed.
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rates_[run.benchmark_name()] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Summary() const {
    std::printf("\nRatios:\n");
    for (const Ratio& r : ratios()) {
      const auto& values = r.throughput ? rates_ : times_;
      auto n = values.find(r.numerator);
      double denominator = r.fixed_ns;
      if (!r.denominator.empty()) {
        auto d = values.find(r.denominator);
        // A peer that did not run, for instance because of a filter, becomes 0 and ends in the
        // not-measured branch, which also prevents a division by zero.
        denominator = d == values.end() ? 0 : d->second;
      }
      if (n == values.end() || denominator == 0) {
        std::printf("  %-58s (not measured)\n", r.label.c_str());
        continue;
      }
      // For example, 850 ns per step over a fixed_ns of 1000.0 gives 0.85.
      const double ratio = n->second / denominator;
      if (r.limit == 0) {
        qv::bench::print_information_line(58, r.label.c_str(), ratio, r.reason.c_str());
      } else {
        qv::bench::print_ratio_line(58, r.label.c_str(), ratio, r.limit);
      }
    }
    for (const Growth& g : growths()) {
      // Needs all four times: 300 ns over 100 ns makes our growth 3.0, and a peer growth of 2.8
      // allows 1.15 * 2.8 = 3.22.
      const std::optional<double> ours = time_ratio(g.more, g.less), peer = time_ratio(g.peer_more, g.peer_less);
      if (!ours || !peer) {
        std::printf("  %-58s (not measured)\n", g.label.c_str());
        continue;
      }
      qv::bench::print_growth_line(58, g.label.c_str(), *ours, g.peer.c_str(), *peer);
    }
  }

 private:
  std::optional<double> time_ratio(const std::string& over, const std::string& under) const {
    auto a = times_.find(over), b = times_.find(under);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
};

}  // namespace

void add_ratio(Ratio ratio) { ratios().push_back(std::move(ratio)); }
void add_growth(Growth growth) { growths().push_back(std::move(growth)); }

}  // namespace kivo::runtime::bench

int main(int argc, char** argv) {
  // Sizes and regions follow the chip's 64-byte vectors.
  qv::spec::ArchSpec::set_arch(qv::spec::versions::v4_0_0);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so anything left ends the program before the checks
  // start.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both checks exit with status 1 on a mismatch, so nothing is timed unless the results agree.
  kivo::runtime::bench::check_first_fit_matches_peer();
  kivo::runtime::bench::check_region_paths_agree();
  kivo::runtime::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
