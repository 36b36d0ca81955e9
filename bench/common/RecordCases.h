// The cases of the record benchmarks: Build and Parse of a configuration
// record of random values against memcpy of its own image measured in the
// same run, named "<case>/<record>", with a summary in nanoseconds per bit
// and the heap allocations of Build, Parse and Walk, which must be zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/ConstructAllocations.h"
#include "bench/common/ConstructLoops.h"
#include "bench/common/NsPerBitReporter.h"
#include "bench/common/SummaryLines.h"
#include "compiler/arch_spec/ConfigBuilder"
#include "compiler/arch_spec/Constructs"

namespace qv::bench {

// A record of random values, its bit text and its image bytes.
template <class Record>
struct RecordFixture {
  std::unique_ptr<Record> record = std::make_unique<Record>();
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::size_t bits = record->SizeInBits();

  RecordFixture() {
    std::mt19937_64 random(7);
    record->Walk([&](qv::spec::BitsIntegerBase& leaf) {
      const std::size_t width = leaf.SizeInBits();
      leaf = width == 64 ? random() : random() & ((std::uint64_t{1} << width) - 1);
    });
    qv::spec::ConfigBuilder image;
    record->Build(image);
    image.set(0, (8 - image.offset() % 8) % 8);
    bytes = image.to_bytes();
    qv::spec::bytes2bits(bytes, &text);
  }
};

// Held for the life of the program: the largest records are too large for a
// stack.
template <class Record>
RecordFixture<Record>& Fixture() {
  static auto* f = new RecordFixture<Record>;
  return *f;
}

// The three cases of one record.
struct RecordCases {
  const char* name;
  std::size_t bits;
  std::function<int()> count_allocations;  // prints the counts; 0 when there were none
};

template <class Record>
RecordCases RegisterRecordCases(const char* name, NsPerBitReporter& reporter) {
  RecordFixture<Record>& f = Fixture<Record>();
  const std::string suffix = std::string("/") + name;
  benchmark::RegisterBenchmark(("Build" + suffix).c_str(), [&f](benchmark::State& state) {
    BuildLoop(state, *f.record, f.bits);
  });
  benchmark::RegisterBenchmark(("Parse" + suffix).c_str(), [&f](benchmark::State& state) {
    ParseLoop<Record>(state, f.text, f.bits);
  });
  benchmark::RegisterBenchmark(("MemcpyFloor" + suffix).c_str(), [&f](benchmark::State& state) {
    MemcpyLoop(state, f.bytes, f.bits);
  });
  for (const char* kind : {"Build", "Parse", "MemcpyFloor"}) reporter.SetBits(kind + suffix, f.bits);
  return {name, f.bits, [&f] { return CountConstructAllocations(*f.record, f.text).Report(); }};
}

// Runs the registered cases, prints each record's rates against its memcpy
// floor and counts its allocations; the exit status is non-zero when any
// allocated.
inline int RunRecordCases(const std::vector<RecordCases>& records, NsPerBitReporter& reporter) {
  benchmark::RunSpecifiedBenchmarks(&reporter);
  int status = 0;
  auto& ns = reporter.ns_per_bit;
  for (const RecordCases& m : records) {
    const std::string suffix = std::string("/") + m.name;
    const std::string build = "Build" + suffix, parse = "Parse" + suffix, floor = "MemcpyFloor" + suffix;
    std::printf("\n%s, %zu bits\n", m.name, m.bits);
    if (ns.count(build) && ns.count(parse) && ns.count(floor)) {
      std::printf("Build %.3f ns/bit, Parse %.3f ns/bit\n", ns[build], ns[parse]);
      print_information_line(28, "Build over memcpy of the image", ns[build] / ns[floor],
                             "fields are placed one by one; the peer copies the finished image");
      print_information_line(28, "Parse over memcpy of the image", ns[parse] / ns[floor],
                             "fields are read one by one; the peer copies the image");
    }
    status |= m.count_allocations();
  }
  return status;
}

}  // namespace qv::bench
