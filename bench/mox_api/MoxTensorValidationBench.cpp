// Validation plus CheckpointImpl::mox_tensor of a user tensor of 1,024 and of
// 4,096 components, the validation cache emptied before each view, against
// the same number of bare KivoSchedule::tensor lookups in the same run.
// Limits: <= 3x the lookups, and a growth with 4x the components at most 1.15x
// the lookups' growth over the same sizes.
//
// The components are rows of one [n, 1024] FP32 user tensor, each naming the
// test model's 4 KiB weight "w_hbm". A session is process-wide (and the host
// copy benchmark beside this one installs a bare runtime of its own), so
// each size runs in a child process in mock mode; the parent relays the
// output and compares the sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/CheckStep.h"
#include "bench/common/ChildCases.h"
#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "runtime/src/lib/KivoSchedule"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_session/CheckpointApp.h"
#include "testing/mox_session/MoxSession.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
using kivo::mox_api::CheckpointImpl;
using kivo::mox_api::MLAppImpl;

using qv::bench::check;

constexpr const char* kViewName = "rows";

// The test model with a user tensor of `components` rows, each "w_hbm".
mx::CheckpointProgram program_with_rows(uint64_t components) {
  mx::CheckpointProgram program = mx::MakeCheckpointProgram({});
  std::vector<kivo::mox_fixtures::ComponentSpec> rows;
  rows.reserve(components);
  for (uint64_t i = 0; i < components; ++i) rows.push_back({{i}, "w_hbm"});
  program.metadata.user_tensor(kViewName, {components, 1024}, {"row", "column"}, {std::nullopt, 0}, rows);
  return program;
}

class SizeReporter : public qv::bench::MedianSummaryReporter {
 public:
  explicit SizeReporter(uint64_t components) : components_(components) {}
  void Summary() const override {
    const std::string n = std::to_string(components_);
    const std::string view = "BM_ValidateAndView/" + n + "/repeats:5";
    const std::string bare = "BM_ScheduleLookups/" + n + "/repeats:5";
    std::printf("\nValidation plus mox_tensor, %s components:\n", n.c_str());
    qv::bench::print_ratios(times_, 44, {{"vs as many KivoSchedule::tensor lookups", view.c_str(), bare.c_str(), 3.0}});
    if (auto t = times_.time(view)) std::printf("VIEW_US %s %.6f\n", n.c_str(), *t);
    if (auto t = times_.time(bare)) std::printf("BARE_US %s %.6f\n", n.c_str(), *t);
  }

 private:
  uint64_t components_;
};

void run_size(uint64_t components, int argc, char** argv) {
  fx::TempDir dir;
  const mx::CheckpointProgram program = program_with_rows(components);
  const std::string dbn = mx::WriteCheckpointProgram(program, dir.path());
  kivo::mox_api::MoxApiConfig& config = kivo::mox_api::global_session.config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  auto manager = mx::StartMoxSession({{dbn}}, dir.File("merged.dbn"), /*mock=*/true, "qv4", false);
  check(manager.is_ok() ? qv::Result<void>() : qv::Result<void>(*manager.error()), "starting the session");
  const std::shared_ptr<MLAppImpl> app = mx::MakeCheckpointApp(program, dbn, /*swappable=*/false);
  qv::indirect<CheckpointImpl> checkpoint = app->construct_checkpoint("");
  check(checkpoint->init(app, **manager), "building the checkpoint");
  const kivo::runtime::KivoSchedule& schedule = *checkpoint->schedule_states.at(0)->schedule;
  const std::string symbol = app->dbn_info->symbol_prefix + "w_hbm";
  if (auto first = checkpoint->mox_tensor(kViewName, nullptr); !first.is_ok()) {
    check(qv::Result<void>(*first.error()), "the first view");
  }

  const std::string n = std::to_string(components);
  benchmark::RegisterBenchmark(("BM_ScheduleLookups/" + n).c_str(), [&](benchmark::State& state) {
    for (auto _ : state) {
      for (uint64_t i = 0; i < components; ++i) {
        auto tensor = schedule.tensor(symbol);
        benchmark::DoNotOptimize(tensor);
      }
    }
  })->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark(("BM_ValidateAndView/" + n).c_str(), [&](benchmark::State& state) {
    for (auto _ : state) {
      checkpoint->unset_tensor_validation_info(kViewName);
      auto view = checkpoint->mox_tensor(kViewName, nullptr);
      benchmark::DoNotOptimize(view);
    }
  })->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
  SizeReporter reporter(components);
  qv::bench::RunRegisteredCases(argc, argv, reporter);
}

}  // namespace

int main(int argc, char** argv) {
  std::string reported;
  for (uint64_t components : {1024, 4096}) {
    const std::string what = "the case of " + std::to_string(components) + " components";
    const std::optional<std::string> out = qv::bench::RunCaseInChild(what, [&] { run_size(components, argc, argv); });
    if (!out) return 1;
    reported += *out;
  }
  const std::optional<double> view = qv::bench::ReportedRatio(reported, "VIEW_US", "4096", "1024");
  const std::optional<double> bare = qv::bench::ReportedRatio(reported, "BARE_US", "4096", "1024");
  if (view && bare) {
    std::printf("\nValidation plus mox_tensor, 4,096 vs 1,024 components:\n");
    qv::bench::print_growth_line(44, "growth with 4x the components", *view, "lookups", *bare);
  }
  return 0;
}
