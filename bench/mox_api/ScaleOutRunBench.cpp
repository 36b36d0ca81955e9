// A run forwarded to the follower program against its parts done by hand in
// the same job, under `mpiexec.mpich -n 2` (scripts/bench.sh). Rank 0 leads
// a mock-mode session; rank 1 becomes bin/mox-follower.
//
//   BM_ForwardedRun/<MiB>       MLApp::run of one input of 4 or 16 MiB: packed,
//                               broadcast, unpacked and run on the follower
//                               while the leader runs
//   BM_LocalRunAndBcast/<MiB>   its peer: the leader's local run, then a
//                               broadcast of the same bytes that the follower
//                               receives and answers          goal <= 1.3x,
//                               and a 4 -> 16 MiB growth at most 1.15x the
//                               peer's own
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MPIUtil"
#include "kivo/mox_api/MoxApi"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MoxTypes"
#include "testing/mox_fixtures/PlanProgram.h"

namespace {

using namespace kivo::mox_api;
namespace mox_fixtures = kivo::mox_fixtures;

// Input "x<MiB>" of schedule "fwd<MiB>", one shard per process.
constexpr uint32_t kShards = 2;
constexpr size_t kSizes[] = {4, 16};

struct Job {
  std::unique_ptr<MLApp> app;
  std::unique_ptr<MoxMemoryManager> manager;
  MLApp::CheckpointLock checkpoint;
};
Job* g_job = nullptr;

mox_fixtures::PlanProgramSpec program_spec() {
  mox_fixtures::PlanProgramSpec spec;
  spec.vsnodes = kShards;
  spec.symbols = {{"w", kShards}, {"y", kShards}};
  spec.parameters = {{"w", {{"w", "symbol"}}}};
  for (size_t mib : kSizes) {
    const std::string n = std::to_string(mib);
    const auto elements = static_cast<uint32_t>((mib << 20) / 4 / kShards);
    spec.symbols.push_back({"x" + n, kShards, true, elements});
    spec.graphs.push_back({"fwd" + n, {"x" + n}, {"y"}, {"w", "x" + n, "y"}});
  }
  return spec;
}

// Every rank works here: the session writes its output directory into it.
std::string work_directory() {
  return (std::filesystem::temp_directory_path() / "scaleout_run_bench").string();
}

void prepare() {
  static Job job;
  const std::string path = work_directory() + "/m.dbn";
  if (!mox_fixtures::write_plan_program(path, program_spec())) std::abort();
  job.app = std::make_unique<MLApp>(path, false, false);
  qv::Result<MoxMemoryManager> started = initialize();
  if (!started.is_ok()) std::abort();
  job.manager = std::make_unique<MoxMemoryManager>(std::move(*started));
  qv::Result<MLApp::CheckpointLock> created = job.app->create_dummy_checkpoint(*job.manager);
  if (!created.is_ok()) std::abort();
  job.checkpoint = std::move(*created);
  g_job = &job;
}

struct Input {
  std::string schedule;
  MLAppImpl::NamedInputs inputs;
  std::vector<float> data;
  std::shared_ptr<const kivo::runtime::ContiguousTensorLayout> layout;
};

Input input_of(size_t mib) {
  Input in;
  in.schedule = "fwd" + std::to_string(mib);
  in.data.assign((mib << 20) / 4, 0.5f);
  const uint64_t shape[] = {in.data.size()};
  in.layout = kivo::runtime::ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  in.inputs.emplace("x" + std::to_string(mib),
                    MLAppImpl::UserTensor{in.layout, reinterpret_cast<std::byte*>(in.data.data())});
  return in;
}

void BM_ForwardedRun(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  Input in = input_of(mib);
  for (auto _ : state) {
    auto checkpoint = g_job->checkpoint->write();
    if (!g_job->app->run(*g_job->manager, *checkpoint, in.inputs, {}, in.schedule).is_ok()) {
      return state.SkipWithError("the run failed");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mib << 20));
}

// The same bytes go out as a request the follower receives whole and
// answers at once (with a refusal, as it carries no payload).
void BM_LocalRunAndBcast(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  Input in = input_of(mib);
  const qv::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(in.data.data()), mib << 20);
  for (auto _ : state) {
    std::future<qv::Result<void>> answers;
    {
      auto dispatcher = mpi_dispatcher.write();
      answers = dispatcher->dispatch_mpi_broadcast(FuncId::kTestCommand, NoParams{}, bytes);
    }
    auto checkpoint = g_job->checkpoint->write();
    if (!g_job->app->implementation().run(*g_job->manager, checkpoint->implementation(), in.inputs, {},
                                          in.schedule)
             .is_ok()) {
      return state.SkipWithError("the local run failed");
    }
    (void)answers.get();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mib << 20));
}

BENCHMARK(BM_ForwardedRun)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRunAndBcast)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

class RunSummary : public qv::bench::SummaryReporter {
 public:
  RunSummary() : SummaryReporter(qv::bench::RunTimes::by_full_name()) {}
  void Summary() const override {
    std::printf("\nForwarded run vs local run + broadcast:\n");
    qv::bench::print_ratios(times_, 40,
                            {{"forwarded run 4 MiB vs local + bcast", "BM_ForwardedRun/4/real_time",
                              "BM_LocalRunAndBcast/4/real_time", 1.3},
                             {"forwarded run 16 MiB vs local + bcast", "BM_ForwardedRun/16/real_time",
                              "BM_LocalRunAndBcast/16/real_time", 1.3}});
    qv::bench::print_growths(times_, 40,
                             {{"forwarded run growth 4 -> 16 MiB", "BM_ForwardedRun/16/real_time",
                               "BM_ForwardedRun/4/real_time", "local + bcast", "BM_LocalRunAndBcast/16/real_time",
                               "BM_LocalRunAndBcast/4/real_time"}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (mpi_util::world_size() < 2) {
    std::fprintf(stderr, "run under mpiexec.mpich -n 2: %s\n", argv[0]);
    return 2;
  }
  // Before the follower ranks exec the follower program: they inherit it.
  ::setenv("KIVO_RUNTIME_MOCK", "qv4", 1);
  std::filesystem::create_directories(work_directory());
  std::filesystem::current_path(work_directory());
  if (mpi_util::rank() != 0) launch_follower(QV_MOX_FOLLOWER_PATH);
  mpi_util::enable_scale_out();
  RunSummary reporter;
  const int result = qv::bench::RunWithSummary(argc, argv, prepare, reporter);
  (void)mpi_util::kill_followers();
  MPI_Finalize();
  return result;
}
