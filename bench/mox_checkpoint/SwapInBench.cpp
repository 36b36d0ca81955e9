// Alternating swap-ins: two swappable checkpoints of one model whose weights
// share one HBM block take the memory from each other, one switch being
// acquire_memory_ownership, memory_ownership_lost of the displaced one and
// ensure_swapped_in (which copies weights and aux tensors from DDR). The
// peer, timed first, is the bare copy of the same bytes: transfer_to_hbm of
// both swappers of each checkpoint in turn.
// A third case times the host side of a switch without its copies
// (acquisition, loss, the validity checks), which must stay flat as the
// weights grow from 16 MiB to 64 MiB.
//
// The simulated device runs the memory-copy program's copies itself. A
// session is process-wide, so each size runs in a child process; the parent
// relays its output and compares the sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/common/CheckStep.h"
#include "bench/common/ChildCases.h"
#include "bench/common/SummaryReporter.h"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/memory/AllocationManager"
#include "mox_api/src/lib/memory/LayerAllocationBuilder"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"
#include "runtime/src/lib/KivoRuntime"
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
using kivo::mox_api::MoxMemoryManager;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Room for the largest case's static symbols, DDR homes and layer blocks.
constexpr uint64_t kSegmentBytes = 512 * kMiB;

using qv::bench::check;

// Two checkpoints of the model planned so that their data blocks coincide:
// the capacities hold one checkpoint's requests without alternates.
struct Switching {
  MoxMemoryManager* manager = nullptr;
  std::shared_ptr<MLAppImpl> app;
  std::vector<qv::indirect<CheckpointImpl>> checkpoints;
  size_t owner = 1;
};

kivo::runtime::CoAllocationSpec one_checkpoint_capacity(CheckpointImpl& checkpoint) {
  kivo::mox_api::layeralloc::LayerAllocationBuilder builder;
  checkpoint.prepare_for_reallocation(builder);
  checkpoint.register_allocation_requirements(builder, 0);
  std::map<kivo::runtime::PoolWithId, uint64_t> sizes = builder.max_required();
  for (const auto* plan : {&checkpoint.coallocation_plans->weights, &checkpoint.coallocation_plans->aux}) {
    for (const auto& chunk : plan->layout()->spec.chunks) sizes[chunk.pool_and_id] -= chunk.size;
  }
  kivo::runtime::CoAllocationSpec spec;
  for (const auto& [key, size] : sizes) spec.chunks.push_back({key, size});
  return spec;
}

void plan_together(Switching& s) {
  const kivo::runtime::CoAllocationSpec capacity = one_checkpoint_capacity(*s.checkpoints[0]);
  kivo::mox_api::layeralloc::LayerAllocationBuilder builder;
  for (auto& c : s.checkpoints) c->prepare_for_reallocation(builder);
  for (auto& c : s.checkpoints) c->register_allocation_requirements(builder, 1);
  auto planned = builder.instantiate(capacity);
  check(planned.is_ok() ? qv::Result<void>() : qv::Result<void>(*planned.error()), "planning");
  check(planned->allocate(s.manager->impl().allocator), "reserving");
  for (auto& c : s.checkpoints) c->update_allocations(*planned);
}

Switching start(uint64_t weights_bytes, const fx::TempDir& dir) {
  mx::CheckpointProgramOptions options;
  options.w_hbm_bytes = weights_bytes;
  mx::CheckpointProgram program = mx::MakeCheckpointProgram(options);
  for (fx::Segment& segment : program.program.vsnodes[0].segments) segment.size = kSegmentBytes;
  const std::string dbn = mx::WriteCheckpointProgram(program, dir.path());
  mx::WriteCheckpointMemCopyProgram(dir.path());
  kivo::mox_api::MoxApiConfig& config = kivo::mox_api::global_session.config_mutable();
  config.checkpoint_loading_threads = 2;
  config.memcopy_bundle_path = dir.path();
  auto manager = mx::StartMoxSession({{dbn}}, dir.File("merged.dbn"), /*mock=*/false, "qv4", true);
  check(manager.is_ok() ? qv::Result<void>() : qv::Result<void>(*manager.error()), "starting the session");

  Switching s;
  s.manager = *manager;
  s.app = mx::MakeCheckpointApp(program, dbn, /*swappable=*/true);
  for (int i = 0; i < 2; ++i) {
    s.checkpoints.push_back(s.app->construct_checkpoint(""));
    CheckpointImpl& c = *s.checkpoints.back();
    check(c.init(s.app, *s.manager), "setting up a checkpoint");
    c.free_swappable_aux_and_weights();
  }
  plan_together(s);
  return s;
}

// Hands the memory to the other checkpoint; with `copy`, brings its data in.
void switch_owner(Switching& s, bool copy) {
  s.owner = 1 - s.owner;
  CheckpointImpl& owner = *s.checkpoints[s.owner];
  std::unordered_set<uint64_t> displaced;
  owner.acquire_memory_ownership(*s.manager, displaced, CheckpointImpl::MemoryToAcquire::kAll, false);
  if (!displaced.empty()) s.checkpoints[1 - s.owner]->memory_ownership_lost();
  if (copy) {
    check(owner.ensure_swapped_in(*s.manager), "swapping in");
  } else {
    // The bookkeeping ensure_swapped_in does before it copies, then the
    // marks a copy would end with.
    benchmark::DoNotOptimize(owner.has_hbm_copy());
    owner.swappable_layer_allocations->weights.mark_data_valid();
    owner.swappable_layer_allocations->aux.mark_data_valid();
  }
}

class SizeReporter : public qv::bench::MedianSummaryReporter {
 public:
  explicit SizeReporter(std::string size) : size_(std::move(size)) {}
  void Summary() const override {
    std::printf("\nSwap-in ratios, %s:\n", size_.c_str());
    const std::string sw = "BM_Switch/" + size_ + "/repeats:5";
    const std::string bare = "BM_BareCopies/" + size_ + "/repeats:5";
    const std::string host = "BM_HostSide/" + size_ + "/repeats:5";
    qv::bench::print_ratios(times_, 44,
                            {{"switch vs bare transfer_to_hbm", sw.c_str(), bare.c_str(), 1.1}});
    // Timed in microseconds.
    if (auto t = times_.time(host)) {
      std::printf("  %-44s %8.3f us  (limit 20 us) %s\n", "host side of a switch", *t, *t <= 20 ? "ok" : "OVER");
      std::printf("HOST_US %s %.6f\n", size_.c_str(), *t);
    }
  }

 private:
  std::string size_;
};

void run_size(uint64_t mib, int argc, char** argv) {
  fx::TempDir dir;
  Switching s = start(mib * kMiB, dir);
  const std::string size = std::to_string(mib) + "MiB";
  switch_owner(s, true);  // both configured and swapped in once
  switch_owner(s, true);
  // The same bytes as the switches: each checkpoint's DDR home in turn.
  benchmark::RegisterBenchmark(("BM_BareCopies/" + size).c_str(), [&s](benchmark::State& state) {
    size_t next = 0;
    for (auto _ : state) {
      CheckpointImpl& c = *s.checkpoints[next];
      next = 1 - next;
      check(c.weights_swapper->transfer_to_hbm(), "copying weights");
      check(c.aux_swapper->transfer_to_hbm(), "copying aux tensors");
    }
  })->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark(("BM_Switch/" + size).c_str(), [&s](benchmark::State& state) {
    for (auto _ : state) switch_owner(s, true);
  })->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark(("BM_HostSide/" + size).c_str(), [&s](benchmark::State& state) {
    for (auto _ : state) switch_owner(s, false);
  })->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
  SizeReporter reporter(size);
  qv::bench::RunRegisteredCases(argc, argv, reporter);
}

}  // namespace

int main(int argc, char** argv) {
  std::string reported;
  for (uint64_t mib : {16, 64}) {
    const std::string what = "the " + std::to_string(mib) + " MiB case";
    const std::optional<std::string> out = qv::bench::RunCaseInChild(what, [&] { run_size(mib, argc, argv); });
    if (!out) return 1;
    reported += *out;
  }
  // The host side does the same work at both sizes: its figure should not
  // move, so it has no peer to grow with.
  if (const std::optional<double> growth = qv::bench::ReportedRatio(reported, "HOST_US", "64MiB", "16MiB")) {
    std::printf("\nHost side of a switch, 64 MiB vs 16 MiB:\n");
    qv::bench::print_ratio_line(44, "host side, same work beside 4x the weights", *growth, 1.25);
  }
  return 0;
}
