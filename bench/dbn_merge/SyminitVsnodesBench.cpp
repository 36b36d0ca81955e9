// Merges of a program of 1,000 and 4,000 vsnodes, each with an HBM segment
// holding a symbol-init symbol, with the symbol-init data moved to DDR,
// against the peer of copying the same program into a message: the merge
// must grow as its peer does. Beside it, the words the merge reads of its
// input per word of the input (the least traversal limit it passes within)
// at 1,000 to 4,000 vsnodes: a figure that stays level reads the vsnode and
// symbol lists a fixed number of times. They were read once per vsnode (or
// segment), a figure that grew with the vsnodes until a file of about 1,000
// of them passed the bound of 64 the session sets and was refused.
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/RunTimes.h"
#include "bench/common/SummaryReporter.h"
#include "compiler/arch_spec/ArchSpec"
#include "dbn/dbn_merging"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace {

namespace fx = qv::testing::dbn;
constexpr uint64_t kMiB = uint64_t{1} << 20;

fx::Segment segment(uint32_t id, fx::DbnMemoryLocation location, uint32_t vsnode) {
  fx::Segment s;
  s.id = id;
  s.size = kMiB;
  s.mem_location = location;
  s.mem_type = fx::DbnMemoryType::NON_INPUT;
  s.vsnode_id = vsnode;
  return s;
}

// Vsnode v: an HBM segment with symbol-init symbol "i<v>" at its start; the
// odd ones also a DDR segment that takes the moved data.
struct FlatProgram {
  kj::Array<capnp::word> words;

  explicit FlatProgram(uint32_t vsnodes) {
    fx::Program p;
    p.sections = {{"s0", {}}};
    for (uint32_t v = 0; v < vsnodes; ++v) {
      fx::Vsnode vsnode;
      vsnode.ntiles = 4;
      vsnode.segments = {segment(0, fx::DbnMemoryLocation::HBM, v)};
      if (v % 2 == 1) vsnode.segments.push_back(segment(1, fx::DbnMemoryLocation::DDR, v));
      p.vsnodes.push_back(vsnode);
      fx::Symbol symbol;
      symbol.name = "i" + std::to_string(v);
      symbol.vsnode_id = v;
      symbol.size = 64;
      symbol.init_func_id = 1;
      fx::SymbolFormat format;
      format.dims = {64};
      symbol.host_format = format;
      p.symbols.push_back(symbol);
    }
    capnp::MallocMessageBuilder message;
    fx::Build(p, message.initRoot<dbn2_0_0::DbnMain>());
    words = capnp::messageToFlatArray(message);
  }
};

FlatProgram& program(uint32_t vsnodes) {
  static std::map<uint32_t, std::unique_ptr<FlatProgram>> programs;
  auto& slot = programs[vsnodes];
  if (!slot) slot = std::make_unique<FlatProgram>(vsnodes);
  return *slot;
}

bool merge_within(uint32_t vsnodes, uint64_t limit, capnp::MallocMessageBuilder& out, char* err) {
  capnp::ReaderOptions reader_options;
  reader_options.traversalLimitInWords = limit;
  reader_options.nestingLimit = 2147483647;
  capnp::FlatArrayMessageReader reader(program(vsnodes).words, reader_options);
  dbn_merge::dbn_merging_options options;
  options.migrate_syminit_to_ddr = true;
  options.main_schedule_names = {{0, "main"}};
  std::vector<dbn2_0_0::DbnMain::Reader> inputs{reader.getRoot<dbn2_0_0::DbnMain>()};
  return dbn_merge::merge_dbns(inputs, out.initRoot<dbn2_0_0::DbnMain>(), err, &options);
}

// The least traversal limit that the merge passes within, found by halving.
uint64_t traversal_words(uint32_t vsnodes) {
  uint64_t low = 0;
  uint64_t high = uint64_t{1} << 40;
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    capnp::MallocMessageBuilder out;
    char err[1024];
    (merge_within(vsnodes, mid, out, err) ? high : low) = mid;
  }
  return high;
}

void BM_MigrateSyminit(benchmark::State& state) {
  char err[1024] = {};
  for (auto _ : state) {
    capnp::MallocMessageBuilder out;
    if (!merge_within(static_cast<uint32_t>(state.range(0)), ~uint64_t{0}, out, err)) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_CopyProgram(benchmark::State& state) {
  for (auto _ : state) {
    capnp::FlatArrayMessageReader reader(program(static_cast<uint32_t>(state.range(0))).words);
    capnp::MallocMessageBuilder out;
    out.setRoot(reader.getRoot<dbn2_0_0::DbnMain>());
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_MigrateSyminit)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyProgram)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

class RatioReporter : public qv::bench::SummaryReporter {
 public:
  RatioReporter() : SummaryReporter(qv::bench::RunTimes::by_full_name()) {}

  void Summary() const override {
    std::printf("\nSymbol-init data moved to DDR, 4000 vs 1000 vsnodes:\n");
    qv::bench::print_growths(times_, 36,
                             {{"merge", "BM_MigrateSyminit/4000", "BM_MigrateSyminit/1000", "copying it",
                               "BM_CopyProgram/4000", "BM_CopyProgram/1000"}});
    std::printf("\nWords the merge reads per word of the program:\n");
    for (uint32_t vsnodes : {1000u, 2000u, 4000u}) {
      const double per_word =
          static_cast<double>(traversal_words(vsnodes)) / static_cast<double>(program(vsnodes).words.size());
      std::printf("  %-36s %8.2f  (limit 64, the session's bound) %s\n",
                  (std::to_string(vsnodes) + " vsnodes").c_str(), per_word, per_word <= 64 ? "ok" : "OVER");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qv::bench::RunInterleavedWithSummary(
      argc, argv,
      [] {
        for (uint32_t vsnodes : {1000u, 2000u, 4000u}) program(vsnodes);
      },
      reporter);
}
