// qv::format against fmt::format on the same arguments, case by case. Each qv
// case reports the ratio of its time to its fmt peer's as the counter
// "ratio_vs_fmt" and a summary line with the limits is printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/RunTimes.h"
#include "qvbase/strings/FormatAdapters"

namespace {

struct Inputs {
  std::int64_t i = -1234567;
  std::uint64_t u = 18446744073709ull;
  int small = 42;
  std::string s = "segment_table";
  std::string long_s = std::string(200, 'x');
  double d = 3.14159265358979;
  double big = 1.0e20;
  float f = 0.1f;
};
Inputs const kIn;

// One case: a name, a limit, and the two bodies.
struct Case {
  char const* name;
  double limit;
  std::string (*qv_fn)();
  std::string (*fmt_fn)();
};

Case const kCases[] = {
    {"int", 1.3, [] { return qv::format("{}", kIn.small); }, [] { return fmt::format("{}", kIn.small); }},
    {"ints3", 1.3, [] { return qv::format("a={} b={} c={}", kIn.i, kIn.u, kIn.small); },
     [] { return fmt::format("a={} b={} c={}", kIn.i, kIn.u, kIn.small); }},
    {"string", 1.3, [] { return qv::format("name: {}", kIn.s); }, [] { return fmt::format("name: {}", kIn.s); }},
    {"strings2", 1.3, [] { return qv::format("{} -> {}", kIn.s, kIn.long_s); },
     [] { return fmt::format("{} -> {}", kIn.s, kIn.long_s); }},
    {"mixed", 1.3, [] { return qv::format("Failed to allocate {} bytes in {}!", kIn.u, kIn.s); },
     [] { return fmt::format("Failed to allocate {} bytes in {}!", kIn.u, kIn.s); }},
    {"double", 1.3, [] { return qv::format("{}", kIn.d); }, [] { return fmt::format("{}", kIn.d); }},
    {"doubles3", 3.0, [] { return qv::format("{} {} {}", kIn.d, kIn.big, kIn.f); },
     [] { return fmt::format("{} {} {}", kIn.d, kIn.big, kIn.f); }},
};

void run(benchmark::State& state, Case const& c, bool use_qv) {
  for (auto _ : state) {
    std::string out = use_qv ? c.qv_fn() : c.fmt_fn();
    benchmark::DoNotOptimize(out);
  }
}

void register_all() {
  for (Case const& c : kCases) {
    // fmt first, so that each qv case can report its ratio to a finished peer.
    benchmark::RegisterBenchmark((std::string("fmt/") + c.name).c_str(), [&c](benchmark::State& state) {
      run(state, c, false);
    });
    benchmark::RegisterBenchmark((std::string("qv/") + c.name).c_str(), [&c](benchmark::State& state) {
      run(state, c, true);
    });
  }
}

// Collects per-iteration real times, so that the summary can divide them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    times_.record(runs);
    std::vector<Run> annotated = runs;
    for (Run& run : annotated) {
      std::string const name = run.run_name.function_name;
      if (name.rfind("qv/", 0) != 0) {
        run.counters["ratio_vs_fmt"] = benchmark::Counter(1.0);  // keeps one column layout
        continue;
      }
      std::optional<double> peer = times_.time("fmt/" + name.substr(3));
      if (peer && *peer > 0) {
        run.counters["ratio_vs_fmt"] = benchmark::Counter(run.GetAdjustedRealTime() / *peer);
      }
    }
    ConsoleReporter::ReportRuns(annotated);
  }

  void Summary() const {
    std::printf("\nqv::format / fmt::format (limit):\n");
    bool all_ok = true;
    int measured = 0;
    for (Case const& c : kCases) {
      std::optional<double> ratio = times_.ratio(std::string("qv/") + c.name, std::string("fmt/") + c.name);
      if (!ratio) continue;
      ++measured;
      all_ok = qv::bench::print_ratio_line(10, c.name, *ratio, c.limit) && all_ok;
    }
    if (measured == 0) {
      std::printf("  (no case ran with its peer)\n");
    } else {
      std::printf("%s\n", all_ok ? "all cases within their limits" : "some cases over their limits");
    }
  }

 private:
  // With repetitions, the mean of each case stands for it.
  qv::bench::RunTimes times_{qv::bench::RunTimes::Repeated::kMean};
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
