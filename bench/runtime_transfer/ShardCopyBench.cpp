// Shard gathers out of an [8192, 8192] BF16 host tensor (row shards, column
// shards, 64-byte column chunks, and row shards of a transposed tensor),
// against single-thread memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/SummaryLines.h"
#include "bench/common/ThroughputReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "runtime/src/lib/utils/TensorUtils"

namespace {

using kivo::runtime::ContiguousTensorLayout;

// At two bytes per BF16 element the tensor takes 8192 * 8192 * 2 = 134,217,728 bytes (128 MiB).
constexpr uint64_t kN = 8192;
constexpr size_t kBytes = kN * kN * 2;

// The array form of new leaves the bytes uninitialised, so the memset is what writes every page
// once. Without it, the first timed pass would also pay for the page faults.
std::unique_ptr<std::byte[]> touched(size_t n, int fill) {
  std::unique_ptr<std::byte[]> buffer(new std::byte[n]);
  std::memset(buffer.get(), fill, n);
  return buffer;
}

struct Buffers {
  std::unique_ptr<std::byte[]> full = touched(kBytes, 1);
  std::unique_ptr<std::byte[]> shards = touched(kBytes, 2);
};

// Built on the first call and then shared by every benchmark here. Callers fetch it before their
// timed loop, so the allocation and fill stay out of the figures.
Buffers& buffers() {
  static Buffers b;
  return b;
}

void BM_Memcpy(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    std::memcpy(b.shards.get(), b.full.get(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Gathers every shard of shape [rows, cols] tiling the tensor.
void gather_all(benchmark::State& state, uint64_t rows, uint64_t cols, bool transposed) {
  // The shards are packed one after another into the output buffer. They fill exactly kBytes
  // because rows and cols divide kN in every call below; other sizes would run past the tensor and
  // the buffer.
  Buffers& b = buffers();
  const std::vector<uint64_t> full_shape = {kN, kN}, shard_shape = {rows, cols};
  const ContiguousTensorLayout full(full_shape, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM);
  const ContiguousTensorLayout shard(shard_shape, TENSOR_DTYPE_BF16, TENSOR_MORDER_RM);
  // For 1024 x 8192 row shards this is 16 MiB, and eight of them make up the tensor.
  const size_t shard_bytes = rows * cols * 2;
  for (auto _ : state) {
    std::byte* out = b.shards.get();
    for (uint64_t r = 0; r < kN; r += rows) {
      for (uint64_t c = 0; c < kN; c += cols) {
        const std::vector<uint64_t> offsets = {r, c};
        if (!kivo::runtime::utils::copy_shard(full, b.full.get(), shard, out, offsets, true, transposed).is_ok()) {
          state.SkipWithError("copy_shard failed");
          return;
        }
        out += shard_bytes;
      }
    }
    // Makes the compiler treat the written memory as observed, so the copies cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_RowShards(benchmark::State& state) { gather_all(state, 1024, kN, false); }
void BM_ColumnShards(benchmark::State& state) { gather_all(state, kN, 1024, false); }
// 32 BF16 elements are 64 bytes, so each of the 256 shards takes one 64-byte piece from each of
// the 8192 rows.
void BM_Chunks64Bytes(benchmark::State& state) { gather_all(state, kN, 32, false); }
void BM_TransposedRowShards(benchmark::State& state) { gather_all(state, 1024, kN, true); }

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowShards)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColumnShards)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chunks64Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransposedRowShards)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public qv::bench::ThroughputReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nTime for the same bytes over memcpy (one thread):\n");
    line("row shards", "BM_RowShards", 1.11);
    line("column shards", "BM_ColumnShards", 1.43);
    line("transposed", "BM_TransposedRowShards", 4.0);
    qv::bench::print_information_line(16, "64-byte chunks", time_over_memcpy("BM_Chunks64Bytes"),
                                      "one copy call per 64 bytes, where memcpy makes one for the whole tensor");
  }

 private:
  // With repetitions, the median of them: the last repetition alone swings
  // widely on a shared machine.
  double median_rate(const std::string& name) const {
    // UseRealTime and repetitions together give the reported name this suffix. Without repetitions
    // there is no such entry, and the plain rate is used.
    const double median = rate(name + "/real_time_median");
    return median > 0 ? median : rate(name);
  }

  // Every benchmark counts the same kBytes per iteration, so the inverse ratio of rates is the
  // ratio of times: memcpy at 10 GB/s against 8 GB/s gives 1.25. The result is 0 if the benchmark
  // has no rate, for example when it was filtered out.
  double time_over_memcpy(const char* name) const {
    return median_rate(name) > 0 ? median_rate("BM_Memcpy") / median_rate(name) : 0;
  }

  void line(const char* what, const char* name, double limit) const {
    qv::bench::print_ratio_line(16, what, time_over_memcpy(name), limit);
  }
};

}  // namespace

int main(int argc, char** argv) {
  qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  RatioReporter reporter;
  return qv::bench::RunReported(argc, argv, reporter);
}
