// The timed loops of the record benchmarks: Build into one reused image,
// Parse from one bit text, and memcpy of the image bytes as the floor they are
// compared with. Each counts `bits` items per iteration, so the reported rate
// is per bit of the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "compiler/arch_spec/ConfigBuilder"

namespace qv::bench {

template <class Record>
void BuildLoop(benchmark::State& state, Record& record, std::size_t bits) {
  qv::spec::ConfigBuilder image;
  for (auto _ : state) {
    image.advance(-image.offset());
    record.Build(image);
    benchmark::DoNotOptimize(image);
  }
  state.SetItemsProcessed(state.iterations() * bits);
}

template <class Record>
void ParseLoop(benchmark::State& state, const std::string& text, std::size_t bits) {
  Record parsed;
  for (auto _ : state) {
    std::size_t pos = 0;
    parsed.Parse(text, &pos);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * bits);
}

inline void MemcpyLoop(benchmark::State& state, const std::vector<std::uint8_t>& bytes, std::size_t bits) {
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * bits);
}

}  // namespace qv::bench
