// Single list fields of the topology and tile records.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "common/dbn/tests/ProgramFixtures.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

// Sections are named s0 to s(n-1), and n = 0 gives a program with none. topo_text is capnp text
// for the topology record, so a test spells out just the fields it checks.
fx::Program WithSections(uint32_t n, const std::string& topo_text = "") {
  fx::Program p;
  for (uint32_t s = 0; s < n; ++s) p.sections.push_back({"s" + std::to_string(s), {}});
  p.topo_text = topo_text;
  return p;
}

// Section numbers are local to their input, so the merge must add the section count of the inputs
// before it. The first input has 3 sections: its own entries stay at 2 and 0, while the second
// input's section 1 becomes 1 + 3 = 4.
TEST(TopoLists, SectionKeyedEntriesMoveByEarlierSections) {
  Inputs inputs{WithSections(3, "(hostTokens = [(sectionIndex = 2)], p2pStreams = [(sectionIndex = 0)])"),
                WithSections(2, "(hostTokens = [(sectionIndex = 1)], perSectionCounters = [(sectionId = 1)])")};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto topo = run.root().getTopoInfo()[0];
  EXPECT_EQ(topo.getNbitfiles(), 5u);
  ASSERT_EQ(topo.getHostTokens().size(), 2u);
  EXPECT_EQ(topo.getHostTokens()[0].getSectionIndex(), 2u);
  EXPECT_EQ(topo.getHostTokens()[1].getSectionIndex(), 4u);
  EXPECT_EQ(topo.getP2pStreams()[0].getSectionIndex(), 0u);
  // Only the second input lists counters, so the merged list has a single entry, and its sectionId
  // has to move by the same 3 as sectionIndex does.
  ASSERT_EQ(topo.getPerSectionCounters().size(), 1u);
  EXPECT_EQ(topo.getPerSectionCounters()[0].getSectionId(), 4u);
}

// A dimension name index refers to its own input's name list. Merging {"batch"} and {"seq"} puts
// "seq" at 1, so the second input's index 0 has to be rewritten. The empty counter () leaves its
// index at the all-ones default, which must pass through untouched: adding 1 to it would wrap to 0
// and name "batch".
TEST(TopoLists, CounterDimensionNamesFollowTheMergedNames) {
  fx::Program a = WithSections(1);
  a.dimension_names = {"batch"};
  fx::Program b = WithSections(1, "(perSectionCounters = [(sectionId = 0, metapipeCounters = "
                                  "[(dimensionNameIndex = 0), ()])])");
  b.dimension_names = {"seq"};
  Inputs inputs{a, b};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto counters = run.root().getTopoInfo()[0].getPerSectionCounters()[0].getMetapipeCounters();
  EXPECT_EQ(counters[0].getDimensionNameIndex(), 1u);  // "seq" is merged name 1
  EXPECT_EQ(counters[1].getDimensionNameIndex(), ~uint64_t{0});  // none stays none
}

// The timeouts 30, 60 and 60 give 60: they are neither added up nor required to agree.
TEST(TopoLists, TimeoutIsTheLargestAndHostFifosMustBeEmpty) {
  Inputs inputs{WithSections(0, "(graphTimeoutSec = 30)"), WithSections(0, "(graphTimeoutSec = 60)"),
                WithSections(0, "(graphTimeoutSec = 60)")};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTopoInfo()[0].getGraphTimeoutSec(), 60u);

  // One host fifo in any position is enough for a refusal; here it sits in the second input, and
  // the message counts inputs from 1.
  fx::Program fifo;
  fifo.host_fifos.resize(1);
  Inputs refused{WithSections(0), fifo};
  run = RunMerge(refused);
  EXPECT_EQ(run.error,
            "unsupported_lists: At DbnMain::topoInfo[0].DbnTopoInfo::hostFifos, encountered non-empty list in input "
            "2, but we do not yet support entries for this field.");
}

// Symbol ids are renumbered like sections. The last of the four merged sections comes from the
// second input, so its id must point past the first input's symbols.
TEST(TopoLists, SectionsCarryMergedSymbolsOrNoneWhenStripped) {
  Inputs inputs{testing::SmallProgram("a"), testing::SmallProgram("b")};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto sections = run.root().getTopoInfo()[0].getSections();
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[3].getSymbolIds()[0], 3u);  // x_b

  // Stripping also has to take effect when there is just one input; the section stays but its
  // symbol id list is empty.
  Inputs one{testing::SmallProgram("a")};
  dbn_merging_options strip;
  strip.strip = true;
  run = RunMerge(one, &strip);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTopoInfo()[0].getSections()[0].getSymbolIds().size(), 0u);
}

// Lists of 4 and 5 vsnodes are refused rather than cut to the shorter one or padded, and the
// message gives the length in each input.
TEST(TopoLists, VsnodeListsMustHaveEqualLengths) {
  fx::Program a;
  a.vsnodes.resize(4);
  fx::Program b;
  b.vsnodes.resize(5);
  Inputs inputs{a, b};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error,
            "merge_list: At DbnMain::topoInfo[0].DbnTopoInfo::vsnodeInfo, input lists have different sizes: Input 1: "
            "4 Input 2: 5");
}

// Bitfiles are matched to sections by position, so a list that is neither empty nor complete is an
// error. The second program has 4 sections but just 3 bitfiles.
TEST(TopoLists, TileBitfilesNeedOneBitfilePerSection) {
  fx::Program a = WithSections(2);
  a.vsnodes.resize(1);
  a.vsnodes[0].ntiles = 1;
  a.tiles = {fx::Tile{{"a0", "a1"}}};
  a.bitfile_length = 2;
  fx::Program b = WithSections(4);
  // Both programs share the same vsnodes so that the tile counts agree and the bitfile check is
  // the one that fails.
  b.vsnodes = a.vsnodes;
  b.bitfile_length = 2;
  b.tiles = {fx::Tile{{"b0", "b1", "b2"}}};
  // Without a section map too: a short list would give input 3's bitfiles
  // to input 2's sections.
  Inputs inputs{a, b};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error,
            "merge_tile_bitfile: At DbnMain::tileInfo[0].DbnVstileInfo::bitfile, DBN 2 has 3 bitfiles but 4 "
            "sections; expected one bitfile per section.");
  // A tile with no bitfiles at all is accepted. The merged tile then holds just the first input's
  // 2, although the topology counts 2 + 4 sections.
  b.tiles = {fx::Tile{}};
  Inputs empty{a, b};
  run = RunMerge(empty);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTileInfo()[0].getBitfile().size(), 2u);
}

// The tile records of all vsnodes lie in one flat list, so its length must equal the sum of
// ntiles: 1 + 2 = 3, while two records are given at first.
TEST(TopoLists, TileRecordsMatchTheVsnodesTiles) {
  fx::Program p = WithSections(1);
  p.vsnodes.resize(2);
  p.vsnodes[0].ntiles = 1;
  p.vsnodes[1].ntiles = 2;
  p.tiles = {fx::Tile{{"t0"}}, fx::Tile{{"t1"}}};
  p.bitfile_length = 2;
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error, "merge_vstile_info_list: At DbnMain::tileInfo, DBN 1 has 2 tile records but its vsnodes have 3 "
                       "tiles!");
  // The third record makes the totals match, which shows that the count alone caused the refusal.
  p.tiles.push_back(fx::Tile{{"t2"}});
  Inputs fine{p};
  EXPECT_TRUE(RunMerge(fine).ok);
}

}  // namespace
}  // namespace dbn_merge
