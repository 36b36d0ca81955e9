// Heap allocations of one Build, Parse and Walk of a configuration record,
// which the record benchmarks hold to zero. A program that includes this links
// bench/common/HeapCount.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/common/HeapCount.h"
#include "compiler/arch_spec/BaseConstruct"
#include "compiler/arch_spec/BitsInteger"
#include "compiler/arch_spec/ConfigBuilder"

namespace qv::bench {

struct ConstructAllocations {
  long build = 0;
  long parse = 0;
  long walk = 0;

  // Prints the counts; the program's exit status: 0 when there were none.
  int Report() const {
    const bool none = build == 0 && parse == 0 && walk == 0;
    std::printf("  heap allocations: Build %ld, Parse %ld, Walk %ld  (limit 0 each) %s\n", build, parse, walk,
                none ? "ok" : "OVER");
    return none ? 0 : 1;
  }
};

// Counts the allocations of building `record`, parsing `text` into a fresh
// record of its type and walking that one, mutably and read-only.
template <class Record>
ConstructAllocations CountConstructAllocations(const Record& record, const std::string& text) {
  using qv::spec::BaseConstruct;
  using qv::spec::BitsIntegerBase;
  Record parsed;
  qv::spec::ConfigBuilder image;
  std::uint64_t sum = 0;
  // The visitors are made before counting: a std::function holding a small
  // lambda is the caller's business, not the walk's.
  const BaseConstruct::Visitor visit = [&sum](BitsIntegerBase& leaf) { sum += leaf.ToNumber(); };
  const BaseConstruct::ConstVisitor read = [&sum](const BitsIntegerBase& leaf) { sum += leaf.ToNumber(); };
  ConstructAllocations counts;
  counts.build = AllocationsIn([&] { record.Build(image); });
  counts.parse = AllocationsIn([&] {
    std::size_t pos = 0;
    parsed.Parse(text, &pos);
  });
  counts.walk = AllocationsIn([&] {
    parsed.Walk(visit);
    static_cast<const Record&>(parsed).Walk(read);
  });
  benchmark::DoNotOptimize(sum);
  return counts;
}

}  // namespace qv::bench
