// Build and Parse of generation jy's largest top-level configuration record,
// the address-generation-and-coalescing unit (AGCU_Config_struct, 33,744
// bits), against memcpy of the same image measured in the same run, in
// nanoseconds per bit; also counts the heap allocations of Build, Parse and
// Walk, which must be zero.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/ConstructAllocations.h"
#include "bench/common/ConstructLoops.h"
#include "bench/common/NsPerBitReporter.h"
#include "compiler/arch_spec/gen/JyConfig"

namespace {

using namespace qv::spec;
using Record = jy::AGCU_Config_struct;

// A record of random values, its bit text and its image bytes.
struct Fixture {
  std::unique_ptr<Record> record = std::make_unique<Record>();
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::size_t bits = record->SizeInBits();

  Fixture() {
    std::mt19937_64 random(7);
    record->Walk([&](BitsIntegerBase& leaf) {
      const std::size_t width = leaf.SizeInBits();
      leaf = width == 64 ? random() : random() & ((std::uint64_t{1} << width) - 1);
    });
    ConfigBuilder image;
    record->Build(image);
    image.set(0, (8 - image.offset() % 8) % 8);
    bytes = image.to_bytes();
    bytes2bits(bytes, &text);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_Build(benchmark::State& state) { qv::bench::BuildLoop(state, *fixture().record, fixture().bits); }

void BM_Parse(benchmark::State& state) { qv::bench::ParseLoop<Record>(state, fixture().text, fixture().bits); }

void BM_MemcpyFloor(benchmark::State& state) { qv::bench::MemcpyLoop(state, fixture().bytes, fixture().bits); }

BENCHMARK(BM_Build);
BENCHMARK(BM_Parse);
BENCHMARK(BM_MemcpyFloor);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::bench::NsPerBitReporter reporter(fixture().bits);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  Fixture& f = fixture();
  const qv::bench::ConstructAllocations allocations = qv::bench::CountConstructAllocations(*f.record, f.text);

  auto& ns = reporter.ns_per_bit;
  if (ns.count("BM_Build") && ns.count("BM_Parse") && ns.count("BM_MemcpyFloor")) {
    std::printf("\njy::AGCU_Config_struct, %zu bits\n", f.bits);
    std::printf("Build: %.3f ns/bit (goal <= 2.0), %.1fx memcpy of the image\n", ns["BM_Build"],
                ns["BM_Build"] / ns["BM_MemcpyFloor"]);
    std::printf("Parse: %.3f ns/bit (goal <= 1.5), %.1fx memcpy of the image\n", ns["BM_Parse"],
                ns["BM_Parse"] / ns["BM_MemcpyFloor"]);
  }
  return allocations.Report();
}
