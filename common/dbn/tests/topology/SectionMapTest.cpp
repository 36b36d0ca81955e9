// The replacement mode: which sections of the first input survive and where
// every section lands.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

fx::Schedule Calls(const std::string& name, std::vector<uint32_t> sections) {
  fx::Schedule s;
  s.name = name;
  for (uint32_t section : sections) s.CallSection({section, {}});
  return s;
}

// Input 0: sections x0 x1 x2, schedules a (x0), b (x2), c (x1); input 1:
// sections y0 y1 and a schedule c replacing input 0's c. Each section's
// bitfile holds its name (2 bytes, the programs' bitfile length).
std::pair<fx::Program, fx::Program> Example() {
  fx::Program first;
  first.sections = {{"x0", {}}, {"x1", {}}, {"x2", {}}};
  first.schedules = {Calls("a", {0}), Calls("b", {2}), Calls("c", {1})};
  fx::Program second;
  second.sections = {{"y0", {}}, {"y1", {}}};
  second.schedules = {Calls("c", {0})};
  for (auto* p : {&first, &second}) {
    p->vsnodes.resize(1);
    p->vsnodes[0].ntiles = 1;
    p->tiles.resize(1);
    p->bitfile_length = 2;
    for (const auto& s : p->sections) p->tiles[0].bitfiles.push_back(s.name);
  }
  return {first, second};
}

std::vector<std::string> Names(capnp::List<dbn2_0_0::DbnSectionInfo>::Reader sections) {
  std::vector<std::string> names;
  for (auto s : sections) names.push_back(s.getName().cStr());
  return names;
}

TEST(SectionMap, LaterSectionsFillTheHolesOfDroppedOnes) {
  auto [first, second] = Example();
  Inputs inputs{first, second};
  dbn_merging_options options;
  options.replace_schedules = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto topo = run.root().getTopoInfo()[0];
  EXPECT_EQ(Names(topo.getSections()), (std::vector<std::string>{"x0", "y0", "x2", "y1"}));
  EXPECT_EQ(topo.getNbitfiles(), 4u);
  auto bitfiles = run.root().getTileInfo()[0].getBitfile();
  ASSERT_EQ(bitfiles.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bitfiles[1].begin()), bitfiles[1].size()), "y0");
  // Input 1's c replaces input 0's c and calls its own section 0: merged 1.
  ASSERT_EQ(topo.getSchedules().size(), 3u);
  EXPECT_EQ(topo.getSchedules()[2].getSectionCalls()[0].getSectionIndex(), 1u);
  EXPECT_EQ(topo.getSchedules()[1].getSectionCalls()[0].getSectionIndex(), 2u);
}

TEST(SectionMap, OneInputDropsUncalledSections) {
  fx::Program p;
  p.sections = {{"x0", {}}, {"x1", {}}, {"x2", {}}};
  p.schedules = {Calls("a", {2})};
  Inputs inputs{p};
  dbn_merging_options options;
  options.replace_schedules = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(Names(run.root().getTopoInfo()[0].getSections()), std::vector<std::string>{"x2"});
  EXPECT_EQ(run.root().getTopoInfo()[0].getSchedules()[0].getSectionCalls()[0].getSectionIndex(), 0u);
}

TEST(SectionMap, RefusalsOfTheReplacementMode) {
  auto [first, second] = Example();
  {
    Inputs inputs{first, second};
    dbn_merging_options options;
    options.replace_schedules = true;
    options.hbm_bytes_for_artifacts = 1;
    auto run = RunMerge(inputs, &options);
    EXPECT_EQ(run.error, "dbn merge does not support replace_schedules combined with hbm_bytes_for_artifacts > 0.");
  }
  second.schedules[0].name = "save";
  Inputs inputs{first, second};
  dbn_merging_options options;
  options.replace_schedules = true;
  auto run = RunMerge(inputs, &options);
  EXPECT_EQ(run.error,
            "At DbnMain::topoInfo[0].DbnTopoInfo::schedules[0] in DBN 2, schedule \"save\" does not replace any "
            "schedule from the first DBN");
}

}  // namespace
}  // namespace dbn_merge
