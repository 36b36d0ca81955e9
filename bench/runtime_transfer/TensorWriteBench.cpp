// Synchronous tensor writes through the runtime onto the simulated device:
// - 1 GiB in 64 shards against a multi-thread memcpy of the same bytes (with
//   as many workers as hardware threads, and with 24);
// - the same with FP32 -> BF16 conversion against the conversion library
//   alone on the same bytes;
// - 10,000 shards of 4 KiB against bare zunta_set_raw_data calls of the same
//   shards (one call per shard, and one call for all).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/SummaryLines.h"
#include "bench/common/ThroughputReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/utils/Profiler"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;
using kivo::runtime::ContiguousTensorLayout;
using kivo::runtime::KivoRuntime;
using kivo::runtime::KivoTensor;
using kivo::runtime::TensorLayout;

constexpr uint64_t kGiB = uint64_t{1} << 30;
// Splitting 1 GiB into 64 shards gives 16 MiB of FP32 data each.
constexpr uint64_t kShards = 64;
// The small shards take 10,000 * 4096 = 40,960,000 bytes in total, so they can be read from the
// front of the 1 GiB host buffer.
constexpr uint64_t kSmallShards = 10000;
constexpr uint64_t kSmallShardBytes = 4096;

// Writes every byte so that the pages are mapped before any timing starts; new alone leaves the
// array uninitialised.
std::unique_ptr<std::byte[]> touched(size_t n, int fill) {
  std::unique_ptr<std::byte[]> buffer(new std::byte[n]);
  std::memset(buffer.get(), fill, n);
  return buffer;
}

// Holds the program file and the two host buffers that all sessions share. The buffers are
// initialised before the constructor body runs, which then overwrites the contents of host with
// floats.
struct Setup {
  fx::TempDir dir;
  std::string path;
  std::unique_ptr<std::byte[]> host = touched(kGiB, 1);
  std::unique_ptr<std::byte[]> copy = touched(kGiB, 2);

  Setup() {
    fx::Program p;
    fx::Vsnode node;
    node.ntiles = 4;
    fx::Segment ddr;
    ddr.vaddr = 0x1000000;
    // One session allocates 1 GiB of FP32, 512 MiB of BF16 and about 39 MiB of small shards, which
    // together fit in 3 GiB.
    ddr.size = 3 * kGiB;
    ddr.id = 0;
    node.segments = {ddr};
    p.vsnodes = {node};
    // No benchmark writes this symbol. It is here because Session takes the memory pool for its
    // tensors from the first device symbol.
    fx::Symbol s;
    s.name = "anchor";
    s.segment_id = 0;
    s.size = 64;
    fx::SymbolFormat format;
    format.dims = {16};
    s.device_format = format;
    s.host_format = format;
    p.symbols.push_back(s);
    path = dir.File("bench.dbn");
    fx::WriteProgram(p, path);
    // Lay the host floats out as small values that BF16 holds.
    auto* floats = reinterpret_cast<float*>(host.get());
    // The integers 0 to 255 need at most eight significant bits, which BF16 has, so the conversion
    // to BF16 loses nothing.
    for (uint64_t i = 0; i < kGiB / 4; ++i) floats[i] = static_cast<float>(i % 256);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// A running runtime with its allocator and the three tensors the benchmarks write. started must
// stay the first member: it is initialised before the tensors allocated from it, and destroyed
// after them.
struct Session {
  KivoRuntime::Started started;
  KivoTensor fp32, bf16, small;
  std::shared_ptr<const ContiguousTensorLayout> fp32_host;

  // Describes a [count, row_elements] tensor cut into one shard per row, all in the same pool.
  // Shard r has shape [1, row_elements] and starts at offset {r, 0}.
  static std::shared_ptr<const TensorLayout> rows(uint64_t count, uint64_t row_elements, tensor_dtype_t dtype,
                                                  kivo::dbn_api::MemoryPool pool) {
    std::vector<uint64_t> shape = {count, row_elements}, shard_shape = {1, row_elements};
    std::vector<std::vector<uint64_t>> offsets;
    for (uint64_t r = 0; r < count; ++r) offsets.push_back({r, 0});
    std::vector<TensorLayout::ShardSpec> specs(count, {shard_shape, dtype, TENSOR_MORDER_RM});
    // The spans point into the vectors held by offsets, so offsets must be complete before this
    // line and must outlive the layout call.
    std::vector<qv::span<const uint64_t>> spans(offsets.begin(), offsets.end());
    std::vector<kivo::dbn_api::MemoryPool> pools(count, pool);
    return *TensorLayout::sharded_layout(shape, dtype, TENSOR_MORDER_RM, specs, spans, pools);
  }

  explicit Session(uint32_t workers) : started(start(workers)) {
    KivoRuntime& rt = *started.second;
    auto pool = rt.dbn_properties().device_symbols[0].second.memory_pool;
    // This is 2^30 / 4 / 64 = 4,194,304 elements, which makes a shard 16 MiB in FP32 and 8 MiB in
    // BF16.
    const uint64_t row = kGiB / 4 / kShards;
    fp32 = *started.first->allocate_tensor(rows(kShards, row, TENSOR_DTYPE_FP32, pool));
    bf16 = *started.first->allocate_tensor(rows(kShards, row, TENSOR_DTYPE_BF16, pool));
    small = *started.first->allocate_tensor(rows(kSmallShards, kSmallShardBytes / 4, TENSOR_DTYPE_FP32, pool));
    std::vector<uint64_t> shape = {kShards, row};
    // The host data stays FP32 when the target tensor is BF16, so that transfer has to carry its
    // own host layout. The other transfers pass null, since host and tensor share a dtype.
    fp32_host = ContiguousTensorLayout::owned(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
    // One write of each tensor first, so that no timed run pays for the
    // simulated device's first touch of its pages.
    const KivoRuntime::Transfer warm[] = {{setup().host.get(), fp32, "", false, nullptr},
                                          {setup().host.get(), bf16, "", false, fp32_host},
                                          {setup().host.get(), small, "", false, nullptr}};
    // A constructor has no benchmark state to report an error through, so a failed warm-up write
    // ends the process.
    for (const auto& transfer : warm) {
      if (!rt.set_tensors({&transfer, 1}, 0, nullptr, nullptr).is_ok()) std::abort();
    }
  }

  // Conversion is enabled because the bf16 tensor is written from FP32 host data. The false
  // argument to initialize selects the simulated device rather than mock mode.
  static KivoRuntime::Started start(uint32_t workers) {
    kivo::runtime::KivoRuntimeParameters params;
    params.num_worker_threads = workers;
    params.runtime_dtype_conversion = true;
    auto started = KivoRuntime::initialize(setup().path, KivoRuntime::get_default_profiler(), false, params);
    if (!started.is_ok()) {
      std::fprintf(stderr, "%s\n", qv::format("{}", *started.error()).c_str());
      std::abort();
    }
    return std::move(*started);
  }
};

// Keeps one session per worker count for the rest of the process. The first call for a count
// starts a runtime and does the warm-up writes, so callers must make it before their timed loop.
// The map has no lock, so call this from one thread only.
Session& session(uint32_t workers) {
  static std::map<uint32_t, std::unique_ptr<Session>> sessions;
  auto& s = sessions[workers];
  if (s == nullptr) s = std::make_unique<Session>(workers);
  return *s;
}

// hardware_concurrency may return 0 when the count is unknown, and the callers need at least one
// worker.
uint32_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void BM_MemcpyThreads(benchmark::State& state) {
  const auto threads = static_cast<uint64_t>(state.range(0));
  Setup& s = setup();
  const uint64_t part = kGiB / threads;
  for (auto _ : state) {
    // The threads are started and joined inside the timed loop, so their start-up cost is part of
    // the memcpy figure.
    std::vector<std::thread> pool;
    for (uint64_t t = 0; t < threads; ++t) {
      // t is captured by value because the loop variable moves on while the thread is still
      // running.
      pool.emplace_back([&, t] { std::memcpy(s.copy.get() + t * part, s.host.get() + t * part, part); });
    }
    for (auto& th : pool) th.join();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGiB));
}

// Times one set_tensors call per iteration, passing the transfer as a span of length one. The
// transfer's tensor must belong to the session for the same worker count, because the runtime is
// looked up from workers. Callers set the processed bytes or items themselves.
void write(benchmark::State& state, const KivoRuntime::Transfer& transfer, uint32_t workers) {
  KivoRuntime& rt = *session(workers).started.second;
  for (auto _ : state) {
    if (!rt.set_tensors({&transfer, 1}, 0, nullptr, nullptr).is_ok()) {
      state.SkipWithError("set_tensors failed");
      return;
    }
  }
}

void BM_SyncWrite(benchmark::State& state) {
  const auto workers = static_cast<uint32_t>(state.range(0));
  Session& s = session(workers);
  write(state, {setup().host.get(), s.fp32, "", false, nullptr}, workers);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGiB));
}

void BM_SyncWriteFp32ToBf16(benchmark::State& state) {
  const auto workers = static_cast<uint32_t>(state.range(0));
  Session& s = session(workers);
  write(state, {setup().host.get(), s.bf16, "", false, s.fp32_host}, workers);
  // Counts the FP32 bytes read from the host; the BF16 result on the device is half that size.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGiB));
}

// The session is needed only for the conversion function that its runtime has loaded. The whole
// buffer goes through a single call as one flat tensor of 2^28 elements, and the 512 MiB result
// lands in the host copy buffer, not on the device.
void BM_XconvAlone(benchmark::State& state) {
  Session& s = session(hardware_threads());
  auto* convert = s.started.second->zunta_runtime()->input_conv_function;
  const uint64_t n = kGiB / 4;
  tensor_s t{};
  t.usr_app_dims.count = t.usr_dbn_dims.count = t.dst_dims.count = 1;
  t.usr_app_dims.dims[0] = t.usr_dbn_dims.dims[0] = t.dst_dims.dims[0] = n;
  t.usr_buf = setup().host.get();
  t.usr_size = kGiB;
  t.usr_dtype = TENSOR_DTYPE_FP32;
  t.dst_buf = setup().copy.get();
  t.dst_size = n * 2;
  t.dst_dtype = TENSOR_DTYPE_BF16;
  for (auto _ : state) {
    if (convert(&t, 1) != 0) state.SkipWithError("conversion failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGiB));
}

void BM_SmallShards(benchmark::State& state) {
  const uint32_t workers = hardware_threads();
  Session& s = session(workers);
  write(state, {setup().host.get(), s.small, "", false, nullptr}, workers);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSmallShards));
}

// Builds one device record per small shard, using the addresses already allocated for s.small and
// the same host offsets as the runtime's write, so both sides move identical bytes. The records
// hold raw addresses, so the session must outlive them.
std::vector<zunta_raw_data_t> small_records(Session& s) {
  std::vector<zunta_raw_data_t> records;
  for (uint64_t i = 0; i < kSmallShards; ++i) {
    const auto& allocation = *s.small.allocations[i];
    records.push_back({allocation.pool().vsnode_id, 0, allocation.address(), kSmallShardBytes,
                       setup().host.get() + i * kSmallShardBytes});
  }
  return records;
}

void BM_BareSetRawDataPerShard(benchmark::State& state) {
  Session& s = session(hardware_threads());
  KivoRuntime& rt = *s.started.second;
  std::vector<zunta_raw_data_t> records = small_records(s);
  for (auto _ : state) {
    for (zunta_raw_data_t& record : records) {
      // The list points straight at the record, so the loop variable has to be a reference for no
      // copy to be timed.
      zunta_raw_data_list_s list{1, &record};
      if (rt.zunta_runtime()->zunta_set_raw_data(rt.device_context(), &list, false, 0, nullptr) != ZUNTA_SUCCESS) {
        state.SkipWithError("zunta_set_raw_data failed");
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSmallShards));
}

void BM_BareSetRawDataOneCall(benchmark::State& state) {
  Session& s = session(hardware_threads());
  KivoRuntime& rt = *s.started.second;
  std::vector<zunta_raw_data_t> records = small_records(s);
  // The list is built once outside the loop, leaving only the device call in the timing.
  zunta_raw_data_list_s list{records.size(), records.data()};
  for (auto _ : state) {
    if (rt.zunta_runtime()->zunta_set_raw_data(rt.device_context(), &list, false, 0, nullptr) != ZUNTA_SUCCESS) {
      state.SkipWithError("zunta_set_raw_data failed");
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSmallShards));
}

// Skips the second argument on a 24-thread machine, where it would register the same case twice.
// Wall-clock time is used because the work runs on other threads, which the calling thread's CPU
// time would not show.
void Threads(benchmark::internal::Benchmark* b) {
  b->Arg(hardware_threads());
  if (hardware_threads() != 24) b->Arg(24);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_MemcpyThreads)->Apply(Threads);
BENCHMARK(BM_SyncWrite)->Apply(Threads);
BENCHMARK(BM_SyncWriteFp32ToBf16)->Apply(Threads);
BENCHMARK(BM_XconvAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallShards)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSetRawDataPerShard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSetRawDataOneCall)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public qv::bench::ThroughputReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nTime of the runtime's write over its peer's:\n");
    for (uint32_t threads : {hardware_threads(), 24u}) {
      // Benchmarks registered with an argument carry it in their name, as in BM_SyncWrite/24, so
      // the lookup has to include it.
      const std::string n = std::to_string(threads);
      limited("1 GiB / 64 shards, " + n + " workers, over memcpy on " + n + " threads", "BM_SyncWrite/" + n,
              "BM_MemcpyThreads/" + n, 1.43);
      information("FP32->BF16, " + n + " workers, over the conversion library alone",
                  "BM_SyncWriteFp32ToBf16/" + n, "BM_XconvAlone",
                  "the write also copies to the device, and converts on its workers where the peer uses one call");
    }
    limited("10,000 x 4 KiB shards over bare zunta_set_raw_data per shard", "BM_SmallShards",
            "BM_BareSetRawDataPerShard", 2.0);
    information("10,000 x 4 KiB shards over one bare zunta_set_raw_data", "BM_SmallShards",
                "BM_BareSetRawDataOneCall", "a write hands the device one list per shard; one list is its floor");
  }

 private:
  static constexpr int kWidth = 66;

  // Gives our time divided by the peer's, so 3 ms against 2 ms is 1.5 and above 1 means slower. It
  // is empty if either side has no positive time, for example after a filter, and the callers then
  // print no line.
  std::optional<double> over(const std::string& ours, const std::string& peer) const {
    const double o = time(ours), p = time(peer);
    if (o <= 0 || p <= 0) return std::nullopt;
    return o / p;
  }

  void limited(const std::string& what, const std::string& ours, const std::string& peer, double limit) const {
    if (auto r = over(ours, peer)) qv::bench::print_ratio_line(kWidth, what.c_str(), *r, limit);
  }

  // Prints a ratio that is held to no limit, with the reason the two sides are not directly
  // comparable.
  void information(const std::string& what, const std::string& ours, const std::string& peer,
                   const char* reason) const {
    if (auto r = over(ours, peer)) qv::bench::print_information_line(kWidth, what.c_str(), *r, reason);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The architecture is set before the benchmarks run, since they build the program file and start
  // the runtimes on first use.
  qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  RatioReporter reporter;
  return qv::bench::RunReported(argc, argv, reporter);
}
