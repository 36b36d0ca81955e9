// Host copies of a user-tensor view (MoxTensor::copy_to_host and
// copy_from_host) of four components on the simulated device, against bare
// KivoRuntime::get_bytes and set_bytes of the same region lists in the same
// run, 4 MiB and 16 MiB per component, region cache warm. Limit: reads <= 1.05x
// the bare reads. Writes copy the caller's bytes into a private buffer before
// set_bytes writes it, as copy_from_host must, so their ratio is printed with
// that reason and held to no limit.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/CaseLoop.h"
#include "bench/common/SummaryReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "kivo/mox_api/CheckpointImpl"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxApiImpl"
#include "kivo/mox_api/MoxTensor"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "testing/mox_fixtures/MemCopyProgram.h"

namespace {

namespace fx = qv::testing::dbn;
namespace mx = qv::testing::mox;
namespace mox = kivo::mox_api;
namespace runtime = kivo::runtime;
using mox::global_session;

constexpr uint64_t kComponents = 4;
constexpr int kRepeats = 5;

// A program whose DDR segment holds every case, started on the simulated
// device as the session's runtime, once per process.
bool start_device() {
  static fx::TempDir dir;
  static int started = -1;
  if (started >= 0) return started == 1;
  started = 0;
  if (dlopen("libc_zunta_runtime.so", RTLD_NOW | RTLD_GLOBAL) == nullptr) return false;
  mx::MemCopyProgramOptions options;
  options.segment_bytes = uint64_t{512} << 20;
  const std::string path = dir.File(mx::MemCopyFileName("qv4", 1, 1));
  mx::WriteMemCopyProgram(options, path);
  runtime::KivoRuntimeParameters params;
  params.num_queues = 2;
  params.num_worker_threads = 2;
  auto up = runtime::KivoRuntime::initialize(path, global_session.profiler(), false, params);
  if (!up.is_ok()) return false;
  auto& [allocator, rt] = *up;
  if (!global_session.install_runtime(std::move(allocator), std::move(rt)).is_ok()) return false;
  started = 1;
  return true;
}

// A [4, rows, 1024] FP32 view of four [rows, 1024] components in DDR, its
// regions computed, and a host buffer of its size.
struct Case {
  mox::MLAppImpl app;
  qv::indirect<mox::CheckpointImpl> checkpoint{app.construct_checkpoint("")};
  std::unique_ptr<mox::MoxTensorMetadata> metadata;
  std::unique_ptr<mox::MoxTensor> view;
  std::vector<std::byte> host;
};

Case* case_for(int64_t mib) {
  static std::map<int64_t, std::unique_ptr<Case>> cases;
  auto& slot = cases[mib];
  if (slot != nullptr) return slot.get();
  if (!start_device()) return nullptr;
  const uint64_t rows = uint64_t(mib) << 8;  // 1024 FP32 columns: 4 KiB a row
  auto c = std::make_unique<Case>();
  std::map<std::vector<uint64_t>, std::string> names;
  for (uint64_t i = 0; i < kComponents; ++i) names[{i}] = "e" + std::to_string(i);
  c->metadata = std::make_unique<mox::MoxTensorMetadata>(std::vector<uint64_t>{kComponents, rows, 1024},
                                                         std::vector<std::string>{},
                                                         std::vector<qv::optional<uint64_t>>{qv::nullopt, 0, 1}, names);
  kivo::dbn_api::MemoryPool ddr;
  ddr.vsnode_id = 0;
  ddr.location = kivo::dbn_api::MemoryLocation::kDDR;
  const std::vector<uint64_t> shape = {rows, 1024};
  auto allocations = std::make_shared<mox::MoxTensor::Allocations>();
  mox::MoxTensor::ComponentTensors tensors;
  for (const auto& [index, name] : names) {
    auto t = global_session.allocator().allocate_tensor(
        runtime::TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, ddr));
    if (!t.is_ok()) return nullptr;
    allocations->allocations.push_back(t->allocations.at(0));
    tensors.emplace(index, *t);
  }
  c->view = std::make_unique<mox::MoxTensor>("t", *c->checkpoint, *c->metadata,
                                             std::make_shared<mox::AllocationPlan const>(), allocations,
                                             std::move(tensors), TENSOR_MORDER_RM);
  if (!c->view->compute_regions().is_ok()) return nullptr;
  c->host.assign(kComponents * (uint64_t(mib) << 20), std::byte{0x3c});
  slot = std::move(c);
  return slot.get();
}

template <typename Body>
void run_case(benchmark::State& state, Body body) {
  Case* c = case_for(state.range(0));
  if (!qv::bench::RunCaseLoop(state, c, "the simulated device did not start", body)) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->host.size()));
}

void BM_ViewRead(benchmark::State& state) {
  run_case(state, [](Case& c) { return c.view->copy_to_host(c.host.data(), c.host.size()).is_ok(); });
}
void BM_BareRead(benchmark::State& state) {
  run_case(state, [](Case& c) {
    global_session->get_bytes(*c.view->region_lists(), c.host, 0, nullptr);
    return true;
  });
}
void BM_ViewWrite(benchmark::State& state) {
  run_case(state, [](Case& c) { return c.view->copy_from_host(c.host.data(), c.host.size()).is_ok(); });
}
void BM_BareWrite(benchmark::State& state) {
  run_case(state, [](Case& c) {
    global_session->set_bytes(*c.view->region_lists(), c.host, 0, nullptr);
    return true;
  });
}

BENCHMARK(BM_BareRead)->Arg(4)->Arg(16)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewRead)->Arg(4)->Arg(16)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWrite)->Arg(4)->Arg(16)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewWrite)->Arg(4)->Arg(16)->Repetitions(kRepeats)->Unit(benchmark::kMillisecond);

// The machine is shared: the median of the repetitions counts.
class ViewReporter : public qv::bench::MedianSummaryReporter {
 public:
  void Summary() const override {
    std::printf("\nMoxTensor host copies of 4 components vs bare get_bytes/set_bytes (medians of %d runs):\n",
                kRepeats);
    qv::bench::print_ratios(
        times_, 44,
        {{"copy_to_host vs get_bytes, 4 MiB each", "BM_ViewRead/4/repeats:5", "BM_BareRead/4/repeats:5", 1.05},
         {"copy_to_host vs get_bytes, 16 MiB each", "BM_ViewRead/16/repeats:5", "BM_BareRead/16/repeats:5", 1.05}});
    constexpr const char* kPrivateCopy = "copy_from_host's required private copy of the caller's bytes";
    qv::bench::print_information(
        times_, 44,
        {{"copy_from_host vs set_bytes, 4 MiB each", "BM_ViewWrite/4/repeats:5", "BM_BareWrite/4/repeats:5",
          kPrivateCopy},
         {"copy_from_host vs set_bytes, 16 MiB each", "BM_ViewWrite/16/repeats:5", "BM_BareWrite/16/repeats:5",
          kPrivateCopy}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  ViewReporter reporter;
  return qv::bench::RunWithSummary(
      argc, argv, [] { qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4")); }, reporter);
}
