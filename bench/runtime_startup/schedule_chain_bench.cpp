// Programs whose schedules form one chain (schedule k runs section k, then
// calls schedule k + 1) or a ladder (schedule k runs section k, then calls
// schedules k + 1 and k + 2, which share every callee), at 8,000 and 32,000
// schedules: the merge's bitfile priority order over its schedules (each
// schedule the root of a walk that reaches the rest of the program) against
// the peer of start-up's own count of the section calls the program expands
// to, which refuses all of them. Both must grow alike with four times the
// schedules; the priority order grew with their square (a chain: 2.5 s at
// 8,000 schedules, 45 s at 32,000; a ladder: 1.2 s at 8,000).
#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/RunTimes.h"
#include "bench/common/SummaryReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "dbn/MergePriorityOrder"
#include "runtime/src/lib/KivoRuntime"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;
using kivo::runtime::KivoRuntime;

enum class Shape { kChain, kLadder };

fx::Program chain_program(Shape shape, uint32_t schedules) {
  fx::Program program;
  program.target = fx::DbnTargetDev::JYE;
  program.vsnodes.resize(1);
  program.vsnodes[0].ntiles = 4;
  program.schedules.resize(schedules);
  for (uint32_t k = 0; k < schedules; ++k) {
    program.sections.push_back({"s" + std::to_string(k), {}});
    fx::Schedule& schedule = program.schedules[k];
    schedule.name = "schedule_" + std::to_string(k);
    schedule.CallSection({k, {}});
    if (k + 1 < schedules) schedule.CallSchedule(k + 1);
    if (shape == Shape::kLadder && k + 2 < schedules) schedule.CallSchedule(k + 2);
  }
  return program;
}

// The chain as a message, for the merge, and as a file, for start-up.
struct Chain {
  capnp::MallocMessageBuilder message;
  std::string path;
};

struct Chains {
  fx::TempDir dir;
  std::map<std::pair<Shape, uint32_t>, std::unique_ptr<Chain>> chains;

  Chain& get(Shape shape, uint32_t schedules) {
    auto& slot = chains[{shape, schedules}];
    if (slot) return *slot;
    slot = std::make_unique<Chain>();
    const fx::Program program = chain_program(shape, schedules);
    fx::Build(program, slot->message.initRoot<dbn2_0_0::DbnMain>());
    slot->path = dir.File(std::string(shape == Shape::kChain ? "chain_" : "ladder_") + std::to_string(schedules) +
                          ".dbn");
    fx::WriteProgram(program, slot->path);
    return *slot;
  }
};

Chains& chains() {
  static Chains c;
  return c;
}

void priority_order(benchmark::State& state, Shape shape) {
  Chain& chain = chains().get(shape, static_cast<uint32_t>(state.range(0)));
  const auto topo = chain.message.getRoot<dbn2_0_0::DbnMain>().asReader().getTopoInfo()[0];
  for (auto _ : state) {
    dbn_merge::GlobalState g(1);
    g.cumulative_dbn_section_counts[0] = topo.getSections().size();
    char err[1024] = {};
    if (!dbn_merge::compute_bitfile_priority_order({topo}, g, err)) {
      state.SkipWithError(err);
      return;
    }
    benchmark::DoNotOptimize(g.bitfile_priority_order.data());
  }
}

kivo::runtime::KivoRuntimeParameters parameters() {
  kivo::runtime::KivoRuntimeParameters params;
  params.num_queues = 8;
  params.num_worker_threads = 4;
  return params;
}

void startup_count(benchmark::State& state, Shape shape) {
  const std::string& path = chains().get(shape, static_cast<uint32_t>(state.range(0))).path;
  for (auto _ : state) {
    auto started = KivoRuntime::initialize(path, KivoRuntime::get_default_profiler(), true, parameters());
    if (started.is_ok()) {
      state.SkipWithError("a program expanding beyond start-up's bound started");
      return;
    }
    benchmark::DoNotOptimize(started.error());
  }
}

void BM_PriorityOrderChain(benchmark::State& state) { priority_order(state, Shape::kChain); }
void BM_StartupCountChain(benchmark::State& state) { startup_count(state, Shape::kChain); }
void BM_PriorityOrderLadder(benchmark::State& state) { priority_order(state, Shape::kLadder); }
void BM_StartupCountLadder(benchmark::State& state) { startup_count(state, Shape::kLadder); }

BENCHMARK(BM_PriorityOrderChain)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupCountChain)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PriorityOrderLadder)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupCountLadder)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);

class RatioReporter : public qv::bench::SummaryReporter {
 public:
  RatioReporter() : SummaryReporter(qv::bench::RunTimes::by_full_name()) {}

  void Summary() const override {
    std::printf("\nA chain of schedules, 32000 vs 8000:\n");
    qv::bench::print_growths(times_, 40,
                             {{"bitfile priority order", "BM_PriorityOrderChain/32000", "BM_PriorityOrderChain/8000",
                               "start-up's count", "BM_StartupCountChain/32000", "BM_StartupCountChain/8000"}});
    std::printf("\nA ladder of schedules (each calling the next two), 32000 vs 8000:\n");
    qv::bench::print_growths(times_, 40,
                             {{"bitfile priority order", "BM_PriorityOrderLadder/32000", "BM_PriorityOrderLadder/8000",
                               "start-up's count", "BM_StartupCountLadder/32000", "BM_StartupCountLadder/8000"}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunInterleavedWithSummary(
      argc, argv,
      [] {
        qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
        for (Shape shape : {Shape::kChain, Shape::kLadder}) {
          chains().get(shape, 8000);
          chains().get(shape, 32000);
        }
      },
      reporter);
}
