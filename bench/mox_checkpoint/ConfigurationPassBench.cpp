// A configuration pass (Checkpoint::finalize_configuration) over 10, 40 and
// 160 registered checkpoints of the test model, in mock mode. A pass visits
// every checkpoint four times and composes the layers of all of them, so its
// time per checkpoint must stay flat as the count grows: the figure compared
// is the time per checkpoint with 160 against the same with 40, both
// measured in this run. A session is process-wide, so each count runs in a
// child process; the parent relays the output and compares the counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/CheckStep.h"
#include "bench/common/ChildCases.h"
#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_session/CheckpointApp.h"
#include "testing/mox_session/CheckpointCreation.h"
#include "testing/mox_session/MoxSession.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
using kivo::mox_api::Checkpoint;
using kivo::mox_api::MLAppImpl;
using kivo::mox_api::MoxMemoryManager;

using qv::bench::check;

// `count` checkpoints built and registered inside one configuration phase.
std::vector<std::shared_ptr<kivo::runtime::RwLock<Checkpoint>>> create_checkpoints(MoxMemoryManager& manager,
                                                                                    const MLAppImpl& app,
                                                                                    int count) {
  Checkpoint::begin_configuration();
  std::vector<std::shared_ptr<kivo::runtime::RwLock<Checkpoint>>> checkpoints;
  for (int i = 0; i < count; ++i) {
    checkpoints.push_back(kivo::mox_api::CheckpointCreationForTests::wrap(app.construct_checkpoint("")));
    auto c = checkpoints.back()->write();
    check(c->init(app, manager), "building a checkpoint");
    manager.impl().registry.add_checkpoint(*c, /*pinned=*/true, 0);
  }
  return checkpoints;
}

class CountReporter : public qv::bench::MedianSummaryReporter {
 public:
  explicit CountReporter(int count) : count_(count) {}
  void Summary() const override {
    const std::string name = "BM_FinalizeConfiguration/" + std::to_string(count_) + "/repeats:5";
    if (auto t = times_.time(name)) std::printf("US_PER_CHECKPOINT %d %.6f\n", count_, *t / count_);
  }

 private:
  int count_;
};

void run_count(int count, int argc, char** argv) {
  fx::TempDir dir;
  const mx::CheckpointProgram program = mx::MakeCheckpointProgram({});
  const std::string dbn_path = mx::WriteCheckpointProgram(program, dir.path());
  kivo::mox_api::MoxApiConfig& config = kivo::mox_api::global_session.config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  auto started = mx::StartMoxSession({{dbn_path}}, dir.File("merged.dbn"), /*mock=*/true, "qv4", false);
  if (!started.is_ok()) throw std::runtime_error(qv::format("{}", *started.error()));
  MoxMemoryManager& manager = **started;
  const std::shared_ptr<MLAppImpl> app = mx::MakeCheckpointApp(program, dbn_path, /*swappable=*/false);
  const auto checkpoints = create_checkpoints(manager, *app, count);
  check(Checkpoint::finalize_configuration(manager), "the first pass");
  benchmark::RegisterBenchmark(("BM_FinalizeConfiguration/" + std::to_string(count)).c_str(),
                               [&manager](benchmark::State& state) {
                                 for (auto _ : state) check(Checkpoint::finalize_configuration(manager), "a pass");
                               })
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  CountReporter reporter(count);
  qv::bench::RunRegisteredCases(argc, argv, reporter);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<int, double> per_checkpoint_us;
  for (int count : {10, 40, 160}) {
    const std::string what = "the case of " + std::to_string(count) + " checkpoints";
    const std::optional<std::string> out = qv::bench::RunCaseInChild(what, [&] { run_count(count, argc, argv); });
    if (!out) return 1;
    if (std::optional<double> us = qv::bench::ReportedValue(*out, "US_PER_CHECKPOINT")) per_checkpoint_us[count] = *us;
  }
  std::printf("\nConfiguration pass, time per checkpoint:\n");
  for (const auto& [count, us] : per_checkpoint_us) std::printf("  %-44d %8.3f us\n", count, us);
  if (per_checkpoint_us.size() == 3) {
    qv::bench::print_ratio_line(44, "160 vs 40 checkpoints", per_checkpoint_us[160] / per_checkpoint_us[40], 1.2);
  }
  return 0;
}
