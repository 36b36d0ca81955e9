// Addresses of merged segments and of symbols in them.
#include "common/dbn/tests/segments/SegmentTestSupport.h"

namespace dbn_merge {
namespace {

using namespace testing;

TEST_F(SegmentTest, LargestSegmentsFirstInPowerOfTwoSlots) {
  Inputs inputs{WithSegments({Seg(0, 3 * kMiB), Seg(1, 1), Seg(2, 0), Seg(3, kMiB)})};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  std::vector<uint64_t> vaddrs;
  for (auto s : Segments(run)) vaddrs.push_back(s.getVaddr());
  EXPECT_EQ(vaddrs, (std::vector<uint64_t>{0, 5 * kMiB, 6 * kMiB, 4 * kMiB}));
}

TEST_F(SegmentTest, EqualSizesTakeAddressesInIdOrder) {
  // Many equal sizes: an unstable sort would shuffle them, and the merged and
  // the stripped re-merge of the same programs would disagree.
  std::vector<fx::Segment> segments;
  for (uint32_t id = 0; id < 40; ++id) segments.push_back(Seg(id, id % 2 == 0 ? kMiB : 2 * kMiB));
  Inputs inputs{WithSegments(segments)};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto out = Segments(run);
  for (uint32_t id = 0; id < 40; ++id) {
    const uint64_t expected = id % 2 == 1 ? (id / 2) * 2 * kMiB : 40 * kMiB + (id / 2) * kMiB;
    EXPECT_EQ(out[id].getVaddr(), expected) << id;
  }
}

TEST_F(SegmentTest, LinkedSymbolWithoutOwnPlaceCannotBeShifted) {
  auto program = [] {
    fx::Program p = WithSegments({Seg(0, kMiB)});
    p.symbols = {Sym("shared", 0, 0, 64)};
    return p;
  };
  Inputs inputs{program(), program()};
  dbn_merging_options options;
  options.link_dbns = true;
  options.linked_symbol_names = {"shared"};
  options.overlap_segments = false;
  auto run = RunMerge(inputs, &options);
  EXPECT_EQ(run.error, "Symbol \"shared\" linked - used by multiple dbns. Can't determine dbn shift.");
  // Overlaid, the linked symbol is external and gets a place of its own.
  options.overlap_segments = true;
  run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTopoInfo()[0].getSymbols().size(), 1u);
  EXPECT_EQ(run.root().getTopoInfo()[0].getSymbols()[0].getSegmentOffset(), 0u);
}

}  // namespace
}  // namespace dbn_merge
