// A whole merge of 8 jy programs of about 100 MB each (bitfile patching
// included) against the peer: a plain Cap'n Proto deep copy of the same 8
// inputs into one message. Limit: the merge <= 3x the copy, and its peak
// resident memory <= the inputs + 3x the merged output.
//
// Each input: 2 vsnodes of 4 tiles, 10 sections, so 80 plain (uncompressed)
// section bitfiles of the jy bitfile length (1,281,536 bytes, 102.5 MB), and
// 20,000 symbols with two AGCU patch ops each, listed by their sections. The
// inputs are written once into a temporary directory and mapped read-only,
// as the session maps its inputs; both cases read the same mappings, which
// are resident before either runs. Each run starts from an empty
// MallocMessageBuilder.
#include <benchmark/benchmark.h>
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/SummaryReporter.h"
#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;

constexpr uint32_t kInputs = 8;
constexpr uint32_t kVsnodes = 2, kTilesPerVsnode = 4, kSections = 10, kSymbols = 20000;
constexpr uint64_t kJyBitfileBytes = 1281536;
constexpr uint64_t kSegmentBytes = uint64_t{64} << 20;
// AGCU components and register pairs of jy whose fields lie in the bitfile.
constexpr uint32_t kAgcus[] = {4099, 4105, 4113, 4119, 7427, 7433, 7441, 7447};
constexpr uint32_t kRegPairs[][2] = {{3222, 3223}, {1052, 1053}, {3221, 3230}, {3236, 3221}};

// Configuration images are mostly zero: one word per 64-byte chunk.
std::string MakeBitfile(uint32_t seed) {
  std::string bytes(kJyBitfileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); i += 64) {
    const uint32_t word = static_cast<uint32_t>(i / 64 * 2654435761u) ^ seed;
    std::memcpy(&bytes[i], &word, sizeof(word));
  }
  return bytes;
}

fx::Program MakeInput(uint32_t input) {
  const std::string tag = "p" + std::to_string(input) + "_";
  fx::Program p;
  p.target = fx::DbnTargetDev::JY;
  p.bitfile_length = kJyBitfileBytes;
  p.vsnodes.resize(kVsnodes);
  for (uint32_t v = 0; v < kVsnodes; ++v) {
    p.vsnodes[v].ntiles = kTilesPerVsnode;
    for (uint32_t s = 0; s < 2; ++s) {
      fx::Segment seg;
      seg.vaddr = uint64_t{s + 1} << 32;
      seg.size = kSegmentBytes;
      seg.vsnode_id = v;
      seg.id = s;
      seg.agcu_mask = 0xFF;
      seg.mem_location = fx::DbnMemoryLocation::DDR;
      p.vsnodes[v].segments.push_back(seg);
    }
  }
  p.sections.resize(kSections);
  for (uint32_t s = 0; s < kSections; ++s) p.sections[s].name = tag + "section_" + std::to_string(s);
  p.symbols.reserve(kSymbols);
  for (uint32_t i = 0; i < kSymbols; ++i) {
    fx::Symbol sym;
    sym.name = tag + "sym_" + std::to_string(i);
    sym.vsnode_id = i % kVsnodes;
    sym.segment_id = (i / kVsnodes) % 2;
    sym.segment_offset = uint64_t{i / (kVsnodes * 2)} * 256;
    sym.size = 256;
    const uint32_t section = i % kSections;
    for (uint32_t k = 0; k < 2; ++k) {
      sym.section_uses.push_back({section, sym.vsnode_id, static_cast<uint8_t>((i + k) % kTilesPerVsnode),
                                  kAgcus[(i + k) % 8], kRegPairs[i % 4][0], kRegPairs[i % 4][1], k * 64u, {}, {}});
    }
    p.sections[section].symbols.push_back(i);
    p.symbols.push_back(std::move(sym));
  }
  fx::Schedule run;
  run.name = tag + "run";
  for (uint32_t s = 0; s < kSections; ++s) run.CallSection({s, {}});
  p.schedules = {run};
  p.tiles.resize(kVsnodes * kTilesPerVsnode);
  for (uint32_t g = 0; g < p.tiles.size(); ++g) {
    for (uint32_t s = 0; s < kSections; ++s) p.tiles[g].bitfiles.push_back(MakeBitfile((input * 64 + g) * kSections + s));
  }
  return p;
}

// A file mapped read-only for the life of the process. Its pages are read in
// when it is mapped, so that neither case pays for faulting the inputs in.
struct Mapping {
  void* address = MAP_FAILED;
  size_t length = 0;

  explicit Mapping(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      length = static_cast<size_t>(st.st_size);
      address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    ::close(fd);
    if (address == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    ::madvise(address, length, MADV_WILLNEED);
  }
  ~Mapping() { ::munmap(address, length); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  kj::ArrayPtr<const capnp::word> words() const {
    return {static_cast<const capnp::word*>(address), length / sizeof(capnp::word)};
  }
};

struct Inputs {
  fx::TempDir dir;
  std::vector<std::unique_ptr<Mapping>> mappings;
  std::vector<std::unique_ptr<capnp::FlatArrayMessageReader>> readers;
  std::vector<dbn2_0_0::DbnMain::Reader> roots;
  uint64_t bytes = 0;

  Inputs() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = UINT64_MAX;
    options.nestingLimit = 0x7FFFFFFF;
    for (uint32_t i = 0; i < kInputs; ++i) {
      const std::string path = dir.File("input" + std::to_string(i) + ".dbn");
      fx::WriteProgram(MakeInput(i), path);
      mappings.push_back(std::make_unique<Mapping>(path));
      bytes += mappings.back()->length;
      readers.push_back(std::make_unique<capnp::FlatArrayMessageReader>(mappings.back()->words(), options));
      roots.push_back(readers.back()->getRoot<dbn2_0_0::DbnMain>());
    }
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

// Resident memory, from /proc/self/status: the current size ("VmRSS") or the
// peak since the last reset ("VmHWM"), in bytes.
uint64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// Sets the peak back to the current resident size.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t MessageBytes(capnp::MessageBuilder& message) {
  uint64_t words = 0;
  for (auto segment : message.getSegmentsForOutput()) words += segment.size();
  return words * sizeof(capnp::word);
}

// The merge's figures, for the summary.
struct MergeFigures {
  uint64_t output_bytes = 0;
  uint64_t peak_rss = 0;  // largest seen over the runs
};
MergeFigures figures;

void BM_CopyEightInputs(benchmark::State& state) {
  const auto& roots = inputs().roots;
  for (auto _ : state) {
    capnp::MallocMessageBuilder out;
    auto list = out.initRoot<capnp::AnyPointer>().initAs<capnp::List<dbn2_0_0::DbnMain>>(kInputs);
    for (uint32_t i = 0; i < kInputs; ++i) list.setWithCaveats(i, roots[i]);
    benchmark::DoNotOptimize(out);
  }
}

void BM_MergeEightInputs(benchmark::State& state) {
  std::vector<dbn2_0_0::DbnMain::Reader> roots = inputs().roots;
  dbn_merge::dbn_merging_options options;
  char error[1024] = {};
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeakRss();
    auto out = std::make_unique<capnp::MallocMessageBuilder>();
    state.ResumeTiming();
    if (!dbn_merge::merge_dbns(roots, out->initRoot<dbn2_0_0::DbnMain>(), error, &options)) {
      state.SkipWithError(error);
      break;
    }
    state.PauseTiming();
    figures.output_bytes = MessageBytes(*out);
    figures.peak_rss = std::max(figures.peak_rss, StatusBytes("VmHWM"));
    out.reset();
    state.ResumeTiming();
  }
  state.counters["output_MB"] = static_cast<double>(figures.output_bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(figures.peak_rss) / 1e6;
}

BENCHMARK(BM_CopyEightInputs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeEightInputs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public qv::bench::SummaryReporter {
 public:
  RatioReporter() : SummaryReporter(qv::bench::RunTimes(qv::bench::RunTimes::Repeated::kMedian)) {}

  void Summary() const override {
    const double inputs_mb = static_cast<double>(inputs().bytes) / 1e6;
    std::printf("\nWhole merge of %u inputs (%.0f MB in all) vs a deep copy of them into one message:\n", kInputs,
                inputs_mb);
    if (auto ratio = times_.ratio("BM_MergeEightInputs", "BM_CopyEightInputs")) {
      qv::bench::print_ratio_line(40, "merge / copy", *ratio, 3.0);
    }
    if (figures.peak_rss > 0) {
      const double limit = static_cast<double>(inputs().bytes) + 3.0 * static_cast<double>(figures.output_bytes);
      std::printf("  peak RSS %.0f MB, output %.0f MB\n", static_cast<double>(figures.peak_rss) / 1e6,
                  static_cast<double>(figures.output_bytes) / 1e6);
      qv::bench::print_ratio_line(40, "peak RSS / (inputs + 3x output)", static_cast<double>(figures.peak_rss) / limit,
                                  1.0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunWithSummary(argc, argv, [] { inputs(); }, reporter);
}
