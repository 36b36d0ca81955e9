// Segment ids are local to their vsnode: linking finds a symbol's segment by
// (vsnode, id), not by the id alone.
#include "common/dbn/tests/segments/SegmentTestSupport.h"

namespace dbn_merge {
namespace {

using namespace testing;

fx::Program TwoVsnodes(fx::DbnMemoryLocation second_location, uint8_t second_pool) {
  fx::Program p;
  fx::Vsnode v0;
  v0.ntiles = 4;
  v0.segments = {Seg(0, kMiB)};
  fx::Vsnode v1 = v0;
  v1.segments = {Seg(0, kMiB, second_location, fx::DbnMemoryType::NON_INPUT, second_pool, 1)};
  p.vsnodes = {v0, v1};
  p.sections = {{"s", {}}};
  p.symbols = {Sym("w", 0, 0, 64)};  // on vsnode 0
  return p;
}

TEST_F(SegmentTest, LinkedSymbolsAreKeyedByTheirOwnVsnodesSegment) {
  // Vsnode 1's segment 0 differs between the inputs; vsnode 0's, which
  // holds "w", does not.
  Inputs inputs{TwoVsnodes(fx::DbnMemoryLocation::DDR, 0), TwoVsnodes(fx::DbnMemoryLocation::HBM, 3)};
  dbn_merging_options options;
  options.link_dbns = true;
  options.linked_symbol_names = {"w"};
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto symbols = run.root().getTopoInfo()[0].getSymbols();
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].getVsnodeId(), 0u);
}

}  // namespace
}  // namespace dbn_merge
