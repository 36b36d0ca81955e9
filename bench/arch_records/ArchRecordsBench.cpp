// Build and Parse of the qo top-level configuration records of the memory
// unit (pmu_config_struct, 20,583 bits), the compute unit (pcu_config_struct,
// 8,854 bits) and the address-generation-and-coalescing unit
// (AGCU_Config_struct, 35,180 bits), each against memcpy of its own image
// measured in the same run, in nanoseconds per bit; also counts the heap
// allocations of Build, Parse and Walk, which must be zero.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/ConstructAllocations.h"
#include "bench/common/ConstructLoops.h"
#include "bench/common/NsPerBitReporter.h"
#include "compiler/arch_spec/gen/QoConfig"

namespace {

using namespace qv::spec;

// A record of random values, its bit text and its image bytes.
template <class Record>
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

template <class Record>
Fixture<Record>& fixture() {
  static auto* f = new Fixture<Record>;
  return *f;
}

// The three cases of one record, named "<case>/<record>".
struct Measured {
  const char* name;
  std::size_t bits;
  std::function<int()> count_allocations;  // prints the counts; 0 when there were none
};

template <class Record>
Measured Register(const char* name, qv::bench::NsPerBitReporter& reporter) {
  Fixture<Record>& f = fixture<Record>();
  const std::string suffix = std::string("/") + name;
  benchmark::RegisterBenchmark(("Build" + suffix).c_str(), [&f](benchmark::State& state) {
    qv::bench::BuildLoop(state, *f.record, f.bits);
  });
  benchmark::RegisterBenchmark(("Parse" + suffix).c_str(), [&f](benchmark::State& state) {
    qv::bench::ParseLoop<Record>(state, f.text, f.bits);
  });
  benchmark::RegisterBenchmark(("MemcpyFloor" + suffix).c_str(), [&f](benchmark::State& state) {
    qv::bench::MemcpyLoop(state, f.bytes, f.bits);
  });
  for (const char* kind : {"Build", "Parse", "MemcpyFloor"}) reporter.SetBits(kind + suffix, f.bits);
  return {name, f.bits, [&f] { return qv::bench::CountConstructAllocations(*f.record, f.text).Report(); }};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::bench::NsPerBitReporter reporter(1);
  const Measured records[] = {
      Register<qo::pmu_config_struct>("qo::pmu_config_struct", reporter),
      Register<qo::pcu_config_struct>("qo::pcu_config_struct", reporter),
      Register<qo::AGCU_Config_struct>("qo::AGCU_Config_struct", reporter),
  };
  benchmark::RunSpecifiedBenchmarks(&reporter);

  int status = 0;
  auto& ns = reporter.ns_per_bit;
  for (const Measured& m : records) {
    const std::string suffix = std::string("/") + m.name;
    const std::string build = "Build" + suffix, parse = "Parse" + suffix, floor = "MemcpyFloor" + suffix;
    std::printf("\n%s, %zu bits\n", m.name, m.bits);
    if (ns.count(build) && ns.count(parse) && ns.count(floor)) {
      std::printf("Build: %.3f ns/bit (goal <= 2.0), %.1fx memcpy of the image\n", ns[build], ns[build] / ns[floor]);
      std::printf("Parse: %.3f ns/bit (goal <= 1.5), %.1fx memcpy of the image\n", ns[parse], ns[parse] / ns[floor]);
    }
    status |= m.count_allocations();
  }
  return status;
}
