// Runtime start-up (load, schedule objects, scratch; and on the simulated
// device the session and device schedules) on a synthetic DBN of 2,000
// schedules and 100,000 symbols, against opening the same file with the
// reader and reading its schedules and symbol properties (the peer). A
// program of a quarter of that (500 schedules, 25,000 symbols) shows whether
// mock start-up grows with four times the program as the peer grows over the
// same two files: held to 1.15x the peer's growth.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "bench/common/RunTimes.h"
#include "bench/common/ReaderPass.h"
#include "bench/common/SummaryReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "kivo/dbn_api/KivoDbnApi"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/utils/Profiler"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;
using kivo::runtime::KivoRuntime;

struct Files {
  fx::TempDir dir;
  std::map<int64_t, std::string> paths;

  const std::string& path(int64_t schedules) {
    auto found = paths.find(schedules);
    if (found != paths.end()) return found->second;
    fx::SyntheticSpec spec;
    spec.symbols = static_cast<uint32_t>(schedules) * 50;
    spec.schedules = static_cast<uint32_t>(schedules);
    spec.section_calls = static_cast<uint32_t>(schedules) * 5;
    fx::Program program = fx::MakeSyntheticProgram(spec);
    // Every symbol a section lists is passed by its calls' arguments, as a
    // program compiled for dynamic memory management has it.
    for (auto& section : program.sections) section.symbols.clear();
    const std::string path = dir.File("synthetic_" + std::to_string(schedules) + ".dbn");
    fx::WriteProgram(program, path);
    return paths.emplace(schedules, path).first->second;
  }
};

Files& files() {
  static Files f;
  return f;
}

kivo::runtime::KivoRuntimeParameters parameters() {
  kivo::runtime::KivoRuntimeParameters params;
  params.num_queues = 8;
  params.num_worker_threads = 4;
  params.hbm_scratch = true;
  return params;
}

void BM_ReaderPass(benchmark::State& state) {
  const std::string& path = files().path(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qv::bench::ReaderPass(path));
}

void Start(benchmark::State& state, bool mock) {
  const std::string& path = files().path(state.range(0));
  for (auto _ : state) {
    auto started = KivoRuntime::initialize(path, KivoRuntime::get_default_profiler(), mock, parameters());
    if (!started.is_ok()) {
      state.SkipWithError(qv::format("{}", *started.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(started->second->schedules().size());
  }
  state.counters["per_schedule_us"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StartMock(benchmark::State& state) { Start(state, true); }
void BM_StartSimulated(benchmark::State& state) { Start(state, false); }

BENCHMARK(BM_ReaderPass)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartMock)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSimulated)->Arg(2000)->Unit(benchmark::kMillisecond);

class RatioReporter : public qv::bench::SummaryReporter {
 public:
  RatioReporter() : SummaryReporter(qv::bench::RunTimes::by_full_name()) {}

  void Summary() const override {
    std::printf("\nRuntime start-up ratios:\n");
    auto ratio = [&](const char* over, const char* under) { return times_.ratio(over, under); };
    if (auto r = ratio("BM_StartMock/2000", "BM_ReaderPass/2000")) {
      qv::bench::print_ratio_line(44, "mock start-up vs reader pass", *r, 3.0);
    }
    if (auto r = ratio("BM_StartSimulated/2000", "BM_ReaderPass/2000")) {
      std::printf("  %-44s %6.2fx\n", "simulated-device start-up vs reader pass", *r);
    }
    qv::bench::print_growths(times_, 44,
                             {{"mock start-up, 2000 vs 500 schedules", "BM_StartMock/2000", "BM_StartMock/500",
                               "reader pass", "BM_ReaderPass/2000", "BM_ReaderPass/500"}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunWithSummary(
      argc, argv,
      [] {
        qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
        files().path(500);
        files().path(2000);
      },
      reporter);
}
