// KivoSchedule::run of a schedule whose argins are already final, with k
// random-number argins (k = 0, 16, 256), in mock mode and on the simulated
// device, against a bare ZuntaSchedule::run of the same device schedule (the
// peer). The run adds the finalisation check, k seed draws and the argin
// update; its limit is 1.5 times the bare run on the simulated device
// (in mock mode the bare run returns at once: that ratio is printed only).
//
// Every case runs nine repetitions, the repetitions of all cases in a random
// interleaved order, and the medians count: one run of each case, the runs
// of one side after those of the other, set two stretches of a shared
// machine's load against each other (one such figure read 2.45x, the next
// 0.78x, the rest 1.34-1.36x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/common/RunTimes.h"
#include "bench/common/SummaryReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;
using namespace kivo::runtime;

// Two instructions (the device creates schedules of two or more), section 0
// with one tensor and `seeds` random-number argins.
std::string program_with_seeds(fx::TempDir& dir, int seeds) {
  fx::Program p;
  p.target = fx::DbnTargetDev::JY;
  fx::Vsnode node;
  node.ntiles = 4;
  fx::Segment ddr;
  ddr.vaddr = 0x1000000;
  ddr.size = 1 << 20;
  node.segments = {ddr};
  p.vsnodes = {node};
  p.sections = {{"s0", {}}, {"s1", {}}};
  fx::Symbol x;
  x.name = "x";
  x.size = 16;
  fx::SymbolFormat format;
  format.dims = {4};
  x.device_format = x.host_format = format;
  p.symbols = {x};
  for (const char* half : {"x_lo", "x_hi"}) {
    fx::Argin argin;
    argin.name = half;
    argin.destinations = {{0, 0, 0}};
    p.argins.push_back(argin);
  }
  for (int i = 0; i < seeds; ++i) {
    fx::Argin argin;
    argin.name = "seed" + std::to_string(i);
    argin.annotation = i % 2 == 0 ? fx::DbnArginAnnotation::RNG_SEED : fx::DbnArginAnnotation::RNG_SEED_FIXED;
    argin.destinations = {{0, 0, 0}};
    p.argins.push_back(argin);
  }
  fx::SectionCallArg arg;
  arg.address = ddr.vaddr;
  arg.argin_id_lo = 0;
  arg.argin_id_hi = 1;
  p.main_schedule.CallSection({0, {arg}});
  p.main_schedule.CallSection({1, {}});
  const std::string path = dir.File("seeds" + std::to_string(seeds) + ".dbn");
  fx::WriteProgram(p, path);
  return path;
}

struct Started {
  qv::indirect<KivoAllocator> allocator;
  qv::indirect<KivoRuntime> runtime;
};

// One runtime per (mode, seeds), kept for the whole program.
KivoSchedule* schedule_for(bool mock, int seeds) {
  static fx::TempDir dir;
  static std::map<std::pair<bool, int>, std::unique_ptr<Started>> started;
  auto& slot = started[{mock, seeds}];
  if (slot == nullptr) {
    KivoRuntimeParameters params;
    params.hbm_scratch = true;
    auto made = KivoRuntime::initialize(program_with_seeds(dir, seeds), KivoRuntime::get_default_profiler(), mock,
                                        params);
    if (!made.is_ok()) return nullptr;
    slot = std::make_unique<Started>(Started{std::move(made->first), std::move(made->second)});
    KivoSchedule& s = *slot->runtime->schedule("");
    if (!s.allocate_tensor(*slot->allocator, "x").is_ok() || !s.finalize_config(0, nullptr).is_ok()) return nullptr;
  }
  return slot->runtime->schedule("");
}

void KivoRun(benchmark::State& state, bool mock) {
  KivoSchedule* s = schedule_for(mock, static_cast<int>(state.range(0)));
  if (s == nullptr) {
    state.SkipWithError("runtime did not start");
    return;
  }
  const std::unordered_map<std::string, KivoArgin> argins;
  const std::vector<uint32_t> all;
  for (auto _ : state) {
    qv::Result<void> ran = s->run(argins, all, 0, nullptr);
    benchmark::DoNotOptimize(ran.is_ok());
  }
}

void BareRun(benchmark::State& state, bool mock) {
  KivoSchedule* s = schedule_for(mock, static_cast<int>(state.range(0)));
  if (s == nullptr) {
    state.SkipWithError("runtime did not start");
    return;
  }
  ZuntaSchedule& device = *s->finalization_state()->device_schedule;
  const std::vector<uint32_t> all;
  for (auto _ : state) {
    qv::Result<void> ran = device.run(all, 0, nullptr);
    benchmark::DoNotOptimize(ran.is_ok());
  }
}

void BM_RunMock(benchmark::State& state) { KivoRun(state, true); }
void BM_BareRunMock(benchmark::State& state) { BareRun(state, true); }
void BM_RunSimulated(benchmark::State& state) { KivoRun(state, false); }
void BM_BareRunSimulated(benchmark::State& state) { BareRun(state, false); }

constexpr int kRepetitions = 9;

void cases(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_RunMock)->Apply(cases);
BENCHMARK(BM_BareRunMock)->Apply(cases);
BENCHMARK(BM_RunSimulated)->Apply(cases);
BENCHMARK(BM_BareRunSimulated)->Apply(cases);

class RatioReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nKivoSchedule::run vs bare ZuntaSchedule::run (us per run):\n");
    for (const char* mode : {"Mock", "Simulated"}) {
      for (const char* k : {"0", "16", "256"}) {
        const std::string repeats = "/repeats:" + std::to_string(kRepetitions);
        const std::string run = std::string("BM_Run") + mode + "/" + k + repeats;
        const std::string bare = std::string("BM_BareRun") + mode + "/" + k + repeats;
        const std::optional<double> a = times_.time(run), b = times_.time(bare);
        if (!a || !b || *b <= 0) continue;
        const std::string what = std::string(mode) + ", k = " + k + ": " + std::to_string(*a).substr(0, 6) +
                                 " vs " + std::to_string(*b).substr(0, 6) + " us";
        // In mock mode the bare run returns at once, so the ratio there
        // only shows the run's own bookkeeping: it is printed, not held to
        // the limit.
        if (std::string_view(mode) == "Mock") {
          qv::bench::print_information_line(44, what.c_str(), *a / *b,
                                            "the mock run's required bookkeeping against a bare run that returns "
                                            "at once");
        } else {
          qv::bench::print_ratio_line(44, what.c_str(), *a / *b, 1.5);
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunInterleavedWithSummary(
      argc, argv, [] { qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv3")); }, reporter);
}
