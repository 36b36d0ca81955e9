// Size overrides and the HBM checks of the resize pass.
#include "common/dbn/tests/segments/SegmentTestSupport.h"

namespace dbn_merge {
namespace {

using namespace testing;

// The tests set segment sizes or per-vsnode size overrides, run the merge and check either the
// resulting sizes in id order or the exact refusal. An override is a wanted total for one kind of
// memory on a vsnode: existing Non-Input segments grow first, then new ones are added. The HBM
// checks look at the sizes after that step, so an override can cause a refusal just as a program's
// own size can.
std::vector<uint64_t> Sizes(MergeRun& run) {
  std::vector<uint64_t> sizes;
  for (auto s : Segments(run)) sizes.push_back(s.getSize());
  return sizes;
}

const char* kPath = "DbnMain::topoInfo[0].DbnTopoInfo::vsnodeInfo[0].DbnVsnodeInfo::segments";

// The segments total 2 + 1 + 1 = 4 MiB, so an override of 11 MiB leaves 7 to add. With a 4 MiB
// limit, segment 0 takes 2, segment 1 takes 3, and the last 2 become a new Non-Input segment. A
// limit of 0 means no limit: segment 0 takes all 7 and reaches 9 MiB. The Input segment counts
// towards the total but keeps its size.
TEST_F(SegmentTest, OverridesFillNonInputSegmentsUpToTheLimitThenAddNewOnes) {
  for (uint64_t limit : {4 * kMiB, uint64_t{0}}) {
    Inputs inputs{WithSegments({Seg(0, 2 * kMiB), Seg(1, kMiB),
                                Seg(2, kMiB, fx::DbnMemoryLocation::DDR, fx::DbnMemoryType::INPUT)})};
    dbn_merging_options options;
    options.ddr_segment_size_overrides[0] = 11 * kMiB;  // 10 MiB beyond the Input segment
    options.ddr_segment_size_overrides[1] = 100 * kMiB;  // another vsnode: no effect
    options.ddr_segment_size_limit = limit;
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    if (limit != 0) {
      EXPECT_EQ(Sizes(run), (std::vector<uint64_t>{4 * kMiB, 4 * kMiB, kMiB, 2 * kMiB}));
      EXPECT_EQ(Segments(run)[3].getMemType(), fx::DbnMemoryType::NON_INPUT);
    } else {
      EXPECT_EQ(Sizes(run), (std::vector<uint64_t>{9 * kMiB, kMiB, kMiB}));
    }
  }
}

// An override can only add: 1 MiB asked for against 2 MiB present leaves the segment as it is.
TEST_F(SegmentTest, OverrideBelowTheTotalChangesNothing) {
  Inputs inputs{WithSegments({Seg(0, 2 * kMiB)})};
  dbn_merging_options options;
  options.ddr_segment_size_overrides[0] = kMiB;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(Sizes(run), std::vector<uint64_t>{2 * kMiB});
}

TEST_F(SegmentTest, ATinyLimitCannotCreateBillionsOfSegments) {
  Inputs inputs{WithSegments({Seg(0, kMiB)})};
  dbn_merging_options options;
  // The existing 1 MiB is already over the 1-byte limit and cannot grow, so the remaining 1 GiB
  // would need 1,073,741,824 segments of one byte. The count is checked against 65,536 and the
  // merge refused.
  options.ddr_segment_size_overrides[0] = kGiB + kMiB;
  options.ddr_segment_size_limit = 1;
  auto run = RunMerge(inputs, &options);
  EXPECT_EQ(run.error, std::string("resize_segments: At ") + kPath +
                           ", the size override of 1074790400 bytes for <loc=DDR,type=Non-Input,pool=0> needs "
                           "1073741824 new segments of at most 1 bytes, more than 65536!");
}

// The bound is inclusive: exactly 4 GiB in one pool passes and one byte more is refused.
TEST_F(SegmentTest, HbmPoolsHoldFourGibibytesAfterOverrides) {
  auto hbm = [](uint64_t size, uint8_t pool) {
    return WithSegments({Seg(0, size, fx::DbnMemoryLocation::HBM, fx::DbnMemoryType::NON_INPUT, pool)});
  };
  {
    Inputs inputs{hbm(4 * kGiB, 3)};
    auto run = RunMerge(inputs);
    EXPECT_TRUE(run.ok) << run.error;
  }
  {
    Inputs inputs{hbm(4 * kGiB + 1, 3)};
    auto run = RunMerge(inputs);
    EXPECT_EQ(run.error, "Sum of all local HBM segments at pool 3 exceed max HBM pool size");
  }
  // An override is checked like the programs' own sizes.
  Inputs inputs{hbm(kMiB, 0)};
  dbn_merging_options options;
  options.hbm_segment_size_overrides[0] = 4 * kGiB + 1;
  auto run = RunMerge(inputs, &options);
  EXPECT_EQ(run.error, "Sum of all local HBM segments at pool 0 exceed max HBM pool size");
}

TEST_F(SegmentTest, HbmPoolsBeyondTheChipAreRefused) {
  // Pool 16 is the first number past the valid 0 to 15. The size is small, so only the pool can
  // cause the refusal.
  Inputs inputs{WithSegments({Seg(0, kMiB, fx::DbnMemoryLocation::HBM, fx::DbnMemoryType::NON_INPUT, 16)})};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error, std::string("resize_segments: At ") + kPath +
                           ", HBM pool 16 does not exist: the chip has HBM pools 0 to 15!");
}

TEST_F(SegmentTest, HbmOnAGenerationWithoutHbmIsRefused) {
  fx::Program p = WithSegments({Seg(0, kMiB, fx::DbnMemoryLocation::HBM)});
  p.target = fx::DbnTargetDev::QO;
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error, std::string("resize_segments: At ") + kPath +
                           ", arch (qv1) has no HBM support but a merged segment is located in HBM!");
  // Clears the global architecture state between two merges in one test, as the fixture does
  // between tests. The DDR program for the same target then merges, so the refusal above is due to
  // HBM alone.
  qv::spec::ArchSpec::reset();
  fx::Program ddr = WithSegments({Seg(0, kMiB)});
  ddr.target = fx::DbnTargetDev::QO;
  Inputs fine{ddr};
  EXPECT_TRUE(RunMerge(fine).ok);
}

}  // namespace
}  // namespace dbn_merge
