// Runtime start-up (load, schedule objects, scratch; and on the simulated
// device the session and device schedules) on a synthetic DBN of 2,000
// schedules and 100,000 symbols, against opening the same file with the
// reader and reading its schedules and symbol properties (the peer). A
// program of a quarter of that (500 schedules, 25,000 symbols) shows whether
// mock start-up grows with four times the program as the peer grows over the
// same two files: held to 1.15x the peer's growth.
// A chain of schedules that each call the next, the last running the one
// section call, starts against its peer, as many schedules that each run a
// section call of their own: both make the same number of device section
// calls, so the chain must cost no more, however long it is. A cycle of as
// many schedules (the last calling the first) is refused at start-up, and
// the refusal grows with the schedules as a reader pass over the same files
// grows (its peer).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

enum class Calls { kFlat, kChain, kCycle };

// N schedules and one section: each runs the section once (kFlat), or
// schedule i calls schedule i + 1 and the last runs the section (kChain) or
// calls the first (kCycle).
std::string small_program(fx::TempDir& dir, int64_t schedules, Calls calls) {
  fx::Program program;
  program.target = fx::DbnTargetDev::JYE;
  program.vsnodes.resize(1);
  program.vsnodes[0].ntiles = 4;
  program.sections = {{"s0", {}}};
  program.schedules.resize(static_cast<size_t>(schedules));
  for (int64_t i = 0; i < schedules; ++i) {
    fx::Schedule& schedule = program.schedules[static_cast<size_t>(i)];
    schedule.name = "schedule_" + std::to_string(i);
    const bool last = i + 1 == schedules;
    if (calls == Calls::kFlat || (calls == Calls::kChain && last)) schedule.CallSection({0, {}});
    if (calls == Calls::kCycle || (calls == Calls::kChain && !last)) {
      schedule.CallSchedule(static_cast<uint32_t>(last ? 0 : i + 1));
    }
  }
  const char* const kind = calls == Calls::kFlat ? "flat_" : calls == Calls::kChain ? "chain_" : "cycle_";
  const std::string path = dir.File(kind + std::to_string(schedules) + ".dbn");
  fx::WriteProgram(program, path);
  return path;
}

struct Files {
  fx::TempDir dir;
  std::map<int64_t, std::string> paths;

  std::map<std::pair<int64_t, Calls>, std::string> small_paths;

  const std::string& small(int64_t schedules, Calls calls) {
    auto found = small_paths.find({schedules, calls});
    if (found != small_paths.end()) return found->second;
    return small_paths.emplace(std::make_pair(schedules, calls), small_program(dir, schedules, calls)).first->second;
  }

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

void StartFile(benchmark::State& state, const std::string& path, bool mock) {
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

void Start(benchmark::State& state, bool mock) { StartFile(state, files().path(state.range(0)), mock); }

void BM_StartMock(benchmark::State& state) { Start(state, true); }
void BM_StartSimulated(benchmark::State& state) { Start(state, false); }
void BM_StartChainMock(benchmark::State& state) {
  StartFile(state, files().small(state.range(0), Calls::kChain), true);
}
void BM_StartFlatMock(benchmark::State& state) { StartFile(state, files().small(state.range(0), Calls::kFlat), true); }

void BM_CycleReaderPass(benchmark::State& state) {
  const std::string& path = files().small(state.range(0), Calls::kCycle);
  for (auto _ : state) benchmark::DoNotOptimize(qv::bench::ReaderPass(path));
}

void BM_RefuseCycleMock(benchmark::State& state) {
  const std::string& path = files().small(state.range(0), Calls::kCycle);
  for (auto _ : state) {
    auto started = KivoRuntime::initialize(path, KivoRuntime::get_default_profiler(), true, parameters());
    if (started.is_ok()) {
      state.SkipWithError("a cycle of schedules started");
      return;
    }
    benchmark::DoNotOptimize(started.error());
  }
}

BENCHMARK(BM_ReaderPass)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartMock)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSimulated)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartChainMock)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartFlatMock)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleReaderPass)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseCycleMock)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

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
      qv::bench::print_information_line(44, "simulated-device start-up vs reader pass", *r,
                                        "the device session and its schedules, which the peer does not make");
    }
    qv::bench::print_growths(times_, 44,
                             {{"mock start-up, 2000 vs 500 schedules", "BM_StartMock/2000", "BM_StartMock/500",
                               "reader pass", "BM_ReaderPass/2000", "BM_ReaderPass/500"},
                              {"chain start-up, 2000 vs 500 schedules", "BM_StartChainMock/2000",
                               "BM_StartChainMock/500", "flat schedules", "BM_StartFlatMock/2000",
                               "BM_StartFlatMock/500"},
                              {"cycle refusal, 2000 vs 500 schedules", "BM_RefuseCycleMock/2000",
                               "BM_RefuseCycleMock/500", "reader pass", "BM_CycleReaderPass/2000",
                               "BM_CycleReaderPass/500"}});
    if (auto r = ratio("BM_StartChainMock/2000", "BM_StartFlatMock/2000")) {
      qv::bench::print_ratio_line(44, "chain of 2000 calls vs 2000 flat schedules", *r, 2.0);
    }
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
        for (int64_t schedules : {500, 2000}) {
          for (Calls calls : {Calls::kFlat, Calls::kChain, Calls::kCycle}) files().small(schedules, calls);
        }
      },
      reporter);
}
