// Build and Parse of the jye top-level configuration records of a pattern
// compute unit (pcu_config_struct, 8,866 bits) and of an AGCU
// (AGCU_Config_struct, 46,608 bits) against memcpy of the same image measured
// in the same run, in nanoseconds per bit; also counts the heap allocations
// of Build, Parse and Walk, which must be zero.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/ConstructAllocations.h"
#include "bench/common/ConstructLoops.h"
#include "compiler/arch_spec/gen/JyeConfig"

namespace {

using namespace qv::spec;

// A record with random values, its image bytes and its bit text.
template <class Record>
struct Fixture {
  Record record;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::size_t bits = record.SizeInBits();

  Fixture() {
    std::mt19937_64 random(7);
    record.Walk([&](BitsIntegerBase& leaf) {
      const std::size_t width = leaf.SizeInBits();
      leaf = width == 64 ? random() : random() & ((std::uint64_t{1} << width) - 1);
    });
    ConfigBuilder image;
    record.Build(image);
    image.set(0, (8 - image.offset() % 8) % 8);
    bytes = image.to_bytes();
    bytes2bits(bytes, &text);
  }
};

// Held for the life of the program: the AGCU record is too large for a stack.
template <class Record>
Fixture<Record>& fixture() {
  static auto* f = new Fixture<Record>;
  return *f;
}

template <class Record>
void BM_Build(benchmark::State& state) {
  qv::bench::BuildLoop(state, fixture<Record>().record, fixture<Record>().bits);
}

template <class Record>
void BM_Parse(benchmark::State& state) {
  qv::bench::ParseLoop<Record>(state, fixture<Record>().text, fixture<Record>().bits);
}

template <class Record>
void BM_MemcpyFloor(benchmark::State& state) {
  qv::bench::MemcpyLoop(state, fixture<Record>().bytes, fixture<Record>().bits);
}

BENCHMARK_TEMPLATE(BM_Build, jye::pcu_config_struct)->Name("pcu/Build");
BENCHMARK_TEMPLATE(BM_Parse, jye::pcu_config_struct)->Name("pcu/Parse");
BENCHMARK_TEMPLATE(BM_MemcpyFloor, jye::pcu_config_struct)->Name("pcu/MemcpyFloor");
BENCHMARK_TEMPLATE(BM_Build, jye::AGCU_Config_struct)->Name("agcu/Build");
BENCHMARK_TEMPLATE(BM_Parse, jye::AGCU_Config_struct)->Name("agcu/Parse");
BENCHMARK_TEMPLATE(BM_MemcpyFloor, jye::AGCU_Config_struct)->Name("agcu/MemcpyFloor");

// The console table plus each case's real time per bit, the bits being those
// of the record that the case's name (before "/") stands for.
class PerBitReporter : public benchmark::ConsoleReporter {
 public:
  explicit PerBitReporter(std::map<std::string, std::size_t> bits) : bits_(std::move(bits)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      auto bits = bits_.find(name.substr(0, name.find('/')));
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || bits == bits_.end()) continue;
      ns_per_bit[name] = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit) /
                         static_cast<double>(bits->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> ns_per_bit;

 private:
  std::map<std::string, std::size_t> bits_;
};

template <class Record>
int Summarise(const char* unit, const char* name, std::map<std::string, double>& ns) {
  const std::string build = std::string(unit) + "/Build", parse = std::string(unit) + "/Parse",
                    floor = std::string(unit) + "/MemcpyFloor";
  Fixture<Record>& f = fixture<Record>();
  if (ns.count(build) && ns.count(parse) && ns.count(floor)) {
    std::printf("\njye::%s, %zu bits\n", name, f.bits);
    std::printf("Build: %.3f ns/bit (goal <= 2.0), %.1fx memcpy of the image\n", ns[build], ns[build] / ns[floor]);
    std::printf("Parse: %.3f ns/bit (goal <= 1.5), %.1fx memcpy of the image\n", ns[parse], ns[parse] / ns[floor]);
  }
  return qv::bench::CountConstructAllocations(f.record, f.text).Report();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PerBitReporter reporter({{"pcu", fixture<jye::pcu_config_struct>().bits},
                           {"agcu", fixture<jye::AGCU_Config_struct>().bits}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int pcu = Summarise<jye::pcu_config_struct>("pcu", "pcu_config_struct", reporter.ns_per_bit);
  const int agcu = Summarise<jye::AGCU_Config_struct>("agcu", "AGCU_Config_struct", reporter.ns_per_bit);
  return pcu != 0 ? pcu : agcu;
}
