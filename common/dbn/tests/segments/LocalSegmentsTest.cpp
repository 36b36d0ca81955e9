// Merged local segments: overlay or concatenation, which segments share,
// and the per-section AGCU access.
#include "common/dbn/tests/segments/SegmentTestSupport.h"

namespace dbn_merge {
namespace {

using namespace testing;

// Each test builds one or two small programs, merges them with RunMerge and reads the merged
// segments of one vsnode back through Segments, or compares the refusal text. Inputs are matched
// by location, memory type and pool, so the expected ids and sizes follow from the order in which
// segments are listed. This first test merges 100 and 300 bytes both ways: overlaid they need
// max(100, 300) = 300 bytes, concatenated 100 + 300 = 400, and the second input's symbol at 10
// moves to 100 + 10 = 110.
TEST_F(SegmentTest, OverlaidSegmentsTakeTheLargestSizeConcatenatedTheSum) {
  for (bool overlap : {true, false}) {
    fx::Program a = WithSegments({Seg(0, 100)});
    a.symbols = {Sym("p", 0, 10, 8)};
    fx::Program b = WithSegments({Seg(0, 300)});
    b.symbols = {Sym("q", 0, 10, 8)};
    Inputs inputs{a, b};
    dbn_merging_options options;
    options.overlap_segments = overlap;
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(Segments(run).size(), 1u);
    EXPECT_EQ(Segments(run)[0].getSize(), overlap ? 300u : 400u);
    // Input 2's data starts at 0 when overlaid, behind input 1's otherwise.
    EXPECT_EQ(run.root().getTopoInfo()[0].getSymbols()[1].getSegmentOffset(), overlap ? 10u : 110u);
  }
}

// Matching starts again at the first merged segment for each input: the two segments of `a` take
// merged segments 0 and 1, and the only one of `c` takes 0 again. Overlaid, segment 0 is max(1, 3)
// = 3 MiB and segment 1 stays at 2 MiB, so the symbol of `c` must report segment 0.
TEST_F(SegmentTest, EachInputSegmentOfAKeyTakesTheNextMergedSegment) {
  fx::Program a = WithSegments({Seg(0, kMiB), Seg(1, 2 * kMiB)});
  fx::Program c = WithSegments({Seg(0, 3 * kMiB)});
  c.symbols = {Sym("in_c", 0, 0, 8)};
  Inputs inputs{a, c};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(Segments(run).size(), 2u);
  EXPECT_EQ(Segments(run)[0].getSize(), 3 * kMiB);  // A and C
  EXPECT_EQ(Segments(run)[1].getSize(), 2 * kMiB);  // B alone
  EXPECT_EQ(run.root().getTopoInfo()[0].getSymbols()[0].getSegmentId(), 0u);
}

// The merged program has 4 + 3 = 7 sections, with those of the second input at 4 to 6. Its mask
// 0b101 stands for AGCUs 0 and 2, so these sections list two AGCUs each, while sections 0 to 3
// belong to an input without a DDR segment and stay empty.
TEST_F(SegmentTest, SegmentsWithoutSectionListsAreAccessedInEverySectionByTheirMask) {
  fx::Program a = WithSegments({Seg(0, kMiB, fx::DbnMemoryLocation::HBM)}, 4);
  fx::Segment masked = Seg(0, kMiB);
  masked.agcu_mask = 0b101;
  fx::Program b = WithSegments({masked}, 3);
  Inputs inputs{a, b};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  // HBM and DDR differ in location and so never share: the first input's HBM segment gets id 0 and
  // the DDR segment id 1.
  auto ddr = Segments(run)[1];
  ASSERT_EQ(ddr.getMemLocation(), fx::DbnMemoryLocation::DDR);
  ASSERT_EQ(ddr.getSectionAgcuInfo().size(), 7u);
  for (uint32_t o = 0; o < 7; ++o) {
    const auto agcus = ddr.getSectionAgcuInfo()[o].getAgcus();
    EXPECT_EQ(agcus.size(), o >= 4 ? 2u : 0u) << o;
    if (o >= 4) {
      EXPECT_EQ(agcus[1], 2u);
    }
  }
  EXPECT_EQ(ddr.getAgcuMask(), 0b101u);
}

// The two segments differ in memory type and stay separate, yet both end with the union of their
// access. Section 0 lists {3, 1} and {1, 2}, which become 1, 2, 3: sorted, with the duplicate 1
// dropped. The masks are joined on their own, 1 | 4 = 5, and not derived from the lists.
TEST_F(SegmentTest, OneLocationAndPoolEndsWithOneAccess) {
  fx::Segment x = Seg(0, kMiB);
  x.section_agcus = {{3, 1}};
  x.agcu_mask = 1;
  fx::Segment y = Seg(1, kMiB, fx::DbnMemoryLocation::DDR, fx::DbnMemoryType::INPUT);
  y.section_agcus = {{1, 2}};
  y.agcu_mask = 4;
  Inputs inputs{WithSegments({x, y})};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  for (auto s : Segments(run)) {
    auto agcus = s.getSectionAgcuInfo()[0].getAgcus();
    ASSERT_EQ(agcus.size(), 3u);
    EXPECT_EQ(agcus[0], 1u);
    EXPECT_EQ(agcus[2], 3u);
    EXPECT_EQ(s.getAgcuMask(), 5u);
  }
}

TEST_F(SegmentTest, SegmentsMustBeOnTheirOwnVsnode) {
  struct Case {
    fx::Segment segment;
    std::string message;
  };
  // Vsnode id 3 inside the list of vsnode 0. The segment is a remote one, which shows that the
  // check does not spare remote segments.
  fx::Segment wrong_vsnode = Seg(0, 8, fx::DbnMemoryLocation::REMOTE, fx::DbnMemoryType::NON_INPUT, 0, 3);
  const std::vector<Case> cases = {
      {wrong_vsnode, "compute_new_local_segments: At DbnMain::topoInfo[0].DbnTopoInfo::vsnodeInfo[0].DbnVsnodeInfo::"
                     "segments[0] in DBN 1: Sanity check failed! Expected vsnode id 0, but found vsnode id: 3"},
  };
  for (const auto& c : cases) {
    Inputs inputs{WithSegments({c.segment})};
    auto run = RunMerge(inputs);
    EXPECT_EQ(run.error, c.message);
  }
}

TEST_F(SegmentTest, RemoteSegmentsToOneMergedSegmentShareOne) {
  auto program = [](uint8_t remote_pool) {
    fx::Program p;
    fx::Vsnode v0;
    v0.ntiles = 4;
    v0.segments = {Seg(0, 3 * kMiB)};
    fx::Vsnode v1 = v0;
    // Declared with 0 bytes, so the 3 MiB expected below can only come from the segment it points
    // to on vsnode 0, not from its own size or the 1 MiB neighbour.
    fx::Segment remote = Seg(1, 0, fx::DbnMemoryLocation::REMOTE, fx::DbnMemoryType::NON_INPUT, remote_pool, 1);
    remote.remote_vsnode_id = 0;
    remote.remote_segment_id = 0;
    v1.segments = {Seg(0, kMiB, fx::DbnMemoryLocation::DDR, fx::DbnMemoryType::NON_INPUT, 0, 1), remote};
    p.vsnodes = {v0, v1};
    p.sections = {{"s", {}}};
    return p;
  };
  Inputs inputs{program(0), program(0)};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto segments = Segments(run, 1);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].getMemLocation(), fx::DbnMemoryLocation::REMOTE);
  EXPECT_EQ(segments[1].getRemoteVsnodeId(), 0u);
  EXPECT_EQ(segments[1].getRemoteSegmentId(), 0u);
  EXPECT_EQ(segments[1].getSize(), 3 * kMiB);  // the destination's size
  EXPECT_EQ(segments[1].getId(), 1u);

  // Only the pool of the second input's remote segment differs. Both still point to the same
  // merged segment, and since one shared remote segment cannot carry two pools, the merge is
  // refused.
  Inputs clash{program(0), program(1)};
  run = RunMerge(clash);
  EXPECT_EQ(run.error,
            "At DbnMain::topoInfo[0].DbnTopoInfo::vsnodeInfo[1].DbnVsnodeInfo::segments, remote segment 1 on chip 1 "
            "from DBN 2 can't be merged because there is another remote segment with the same destination that does "
            "not have the same memLocation, memType, and poolId!");
}

// The sections are empty and the segment names no AGCUs, yet both sections must list the whole
// chip and the mask must have all 32 bits set.
TEST_F(SegmentTest, ExposeAllAgcusOpensEverySegmentToTheWholeChip) {
  Inputs inputs{WithSegments({Seg(0, kMiB)}, 2)};
  dbn_merging_options options;
  options.expose_all_agcus = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto s = Segments(run)[0];
  EXPECT_EQ(s.getAgcuMask(), 0xFFFFFFFFu);
  ASSERT_EQ(s.getSectionAgcuInfo().size(), 2u);
  EXPECT_EQ(s.getSectionAgcuInfo()[1].getAgcus().size(), 32u);  // jye: 4 tiles of 8 AGCUs
}

}  // namespace
}  // namespace dbn_merge
