// Merged artifact lists: DDR by default, the highest priority bitfiles in
// the tile's HBM pools.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "compiler/arch_spec/ArchSpec"
#include "dbn/MergePriorityOrder"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

// Two vsnodes of 4 tiles, two sections that one "cache" schedule calls in
// order (each bitfile takes 3 units), artifacts for every tile.
fx::Program Program(fx::DbnTargetDev target = fx::DbnTargetDev::JYE, uint32_t artifacts = 2) {
  fx::Program p;
  p.target = target;
  p.vsnodes.resize(2);
  for (auto& v : p.vsnodes) v.ntiles = 4;
  p.sections = {{"s0", {}}, {"s1", {}}};
  fx::Schedule s;
  s.name = "cache";
  s.CallSection({0, {}});
  s.CallSection({1, {}});
  p.schedules = {s};
  // Text form of the input: eight tile records (2 vsnodes of 4), each with two bitfiles whatever
  // `artifacts` is, so passing 1 gives a program whose artifact count disagrees with its two
  // sections. Every artifact goes in with flags 7, while the tests expect 1 after the merge.
  std::string tiles = "(tileInfo = [";
  for (int t = 0; t < 8; ++t) {
    tiles += t == 0 ? "(" : ", (";
    tiles += "bitfile = [\"b0\", \"b1\"], artifacts = [";
    for (uint32_t a = 0; a < artifacts; ++a) tiles += a == 0 ? "(flags = 7)" : ", (flags = 7)";
    tiles += "])";
  }
  p.text = tiles + "])";
  p.bitfile_length = 2;  // "b0", "b1"
  return p;
}

class ArtifactLists : public ::testing::Test {
 protected:
  // ArchSpec is state outside the fixture, so it is reset on both sides of each test; a target
  // used by one merge must not carry over into the next.
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }
};

TEST_F(ArtifactLists, HighPriorityBitfilesGoToTheTilesPools) {
  Inputs inputs{Program()};
  dbn_merging_options options;
  options.hbm_bytes_for_artifacts = 3 * kArtifactHbmUnitBytes;  // one bitfile per pool
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  struct Expect {
    uint32_t tile;
    // Expected pool for section 0 and section 1. A tile has four pools, counted within its vsnode:
    // tile 7 is local tile 3, so it starts at 3 * 4 = 12 and its second bitfile goes to 13.
    uint8_t pools[2];
  };
  // Tile 5 is the second tile of vsnode 1: pools 4 to 7.
  for (const Expect& e : {Expect{0, {0, 1}}, Expect{5, {4, 5}}, Expect{7, {12, 13}}}) {
    auto artifacts = run.root().getTileInfo()[e.tile].getArtifacts();
    ASSERT_EQ(artifacts.size(), 2u);
    for (uint32_t s = 0; s < 2; ++s) {
      EXPECT_EQ(artifacts[s].getLocation(), fx::DbnMemoryLocation::HBM) << e.tile;
      EXPECT_EQ(artifacts[s].getHbmPool(), e.pools[s]) << e.tile;
      EXPECT_EQ(artifacts[s].getFlags(), 1u);
    }
  }
}

TEST_F(ArtifactLists, WithoutHbmOrBudgetEverythingStaysInDdr) {
  for (auto target : {fx::DbnTargetDev::QO, fx::DbnTargetDev::JYE}) {
    qv::spec::ArchSpec::reset();
    Inputs inputs{Program(target)};
    dbn_merging_options options;
    // The two targets stay in DDR for different reasons: QO gets a budget of 1 GiB and still uses
    // no HBM, while JYE gets one unit where each bitfile needs 3.
    options.hbm_bytes_for_artifacts = target == fx::DbnTargetDev::QO ? 1u << 30 : kArtifactHbmUnitBytes;
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    for (auto tile : run.root().getTileInfo()) {
      for (auto a : tile.getArtifacts()) {
        EXPECT_EQ(a.getLocation(), fx::DbnMemoryLocation::DDR);
        EXPECT_EQ(a.getHbmPool(), 0u);
        EXPECT_EQ(a.getFlags(), 1u);
      }
    }
  }
}

TEST_F(ArtifactLists, OneEntryPerSectionAlsoWithoutASectionMap) {
  Inputs inputs{Program(), Program(fx::DbnTargetDev::JYE, 1)};
  dbn_merging_options options;
  // Both inputs use the same section and schedule names, so the second (index 1) gets a prefix.
  // The expected message counts inputs from 1, hence "DBN 2".
  options.name_prefixes[1] = "second_";
  auto run = RunMerge(inputs, &options);
  EXPECT_EQ(run.error,
            "concat_artifact_lists: At DbnMain::tileInfo[0].DbnVstileInfo::artifacts, DBN 2 has 1 artifacts but 2 "
            "sections; expected one artifact entry per section.");
}

}  // namespace
}  // namespace dbn_merge
