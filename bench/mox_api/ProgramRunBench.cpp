// A run through the program object (MLApp::run: the checks, the HBM copy,
// the checkpoint's input write and run) with a 1 MiB input on the simulated
// device, against the bare write of the same input into the checkpoint's
// runtime schedule and its run, in the same process. Limit: <= 1.2x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/common/CheckStep.h"
#include "testing/mox_session/CheckpointCreation.h"
#include "bench/common/SummaryReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "runtime/src/lib/KivoSchedule"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_session/CheckpointApp.h"
#include "testing/mox_session/MoxSession.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
namespace mox = kivo::mox_api;
namespace runtime = kivo::runtime;
using qv::bench::check;

// 1,048,576 bytes, which makes 262,144 floats in the input below.
constexpr uint64_t kInputBytes = uint64_t{1} << 20;
// The summary looks its cases up by names ending in "repeats:5", so a change here has to be made
// in those strings too.
constexpr int kRepeats = 5;

// State shared by both cases: they send the same buffer to the same checkpoint, so the difference
// between their times comes from the path taken.
struct RunCase {
  fx::TempDir dir;
  mx::CheckpointProgram program;
  std::unique_ptr<mox::MLApp> app;
  // Borrowed from the session started in prepare; nothing here deletes it.
  mox::MoxMemoryManager* manager = nullptr;
  std::shared_ptr<runtime::RwLock<mox::Checkpoint>> checkpoint;
  std::vector<float> input = std::vector<float>(kInputBytes / sizeof(float), 1.5f);
  std::vector<uint64_t> shape{kInputBytes / sizeof(float)};
  std::shared_ptr<const runtime::ContiguousTensorLayout> layout =
      runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
};

// Set as the last step of prepare and dereferenced unchecked by both cases, so prepare has to
// complete before either runs. The object stays allocated until the process ends.
RunCase* the_case = nullptr;

// The model with 1 MiB inputs and outputs, its program object, the session
// on the simulated device, and one checkpoint whose inputs count as written.
void prepare() {
  qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  auto* c = new RunCase();
  mx::CheckpointProgramOptions options;
  options.io_bytes = kInputBytes;
  options.idle_instruction = true;
  c->program = mx::MakeCheckpointProgram(options);
  const std::string dbn = mx::WriteCheckpointProgram(c->program, c->dir.path());
  // The thread counts are set before the session starts below.
  mox::MoxApiConfig& config = mox::global_session.config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  c->app = std::make_unique<mox::MLApp>(dbn, false, false);
  auto manager = mx::StartRegisteredMoxSession(c->dir.File("merged.dbn"), /*mock=*/false);
  if (!manager.is_ok()) throw std::runtime_error(qv::format("{}", *manager.error()));
  c->manager = *manager;
  mx::LayCheckpointPlan(c->program, c->app->implementation());
  c->checkpoint = mox::CheckpointCreationForTests::wrap(c->app->implementation().construct_checkpoint(""));
  {
    // The guard's scope ends before the read lock further down is taken, since this same thread
    // would otherwise still hold the write lock.
    runtime::WriteGuard<mox::Checkpoint> ckpt = c->checkpoint->write();
    check(ckpt->init(c->app->implementation(), *c->manager), "building the checkpoint");
    c->manager->impl().registry.add_checkpoint(*ckpt, /*pinned=*/true, 0);
  }
  check(mox::Checkpoint::finalize_configuration(*c->manager), "planning the checkpoint");
  // Both cases write only "h", so any other input of a schedule relies on this mark.
  c->checkpoint->read()->impl->mark_schedule_inputs_valid(qv::nullopt);
  the_case = c;
}

void BM_AppRun(benchmark::State& state) {
  RunCase& c = *the_case;
  // Built once, outside the timed loop; it points into the case's buffer, which must outlive the
  // runs.
  const mox::MLAppImpl::NamedInputs inputs{{"h", {c.layout, reinterpret_cast<std::byte*>(c.input.data())}}};
  for (auto _ : state) {
    // The write lock is taken in each timed iteration, as in the bare case, so its cost falls on
    // both sides of the ratio. The output is declared after the guard and is therefore released
    // first, also within the timed iteration.
    runtime::WriteGuard<mox::Checkpoint> ckpt = c.checkpoint->write();
    qv::Result<mox::MLApp::OutputLock> output = c.app->run(*c.manager, *ckpt, inputs, {}, "s1");
    if (!output.is_ok()) {
      state.SkipWithError(qv::format("{}", *output.error()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputBytes));
}

void BM_BareScheduleRun(benchmark::State& state) {
  RunCase& c = *the_case;
  // The schedule is addressed by the prefixed symbol, whereas MLApp::run above is given plain "h".
  const std::string name = c.app->implementation().dbn_info->symbol_prefix + "h";
  const std::pair<std::string, void*> write[] = {{name, c.input.data()}};
  for (auto _ : state) {
    runtime::WriteGuard<mox::Checkpoint> ckpt = c.checkpoint->write();
    // The ratio is meaningful only while index 1 is the schedule that the other case runs by the
    // name "s1".
    runtime::KivoSchedule& schedule = *ckpt->impl->schedule_states[1]->schedule;
    // The || stops at a failed write, so the schedule never runs after one.
    if (!schedule.set_tensors(write, 0, nullptr, nullptr).is_ok() ||
        !schedule.run(std::unordered_map<std::string, runtime::KivoArgin>{}, {}, 0, nullptr).is_ok()) {
      state.SkipWithError("the bare write or run failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputBytes));
}

BENCHMARK(BM_BareScheduleRun)->Repetitions(kRepeats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppRun)->Repetitions(kRepeats)->Unit(benchmark::kMicrosecond);

// The machine is shared: the median of the repetitions counts.
class RunReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nMLApp::run vs the bare schedule write and run, 1 MiB input (medians of %d runs):\n", kRepeats);
    // With a limit of 1.2, a bare median of 100 us allows MLApp::run up to 120 us.
    qv::bench::print_ratios(times_, 44,
                            {{"MLApp::run vs KivoSchedule write + run", "BM_AppRun/repeats:5",
                              "BM_BareScheduleRun/repeats:5", 1.2}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  RunReporter reporter;
  return qv::bench::RunWithSummary(argc, argv, prepare, reporter);
}
