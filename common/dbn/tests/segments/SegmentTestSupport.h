// Programs with hand-made segment lists for the layout tests.
#pragma once

#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "compiler/arch_spec/ArchSpec"

namespace dbn_merge::testing {

// Builders for the input programs, a reader for the merged result and the fixture the layout tests
// share. Seg and Sym make single entries, WithSegments wraps segments into a one-vsnode program,
// and Segments reads the list back after RunMerge. Seg defaults to vsnode 0, so segments placed on
// another vsnode must pass its id themselves.
inline fx::Segment Seg(uint32_t id, uint64_t size, fx::DbnMemoryLocation location = fx::DbnMemoryLocation::DDR,
                       fx::DbnMemoryType type = fx::DbnMemoryType::NON_INPUT, uint8_t pool = 0,
                       uint32_t vsnode = 0) {
  fx::Segment s;
  s.id = id;
  s.size = size;
  s.mem_location = location;
  s.mem_type = type;
  s.pool_id = pool;
  s.vsnode_id = vsnode;
  return s;
}

// One vsnode holding `segments`, and `sections` empty sections.
inline fx::Program WithSegments(std::vector<fx::Segment> segments, uint32_t sections = 1) {
  fx::Program p;
  fx::Vsnode v;
  v.ntiles = 4;
  v.segments = std::move(segments);
  p.vsnodes = {v};
  for (uint32_t s = 0; s < sections; ++s) p.sections.push_back({"s" + std::to_string(s), {}});
  return p;
}

// A nonzero `init_func` makes this a symbol-init symbol; the default 0 gives an ordinary one.
inline fx::Symbol Sym(const std::string& name, uint32_t segment, uint64_t offset, uint64_t size,
                      uint32_t init_func = 0) {
  fx::Symbol s;
  s.name = name;
  s.segment_id = segment;
  s.segment_offset = offset;
  s.size = size;
  s.init_func_id = init_func;
  fx::SymbolFormat format;
  format.dims = {size};
  s.host_format = format;
  s.device_format = format;
  return s;
}

// The returned list is a view into the merged message, so `run` must outlive it.
inline capnp::List<dbn2_0_0::DbnSegmentInfo>::Reader Segments(MergeRun& run, uint32_t vsnode = 0) {
  return run.root().getTopoInfo()[0].getVsnodeInfo()[vsnode].getSegments();
}

class SegmentTest : public ::testing::Test {
 protected:
  // Reset on both sides, so no test inherits or leaves behind an architecture.
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }
};

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace dbn_merge::testing
