// What the checkpoint load benchmarks share: large DDR weights added to the
// checkpoint test model, and the median of repeated timed runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"

namespace qv::bench {

// The first 512-byte boundary past the model's DDR symbols.
inline uint64_t ddr_end(const qv::testing::mox::CheckpointProgram& program) {
  uint64_t offset = 0;
  for (const qv::testing::dbn::Symbol& s : program.program.symbols) {
    if (s.segment_id == 0) offset = std::max(offset, (s.segment_offset + s.size + 511) / 512 * 512);
  }
  return offset;
}

// Adds a weight `name` of `bytes` bytes (F32) at `offset` in the DDR
// segment, read by s0 (an argument of its section call), and returns the
// offset past it. The caller sizes the segment.
inline uint64_t add_ddr_weight(qv::testing::mox::CheckpointProgram& out, const std::string& name, uint64_t bytes,
                               uint64_t offset) {
  namespace fx = qv::testing::dbn;
  fx::Program& p = out.program;
  fx::Symbol s;
  s.name = name;
  s.segment_id = 0;
  s.segment_offset = offset;
  s.size = bytes;
  s.source_annotation = fx::DbnSourceAnnotation::USER_FACING;
  fx::SymbolFormat format;
  format.dims = {bytes / 4};
  s.device_format = format;
  s.host_format = format;
  p.symbols.push_back(s);
  const auto id = static_cast<uint32_t>(p.symbols.size() - 1);
  fx::SectionCallArg a;
  a.symbol = id;
  a.address = p.vsnodes[0].segments[0].vaddr + offset;
  a.argin_id_lo = static_cast<uint32_t>(p.argins.size());
  a.argin_id_hi = a.argin_id_lo + 1;
  for (const char* half : {"lo", "hi"}) {
    fx::Argin argin;
    argin.name = name + half;
    argin.destinations = {{0, 0, 0}};
    p.argins.push_back(std::move(argin));
  }
  p.schedules[0].section_calls[0].args.push_back(a);
  out.tensors.push_back({name, id, qv::testing::mox::CheckpointSource::kWeights, 0b01, 0, false, bytes});
  return offset + (bytes + 511) / 512 * 512;
}

// Median of `repeats` timed runs, in seconds; `before`, when given, runs
// untimed ahead of each.
inline double median_seconds(int repeats, const std::function<void()>& run,
                             const std::function<void()>& before = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    if (before) before();
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace qv::bench
