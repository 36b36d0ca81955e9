// Throughput of the device platform layers against memcpy of the same bytes,
// measured in the same run. Prints each path's time over memcpy's at the end,
// held to a limit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/SummaryLines.h"
#include "bench/common/ThroughputReporter.h"
#include "platform/zunta_api/xconv.h"
#include "platform/zunta_runtime/zunta_sim.h"

namespace {

constexpr size_t kBytes = size_t{64} << 20;  // 64 MiB per transfer
// This is 4 GiB. The setup write in Session and both raw-data cases use this one address and
// kBytes, so the timed transfers land on exactly the pages made beforehand.
constexpr uint64_t kDeviceAddress = 0x1'0000'0000ull;

// Buffers with every page touched, so that no run pays for first faults.
std::unique_ptr<uint8_t[]> touched(size_t n, uint8_t fill) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[n]);
  // An array from plain new is left uninitialised, so this write is what touches the pages.
  std::memset(buffer.get(), fill, n);
  return buffer;
}

struct Session {
  Session() {
    ctx = zunta_create("bench.dbn", nullptr, nullptr, 0, 1, 8);
    // Make every device page once.
    auto bytes = touched(kBytes, 1);
    zunta_sim_write_memory(0, kDeviceAddress, bytes.get(), kBytes);
  }
  ~Session() { zunta_destroy(ctx); }
  zunta_context_t ctx;
};

// Built on the first call and shared by the set and get cases; the context is destroyed at process
// exit, after main returns.
Session& session() {
  static Session s;
  return s;
}

void BM_Memcpy(benchmark::State& state) {
  auto src = touched(kBytes, 1), dst = touched(kBytes, 2);
  for (auto _ : state) {
    std::memcpy(dst.get(), src.get(), kBytes);
    // Nothing reads the copied bytes, so without these two barriers the compiler could drop the
    // memcpy.
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_SetRawData(benchmark::State& state) {
  auto host = touched(kBytes, 3);
  zunta_raw_data_t entry{0, 0, kDeviceAddress, kBytes, host.get()};
  // The list points at entry, and entry at host, so all three must outlive the loop.
  zunta_raw_data_list_s list{1, &entry};
  // Called ahead of the loop so that creating the context and its 64 MiB setup write stay out of
  // the timing.
  session();
  for (auto _ : state) {
    if (zunta_set_raw_data(session().ctx, &list, false, 0, nullptr) != ZUNTA_SUCCESS) state.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_GetRawData(benchmark::State& state) {
  auto host = touched(kBytes, 4);
  zunta_raw_data_t entry{0, 0, kDeviceAddress, kBytes, host.get()};
  zunta_raw_data_list_s list{1, &entry};
  session();
  for (auto _ : state) {
    if (zunta_get_raw_data(session().ctx, &list, false, 0, nullptr) != ZUNTA_SUCCESS) state.SkipWithError("failed");
    benchmark::DoNotOptimize(host.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Bytes processed are the FP32 input bytes, the same bytes BM_Memcpy copies.
void BM_Fp32ToBf16(benchmark::State& state) {
  const size_t n = kBytes / 4;
  std::unique_ptr<float[]> src(new float[n]);
  // Filling src also touches its pages, as touched() does for the other buffers. Values start at
  // -1000 and rise by 0.37 per element.
  for (size_t i = 0; i < n; ++i) src[i] = float(i) * 0.37f - 1000.0f;
  auto dst = touched(n * 2, 0);
  tensor_s t{};
  // All three shapes are the same single dimension of n = 16,777,216 elements; only the element
  // type differs.
  t.usr_app_dims.count = t.usr_dbn_dims.count = t.dst_dims.count = 1;
  t.usr_app_dims.dims[0] = t.usr_dbn_dims.dims[0] = t.dst_dims.dims[0] = n;
  t.usr_buf = src.get();
  t.usr_size = kBytes;
  t.usr_dtype = TENSOR_DTYPE_FP32;
  t.dst_buf = dst.get();
  // Two bytes per BF16 element: 32 MiB out for 64 MiB in.
  t.dst_size = n * 2;
  t.dst_dtype = TENSOR_DTYPE_BF16;
  for (auto _ : state) {
    if (input_conv_function(&t, 1) != 0) state.SkipWithError("failed");
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetRawData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetRawData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fp32ToBf16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Holds each path's time for the same bytes to memcpy's at the end.
class RatioReporter : public qv::bench::ThroughputReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nTime for the same bytes over memcpy (one thread):\n");
    line("set_raw_data", "BM_SetRawData", 1.25);
    line("get_raw_data", "BM_GetRawData", 1.25);
    line("FP32->BF16 conversion", "BM_Fp32ToBf16", 2.0);
  }

 private:
  void line(const char* what, const char* name, double limit) const {
    // Every case counts the same bytes per iteration, so the inverse ratio of rates is the ratio
    // of times: memcpy at 10 GB/s over a path at 8 GB/s gives 1.25. A path with no positive rate
    // yields 0 instead of a division by zero.
    const double ratio = rate(name) > 0 ? rate("BM_Memcpy") / rate(name) : 0;
    qv::bench::print_ratio_line(24, what, ratio, limit);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunReported(argc, argv, reporter);
}
