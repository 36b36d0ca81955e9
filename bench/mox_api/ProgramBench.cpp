// A program's weight allocation plan (MLAppImpl::create_allocation_plan)
// against a bare loop of the schedule queries the build is made of, measured
// in the same run on the same started session (mock mode). Limit: the build
// <= 2x the bare queries, and its growth from 5,000 to 20,000 symbols (4x)
// at most 1.15x the bare queries' growth over the same programs.
//
// Inputs: two synthetic programs of 8 schedules (plan_program below), each
// symbol read by two schedules: half weights (pairs of them grouped), a
// quarter inputs, an eighth auxiliary tensors, an eighth unnamed tensors
// grouped with an input. Both are constructed and the session started once,
// before the cases run; each build case rebuilds the plan from scratch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxMetadata"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/PlanProgram.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mf = kivo::mox_fixtures;
using kivo::mox_api::MLApp;
using kivo::mox_api::MLAppImpl;
using kivo::mox_api::MoxMemoryManager;

constexpr uint32_t kSchedules = 8;
constexpr uint32_t kSizes[] = {5000, 20000};

std::string symbol_name(uint32_t i) { return "s" + std::to_string(i); }

// Symbol i: by i % 8, weights 0-3 (0 grouped with 1), inputs 4-5, an
// auxiliary tensor 6, an unnamed tensor 7 grouped with input 5. Block i / 8
// is read by schedules (i / 8) % 8 and the next one.
mf::PlanProgramSpec plan_program(uint32_t symbols) {
  mf::PlanProgramSpec spec;
  for (uint32_t j = 0; j < kSchedules; ++j) spec.graphs.push_back({"g" + std::to_string(j), {}, {}, {}});
  for (uint32_t i = 0; i < symbols; ++i) {
    const std::string name = symbol_name(i);
    const uint32_t kind = i % 8;
    spec.symbols.push_back({name, 1, kind != 7});
    if (kind < 4) spec.parameters.push_back({name, {{name, "symbol"}}});
    if (kind == 6) spec.aux_inputs.push_back(name);
    if (kind == 0) spec.groups.push_back({{name, symbol_name(i + 1)}});
    if (kind == 7) spec.groups.push_back({{symbol_name(i - 2), name}});
    for (uint32_t j : {(i / 8) % kSchedules, (i / 8 + 1) % kSchedules}) {
      mf::PlanGraph& graph = spec.graphs[j];
      if (kind == 4 || kind == 5) graph.inputs.push_back(name);
      if (kind != 1 && kind != 7) graph.uses.push_back(name);
    }
  }
  return spec;
}

struct Session {
  fx::TempDir dir;
  std::map<uint32_t, std::unique_ptr<MLApp>> apps;
  std::optional<MoxMemoryManager> manager;

  Session() {
    if (::chdir(dir.path().c_str()) != 0) throw std::runtime_error("cannot enter " + dir.path());
    ::unsetenv("TORCH_LVU_JIT_MOCK");
    ::setenv("KIVO_RUNTIME_MOCK", "qv4", 1);
    for (uint32_t size : kSizes) {
      const std::string path = dir.File("p" + std::to_string(size) + ".dbn");
      if (!mf::write_plan_program(path, plan_program(size))) throw std::runtime_error("cannot write " + path);
      apps[size] = std::make_unique<MLApp>(path, false, false);
    }
    qv::Result<MoxMemoryManager> started = kivo::mox_api::initialize(-1, -1);
    if (!started.is_ok()) throw std::runtime_error(qv::format("{}", *started.error()));
    manager.emplace(std::move(*started));
  }
};

Session& session() {
  static Session s;
  return s;
}

void BM_CreateAllocationPlan(benchmark::State& state) {
  Session& s = session();
  MLAppImpl& impl = s.apps.at(static_cast<uint32_t>(state.range(0)))->implementation();
  const std::set<std::string> aux = impl.dbn_info->aux_tensor_names;
  for (auto _ : state) {
    // A program builds its plan once: the previous iteration's plan is
    // released untimed, so that a build does not pay for taking down the
    // one before it (tens of thousands of nodes and vectors, whose frees
    // glibc consolidates on the build's first large allocation).
    state.PauseTiming();
    impl.plan_created = false;
    impl.dbn_info->allocation_plan.reset();
    impl.dbn_info->weights_signature.reset();
    impl.dbn_info->tensor_set_infos.clear();
    impl.dbn_info->tensor_set_entries.clear();
    impl.dbn_info->aux_tensor_names = aux;
    state.ResumeTiming();
    const qv::Result<void> built = impl.create_allocation_plan(*s.manager);
    if (!built.is_ok()) {
      state.SkipWithError(qv::format("{}", *built.error()).c_str());
      return;
    }
  }
}

// The queries the build makes: per named symbol and schedule its layout and
// tensors with their groups; per weight its representative schedule's group
// places; per tensor the members of its group.
uint64_t bare_queries(const MLAppImpl& impl) {
  const MLAppImpl::DbnInfo& info = *impl.dbn_info;
  std::set<std::string> names = info.aux_tensor_names;
  for (const auto& [name, targets] : info.mox_metadata->all_checkpoint_symbols()) names.insert(name);
  for (const auto& [graph, inputs] : info.schedule_inputs) names.insert(inputs.begin(), inputs.end());
  uint64_t seen = 0;
  std::unordered_set<uint32_t> met;
  std::vector<std::pair<kivo::runtime::physical_tensor_id_t, const kivo::runtime::KivoSchedule*>> tensors;
  for (const std::string& name : names) {
    const std::string prefixed = info.symbol_prefix + name;
    for (const auto& [graph, schedule] : impl.schedules) {
      if (schedule->tensor_layout(prefixed) == nullptr) continue;
      for (kivo::runtime::physical_tensor_id_t id : schedule->component_physical_tensors(prefixed)) {
        const auto group = schedule->tensor_group(id);
        seen += group.has_value() ? 1 : 0;
        if (met.insert(id.id).second) tensors.emplace_back(id, schedule);
      }
    }
  }
  for (const auto& [name, targets] : info.mox_metadata->all_checkpoint_symbols()) {
    const kivo::runtime::KivoSchedule& holder = *impl.schedules[info.tensor_schedules.at(name)].second;
    const std::string prefixed = info.symbol_prefix + name;
    benchmark::DoNotOptimize(holder.tensor_layout(prefixed));
    for (kivo::runtime::physical_tensor_id_t id : holder.component_physical_tensors(prefixed)) {
      const auto group = holder.tensor_group(id);
      if (!group.has_value()) continue;
      benchmark::DoNotOptimize(holder.group_layout(*group));
      benchmark::DoNotOptimize(holder.tensor_index_in_group(id));
    }
  }
  for (const auto& [id, schedule] : tensors) seen += schedule->tensor_group_sub_tensors(id).size();
  return seen;
}

void BM_BareScheduleQueries(benchmark::State& state) {
  Session& s = session();
  MLAppImpl& impl = s.apps.at(static_cast<uint32_t>(state.range(0)))->implementation();
  if (const qv::Result<void> built = impl.create_allocation_plan(*s.manager); !built.is_ok()) {
    state.SkipWithError(qv::format("{}", *built.error()).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bare_queries(impl));
}

// Nine repetitions of each case, all cases' repetitions interleaved at
// random (see main).
void Sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_BareScheduleQueries)->Arg(5000)->Apply(Sizes);
BENCHMARK(BM_CreateAllocationPlan)->Arg(5000)->Apply(Sizes);
BENCHMARK(BM_BareScheduleQueries)->Arg(20000)->Apply(Sizes);
BENCHMARK(BM_CreateAllocationPlan)->Arg(20000)->Apply(Sizes);

class Reporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    constexpr int kWidth = 40;
    std::printf("\nAllocation plan vs the bare schedule queries (median of 9):\n");
    qv::bench::print_ratios(
        times_, kWidth,
        {{"create_allocation_plan, 5,000 symbols", "BM_CreateAllocationPlan/5000/repeats:9",
          "BM_BareScheduleQueries/5000/repeats:9", 2.0},
         {"create_allocation_plan, 20,000 symbols", "BM_CreateAllocationPlan/20000/repeats:9",
          "BM_BareScheduleQueries/20000/repeats:9", 2.0}});
    qv::bench::print_growths(times_, kWidth,
                             {{"20,000 symbols over 5,000 (4x)", "BM_CreateAllocationPlan/20000/repeats:9",
                               "BM_CreateAllocationPlan/5000/repeats:9", "bare queries",
                               "BM_BareScheduleQueries/20000/repeats:9", "BM_BareScheduleQueries/5000/repeats:9"}});
  }
};

void Prepare() { (void)session(); }

}  // namespace

int main(int argc, char** argv) {
  Reporter reporter;
  return qv::bench::RunInterleavedWithSummary(argc, argv, Prepare, reporter);
}
