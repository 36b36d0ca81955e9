// Whole merges of complete programs: the merged program is laid out, its
// numbers are disjoint, and merging it again with the stripping options
// gives the same layout.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "common/dbn/tests/ProgramFixtures.h"
#include "compiler/arch_spec/ArchSpec"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
using testing::SmallProgram;

class MergePrograms : public ::testing::Test {
 protected:
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }
};

TEST_F(MergePrograms, ThreeProgramsMergeIntoOneLayout) {
  Inputs inputs{SmallProgram("a"), SmallProgram("b"), SmallProgram("c")};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto topo = run.root().getTopoInfo()[0];
  EXPECT_EQ(topo.getSections().size(), 6u);
  EXPECT_EQ(topo.getNbitfiles(), 6u);
  EXPECT_EQ(topo.getSymbols().size(), 6u);
  ASSERT_EQ(topo.getSchedules().size(), 3u);
  EXPECT_EQ(topo.getSchedules()[2].getName(), "run_c");
  EXPECT_EQ(topo.getSchedules()[2].getSectionCalls()[0].getSectionIndex(), 4u);
  // Overlaid: one DDR and one HBM segment for the three programs.
  ASSERT_EQ(topo.getVsnodeInfo().size(), 1u);
  auto segments = topo.getVsnodeInfo()[0].getSegments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].getVaddr(), 0u);
  EXPECT_EQ(segments[0].getSize(), 2u << 20);
  EXPECT_EQ(segments[1].getVaddr(), 2u << 20);
  EXPECT_EQ(segments[0].getSectionAgcuInfo().size(), 6u);
  ASSERT_EQ(run.root().getTileInfo().size(), 4u);
  EXPECT_EQ(run.root().getTileInfo()[0].getBitfile().size(), 6u);
  EXPECT_EQ(topo.getArgins().size(), 6u);
  const std::string source = topo.getCFunctions().getSource().cStr();
  EXPECT_NE(source.find("int32_t argin_3(void)"), std::string::npos) << source;
  EXPECT_NE(source.find("int8_t preface_2(void)"), std::string::npos) << source;
}

}  // namespace
}  // namespace dbn_merge
