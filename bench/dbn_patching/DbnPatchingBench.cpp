// patch_dbn over a jy program of 1,024 LZ4-compressed section bitfiles of the
// jy bitfile length (16 vsnodes x 4 tiles x 16 sections, about 1.3 GB
// unpacked) and 10,000 symbols with two patch ops each, against the peer: a
// plain LZ4 decompress + compress loop over the same bitfiles with the same
// threads. patch_dbn runs its 16 vsnode jobs on min(16, hardware threads)
// threads, each taking the next job when it is done; the peer and the scan
// run their 16 vsnodes the same way, so no case gets more threads (and more
// of a shared machine) than another.
//
// The op scan is everything patch_dbn does besides LZ4: patch_dbn over the
// same program with plain bitfiles of 256 KiB (every patched register lies in
// the first 256 KiB), whose bitfiles are patched in place. Informational: the
// exported single-bitfile patch_tile_agcus over every bitfile of the program
// (per thread a table of all 10,000 symbols' ops, a scratch image).
// Limits: patch_dbn <= 1.2x the LZ4 loop; the op scan <= 0.1x. The ratios use
// the medians when the cases run with repetitions; on a shared machine run
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true, so
// that a change of load hits every case alike.
//
// The merge patches its scratch message, whose large segments are fresh
// anonymous mappings on huge pages; each iteration here patches a copy of the
// program in such a mapping too (mapped and filled untimed), so the new
// blocks patch_dbn takes cost the first touch they cost in a merge. On
// 4 KiB pages of the C library's heap the first touch would cost several
// times more than in any real use.
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <lz4.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "dbn/dbn_patching"
#include "dbn_capnp/dbn.capnp.h"

namespace {

constexpr uint32_t kVsnodes = 16, kTiles = 4, kSections = 16, kSymbols = 10000;
constexpr uint64_t kJyBitfileBytes = 1281536;
constexpr uint64_t kScanBitfileBytes = 256 * 1024;
constexpr uint32_t kAgcus[] = {4099, 4105, 4113, 4119, 7427, 7433, 7441, 7447};
constexpr uint32_t kRegPairs[][2] = {{3222, 3223}, {1052, 1053}, {3221, 3230}, {3236, 3221}};

std::vector<char> MakeBitfile(uint32_t seed) {
  // Configuration images are mostly zero: one word per 64-byte chunk.
  std::vector<char> bytes(kJyBitfileBytes, 0);
  for (size_t i = 0; i < bytes.size(); i += 64) {
    const uint32_t word = static_cast<uint32_t>(i / 64 * 2654435761u) ^ seed;
    std::memcpy(&bytes[i], &word, sizeof(word));
  }
  return bytes;
}

struct Program {
  capnp::MallocMessageBuilder message;

  // LZ4 blocks of jy bitfiles, or plain bitfiles of `plain_bytes`.
  explicit Program(uint64_t plain_bytes = 0) {
    const bool compressed = plain_bytes == 0;
    const uint64_t bitfile_bytes = compressed ? kJyBitfileBytes : plain_bytes;
    auto root = message.initRoot<dbn2_0_0::DbnMain>();
    root.setBitfilesCompressed(compressed);
    root.initTopologies().setTarget(dbn2_0_0::DbnTargetDev::JY);
    auto topo = root.initTopoInfo(1)[0];
    topo.setBitfileLength(bitfile_bytes);
    auto vsnodes = topo.initVsnodeInfo(kVsnodes);
    for (uint32_t v = 0; v < kVsnodes; ++v) {
      vsnodes[v].setNtiles(kTiles);
      auto seg = vsnodes[v].initSegments(1)[0];
      seg.setVaddr(uint64_t{v + 1} << 32);
      seg.setVsnodeId(v);
    }
    std::vector<std::vector<uint32_t>> section_symbols(kSections);
    auto symbols = topo.initSymbols(kSymbols);
    for (uint32_t i = 0; i < kSymbols; ++i) {
      const uint32_t v = i % kVsnodes;
      const uint32_t s = (i / kVsnodes) % kSections;
      section_symbols[s].push_back(i);
      auto sym = symbols[i];
      sym.setName("sym_" + std::to_string(i));
      sym.setVsnodeId(v);
      sym.setSegmentOffset(uint64_t{i} * 256);
      auto ops = sym.initSectionUses(2);
      for (uint32_t k = 0; k < 2; ++k) {
        auto op = ops[k];
        op.setSection(s);
        op.setVsnode(v);
        op.setTile(static_cast<uint8_t>((i + k) % kTiles));
        op.setComponentId(kAgcus[(i + k) % 8]);
        op.setRegIdLo(kRegPairs[i % 4][0]);
        op.setRegIdHi(kRegPairs[i % 4][1]);
        op.setOffset(k * 64);
      }
    }
    auto sections = topo.initSections(kSections);
    for (uint32_t s = 0; s < kSections; ++s) {
      auto ids = sections[s].initSymbolIds(static_cast<unsigned>(section_symbols[s].size()));
      for (unsigned k = 0; k < section_symbols[s].size(); ++k) ids.set(k, section_symbols[s][k]);
    }
    auto tiles = root.initTileInfo(kVsnodes * kTiles);
    std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kJyBitfileBytes))));
    for (uint32_t g = 0; g < kVsnodes * kTiles; ++g) {
      auto bitfiles = tiles[g].initBitfile(kSections);
      for (uint32_t s = 0; s < kSections; ++s) {
        auto plain = MakeBitfile(g * kSections + s);
        if (!compressed) {
          bitfiles.set(s, kj::arrayPtr(reinterpret_cast<const capnp::byte*>(plain.data()), bitfile_bytes));
          continue;
        }
        const int n = LZ4_compress_default(plain.data(), packed.data(), static_cast<int>(plain.size()),
                                           static_cast<int>(packed.size()));
        auto data = bitfiles.init(s, static_cast<unsigned>(n));
        std::memcpy(data.begin(), packed.data(), static_cast<size_t>(n));
      }
    }
  }
};

Program& program() {
  static Program p;
  return p;
}

Program& plain_program() {
  static Program p(kScanBitfileBytes);
  return p;
}

// The threads patch_dbn runs its vsnode jobs on.
size_t Workers() { return std::min<size_t>(kVsnodes, std::max<size_t>(1, std::thread::hardware_concurrency())); }

// Runs body(v) for every vsnode on Workers() threads, each taking the next
// vsnode when it is done, as patch_dbn does, and joins them.
template <typename Body>
void PerVsnode(Body body) {
  std::atomic<uint32_t> next{0};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < Workers(); ++w) {
    threads.emplace_back([&] {
      for (uint32_t v = next.fetch_add(1); v < kVsnodes; v = next.fetch_add(1)) body(v);
    });
  }
  for (auto& t : threads) t.join();
}

void BM_Lz4RoundTrip(benchmark::State& state) {
  auto root = program().message.getRoot<dbn2_0_0::DbnMain>().asReader();
  auto tiles = root.getTileInfo();
  for (auto _ : state) {
    PerVsnode([&](uint32_t v) {
      // Once per thread, as patch_dbn allocates its areas.
      const int packed_size = LZ4_compressBound(static_cast<int>(kJyBitfileBytes));
      thread_local auto unpacked = std::make_unique_for_overwrite<char[]>(kJyBitfileBytes);
      thread_local auto packed = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(packed_size));
      for (uint32_t t = 0; t < kTiles; ++t) {
        for (auto stored : tiles[v * kTiles + t].getBitfile()) {
          const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.begin()), unpacked.get(),
                                            static_cast<int>(stored.size()), static_cast<int>(kJyBitfileBytes));
          const int n = LZ4_compress_default(unpacked.get(), packed.get(), r, packed_size);
          benchmark::DoNotOptimize(n);
        }
      }
    });
  }
}

// A zeroed anonymous mapping asked for as huge pages, as the merge maps the
// large segments of its scratch message.
class ScratchSegment {
 public:
  explicit ScratchSegment(size_t words) : bytes_(words * sizeof(capnp::word)) {
    start_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start_ == MAP_FAILED) {
      std::perror("mmap");
      std::abort();
    }
    (void)::madvise(start_, bytes_, MADV_HUGEPAGE);
  }
  ~ScratchSegment() { ::munmap(start_, bytes_); }
  ScratchSegment(const ScratchSegment&) = delete;
  ScratchSegment& operator=(const ScratchSegment&) = delete;

  kj::ArrayPtr<capnp::word> words() {
    return kj::arrayPtr(static_cast<capnp::word*>(start_), bytes_ / sizeof(capnp::word));
  }

 private:
  size_t bytes_;
  void* start_;
};

void PatchDbnLoop(benchmark::State& state, Program& source) {
  auto pristine = source.message.getRoot<dbn2_0_0::DbnMain>().asReader();
  // Room for the program and a new block for every bitfile.
  const size_t words = 2 * pristine.totalSize().wordCount + (size_t{2} << 20) / sizeof(capnp::word);
  for (auto _ : state) {
    state.PauseTiming();
    auto segment = std::make_unique<ScratchSegment>(words);
    auto fresh = std::make_unique<capnp::MallocMessageBuilder>(segment->words());
    fresh->setRoot(pristine);
    state.ResumeTiming();
    if (!dbn_utils::patch_dbn(fresh->getRoot<dbn2_0_0::DbnMain>(), nullptr)) state.SkipWithError("patch_dbn failed");
    state.PauseTiming();
    fresh.reset();
    segment.reset();
    state.ResumeTiming();
  }
}

void BM_PatchDbn(benchmark::State& state) { PatchDbnLoop(state, program()); }

void BM_ScanPatchOps(benchmark::State& state) { PatchDbnLoop(state, plain_program()); }

void BM_PatchTileAgcus(benchmark::State& state) {
  auto topo = program().message.getRoot<dbn2_0_0::DbnMain>().asReader().getTopoInfo()[0];
  std::vector<std::vector<uint32_t>> section_symbols;
  for (auto section : topo.getSections()) {
    auto& ids = section_symbols.emplace_back();
    for (uint32_t id : section.getSymbolIds()) ids.push_back(id);
  }
  for (auto _ : state) {
    PerVsnode([&](uint32_t v) {
      dbn_utils::SymbolPatchOps ops;
      for (uint32_t i = 0; i < topo.getSymbols().size(); ++i) ops.emplace(i, topo.getSymbols()[i].getSectionUses());
      dbn_utils::VsnodeSegments segments;
      for (auto info : topo.getVsnodeInfo()) segments.push_back(info.getSegments());
      std::vector<uint8_t> image(kJyBitfileBytes);
      dbn_utils::PatchTileAgcuOptions options;
      options.bitfile_size = image.size();
      for (uint8_t t = 0; t < kTiles; ++t) {
        for (uint32_t s = 0; s < kSections; ++s) {
          if (!dbn_utils::patch_tile_agcus(dbn2_0_0::DbnTargetDev::JY, topo.getVsnodeInfo(), section_symbols[s],
                                           topo.getSymbols(), ops, segments, s, v, t, image.data(), options)) {
            std::abort();
          }
        }
      }
      benchmark::DoNotOptimize(image.data());
    });
  }
}

BENCHMARK(BM_Lz4RoundTrip)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchDbn)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPatchOps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchTileAgcus)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public qv::bench::SummaryReporter {
 public:
  RatioReporter() : SummaryReporter(qv::bench::RunTimes(qv::bench::RunTimes::Repeated::kMedian)) {}

  void Summary() const override {
    std::printf("\npatch_dbn over 1,024 jy bitfiles vs a plain LZ4 round trip (both on %zu threads):\n", Workers());
    if (auto ratio = times_.ratio("BM_PatchDbn", "BM_Lz4RoundTrip")) {
      qv::bench::print_ratio_line(34, "patch_dbn / LZ4 round trip", *ratio, 1.2);
    }
    if (auto ratio = times_.ratio("BM_ScanPatchOps", "BM_Lz4RoundTrip")) {
      qv::bench::print_ratio_line(34, "op scan (10,000 symbols) / LZ4", *ratio, 0.1);
    }
    if (auto ratio = times_.ratio("BM_PatchTileAgcus", "BM_Lz4RoundTrip")) {
      qv::bench::print_information_line(34, "patch_tile_agcus, every bitfile", *ratio,
                                        "the exported one-bitfile entry point, which patch_dbn does not use");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunWithSummary(
      argc, argv,
      [] {
        program();
        plain_program();
      },
      reporter);
}
