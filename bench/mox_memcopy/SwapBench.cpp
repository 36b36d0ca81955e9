// MemCopySchedule::transfer_to_hbm and transfer_to_ddr of 64 MiB and 256 MiB
// spread over 4 HBM pools, on the simulated device running the memory-copy
// program, against two peers measured in the same run: memcpy of the same
// bytes between host buffers, and a bare KivoSchedule::run of the prepared
// copy-to-HBM schedule (what transfer_to_hbm does with one slice). Limits:
// at least half memcpy's bandwidth at 256 MiB (a time ratio of at most 2),
// transfer_to_hbm at most 1.1 times the bare run, and each transfer's growth
// from 64 to 256 MiB at most 1.15 times the bare run's growth.
//
// Every case is prepared, and each copy run once, before any case is timed,
// so that no case's first repetition pays for first touches of the host
// buffers or the device memory. The repetitions of all cases run in a random
// interleaved order and the medians count: the machine is shared, and cases
// run one after another (the transfers first, the bare run later) met
// different loads, which moved the ratio of a transfer to its bare run by
// half as much again in single runs.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/common/CaseLoop.h"
#include "bench/common/RunTimes.h"
#include "bench/common/SummaryReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "kivo/mox_api/CopySlicing"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/MoxMemoryManager"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/memory_management/CoAllocation"
#include "testing/mox_fixtures/MemCopyProgram.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
using kivo::mox_api::CopySlicing;
using kivo::mox_api::global_session;
using kivo::mox_api::MemCopyApp;
using kivo::mox_api::MemCopySchedule;
using kivo::mox_api::MoxMemoryManager;
namespace runtime = kivo::runtime;

constexpr unsigned kPools = 4;
constexpr int kRepeats = 9;

// The memory-copy program started on the simulated device as the session's
// runtime, once per process; its pools hold 256 MiB each way with room left.
const MemCopyApp* start_program() {
  static fx::TempDir dir;
  static std::unique_ptr<MemCopyApp> app;
  if (app != nullptr) return app.get();
  if (dlopen("libc_zunta_runtime.so", RTLD_NOW | RTLD_GLOBAL) == nullptr) return nullptr;
  mx::MemCopyProgramOptions options;
  options.segment_bytes = uint64_t{512} << 20;
  const std::string path = dir.File(mx::MemCopyFileName("qv4", 1, 1));
  mx::WriteMemCopyProgram(options, path);
  runtime::KivoRuntimeParameters params;
  params.num_queues = 2;
  params.num_worker_threads = 2;
  auto started = runtime::KivoRuntime::initialize(path, global_session.profiler(), false, params);
  if (!started.is_ok()) return nullptr;
  auto& [allocator, rt] = *started;
  if (!global_session.install_runtime(std::move(allocator), std::move(rt)).is_ok()) return nullptr;
  app = std::make_unique<MemCopyApp>(MemCopyApp{"", 1});
  return app.get();
}

// A swapper of `mib` MiB over kPools pools with its memory made, the DDR
// side holding a pattern, and host buffers of the same size for the peer.
struct Case {
  std::unique_ptr<MemCopySchedule> swapper;
  std::vector<std::byte> from;
  std::vector<std::byte> to;
};

Case* case_for(int64_t mib) {
  static std::map<int64_t, std::unique_ptr<Case>> cases;
  static std::unique_ptr<MoxMemoryManager> manager;
  static ZuntaSimHooks sim;
  auto& slot = cases[mib];
  if (slot != nullptr) return slot.get();
  const MemCopyApp* app = start_program();
  if (app == nullptr || !sim.find()) return nullptr;
  if (manager == nullptr) manager = std::make_unique<MoxMemoryManager>(global_session.allocator());
  const uint64_t bytes = uint64_t(mib) << 20;
  runtime::CoAllocationLayoutBuilder builder;
  for (unsigned p = 0; p < kPools; ++p) (void)builder.reserve_memory(CopySlicing::hbm_key(0, p), bytes / kPools);
  auto swapper = app->create_swapper(*std::move(builder).build(), nullptr);
  if (!swapper.is_ok() || !swapper->ensure_ddr_allocation(*manager).is_ok() ||
      !swapper->ensure_hbm_allocation(*manager).is_ok()) {
    return nullptr;
  }
  auto made = std::make_unique<Case>();
  made->from.assign(bytes, std::byte{0x5a});
  made->to.assign(bytes, std::byte{0});
  for (const auto& chunk : swapper->ddr_swap->allocation->allocations) {
    sim.zunta_sim_write_memory(0, chunk->address(), made->from.data(), chunk->size());
  }
  made->swapper = std::make_unique<MemCopySchedule>(std::move(*swapper));
  slot = std::move(made);
  return slot.get();
}

template <typename Body>
void run_case(benchmark::State& state, Body body) {
  if (!qv::bench::RunCaseLoop(state, case_for(state.range(0)), "the memory-copy program did not start", body)) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
}

void BM_TransferToHbm(benchmark::State& state) {
  run_case(state, [](Case& c) { return c.swapper->transfer_to_hbm().is_ok(); });
}

void BM_TransferToDdr(benchmark::State& state) {
  run_case(state, [](Case& c) { return c.swapper->transfer_to_ddr().is_ok(); });
}

void BM_BareRun(benchmark::State& state) {
  const std::unordered_map<std::string, runtime::KivoArgin> argins;
  const std::vector<uint32_t> all;
  run_case(state, [&](Case& c) { return c.swapper->to_hbm.schedule->run(argins, all, 0, nullptr).is_ok(); });
}

void BM_Memcpy(benchmark::State& state) {
  run_case(state, [](Case& c) {
    std::memcpy(c.to.data(), c.from.data(), c.to.size());
    benchmark::ClobberMemory();
    return true;
  });
}

BENCHMARK(BM_TransferToHbm)->Arg(64)->Arg(256)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferToDdr)->Arg(64)->Arg(256)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRun)->Arg(64)->Arg(256)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(256)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);

// A case's name in the table: "BM_Memcpy/256/repeats:9".
std::string case_name(const char* function, int mib) {
  return std::string(function) + "/" + std::to_string(mib) + "/repeats:" + std::to_string(kRepeats);
}

// The machine is shared: the median of the repetitions counts.
class SwapReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nSwapper copies on the simulated device (time ratios, medians of %d runs):\n", kRepeats);
    const std::string hbm64 = case_name("BM_TransferToHbm", 64), hbm256 = case_name("BM_TransferToHbm", 256);
    const std::string ddr64 = case_name("BM_TransferToDdr", 64), ddr256 = case_name("BM_TransferToDdr", 256);
    const std::string bare64 = case_name("BM_BareRun", 64), bare256 = case_name("BM_BareRun", 256);
    const std::string memcpy256 = case_name("BM_Memcpy", 256);
    qv::bench::print_ratios(times_, 44,
                            {{"transfer_to_hbm vs memcpy, 256 MiB", hbm256.c_str(), memcpy256.c_str(), 2.0},
                             {"transfer_to_ddr vs memcpy, 256 MiB", ddr256.c_str(), memcpy256.c_str(), 2.0},
                             {"transfer_to_hbm vs bare run, 64 MiB", hbm64.c_str(), bare64.c_str(), 1.1},
                             {"transfer_to_hbm vs bare run, 256 MiB", hbm256.c_str(), bare256.c_str(), 1.1}});
    qv::bench::print_growths(
        times_, 44,
        {{"transfer_to_hbm 256 vs 64 MiB", hbm256.c_str(), hbm64.c_str(), "bare run", bare256.c_str(), bare64.c_str()},
         {"transfer_to_ddr 256 vs 64 MiB", ddr256.c_str(), ddr64.c_str(), "bare run", bare256.c_str(), bare64.c_str()}});
    const std::string memcpy64 = case_name("BM_Memcpy", 64);
    qv::bench::print_information(times_, 44,
                                 {{"memcpy 256 vs 64 MiB", memcpy256.c_str(), memcpy64.c_str(),
                                   "what the host's caches give any copy of these sizes"}});
  }
};

// Both sizes prepared and every copy run once: the device memory and the
// host buffers are touched before the first timed repetition of any case.
void prepare() {
  qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  const std::unordered_map<std::string, runtime::KivoArgin> argins;
  const std::vector<uint32_t> all;
  for (int64_t mib : {64, 256}) {
    Case* c = case_for(mib);
    if (c == nullptr) continue;
    (void)c->swapper->transfer_to_hbm();
    (void)c->swapper->transfer_to_ddr();
    (void)c->swapper->to_hbm.schedule->run(argins, all, 0, nullptr);
    std::memcpy(c->to.data(), c->from.data(), c->to.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  SwapReporter reporter;
  return qv::bench::RunInterleavedWithSummary(argc, argv, prepare, reporter);
}
