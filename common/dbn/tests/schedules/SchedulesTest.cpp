// The merged schedule list: concatenation with named main schedules, the
// rewrite of names and references, and the refusals.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "common/dbn/tests/ProgramFixtures.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

// Leaves all members but the name at their defaults, so such a schedule has no calls until a test
// adds them.
fx::Schedule Named(const std::string& name) {
  fx::Schedule s;
  s.name = name;
  return s;
}

// Adds sections named s0, s1 and so on, which gives section calls something to point at. The main
// schedule keeps its default, which is empty and unnamed.
fx::Program WithSchedules(std::vector<fx::Schedule> schedules, uint32_t sections = 0) {
  fx::Program p;
  p.schedules = std::move(schedules);
  for (uint32_t s = 0; s < sections; ++s) p.sections.push_back({"s" + std::to_string(s), {}});
  return p;
}

// Copies the names in list order into strings of its own, so tests can compare positions as well
// as content.
std::vector<std::string> Names(dbn2_0_0::DbnMain::Reader root) {
  std::vector<std::string> names;
  for (auto s : root.getTopoInfo()[0].getSchedules()) names.push_back(s.getName().cStr());
  return names;
}

// Indexes inside the second input are local and must be shifted by what the first input
// contributed: schedule 0 becomes 0 + 2 = 2, section 0 becomes 0 + 3 = 3.
TEST(Schedules, ConcatenationWithANamedMainSchedule) {
  fx::Program second = WithSchedules({Named("save")}, 1);
  second.schedules[0].CallSchedule(0);  // calls itself: its own schedule 0
  second.main_schedule.CallSection({0, {}});
  Inputs inputs{WithSchedules({Named("load"), Named("step")}, 3), second};
  dbn_merging_options options;
  // Option keys count inputs from 0, while error messages count from 1: key 1 is the input
  // reported as "DBN 2".
  options.main_schedule_names[1] = "main1";
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  // The named main schedule becomes an ordinary one, placed after the other schedules of its
  // input. The first input's main schedule is empty and unnamed and adds no entry.
  EXPECT_EQ(Names(run.root()), (std::vector<std::string>{"load", "step", "save", "main1"}));
  auto schedules = run.root().getTopoInfo()[0].getSchedules();
  EXPECT_EQ(schedules[2].getScheduleCalls()[0].getScheduleIndex(), 2u);
  EXPECT_EQ(schedules[3].getSectionCalls()[0].getSectionIndex(), 3u);  // input 0 has 3 sections
  EXPECT_FALSE(run.root().getTopoInfo()[0].hasMainSchedule());
}

// Every input has a main schedule (empty, unnamed): the merged program still
// has none, nor an empty one.
TEST(Schedules, TheMergedProgramHasNoMainSchedule) {
  for (const bool replace : {false, true}) {
    // Without replacement equal names are refused, so that round needs two different names; the
    // replacing round uses the same name twice.
    Inputs inputs{WithSchedules({Named("load")}), WithSchedules({Named(replace ? "load" : "save")})};
    dbn_merging_options options;
    options.replace_schedules = replace;
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_FALSE(run.root().getTopoInfo()[0].hasMainSchedule()) << replace;
  }
}

TEST(Schedules, PrefixesRenameAndDuplicatesAreRefused) {
  {
    Inputs inputs{WithSchedules({Named("step")}), WithSchedules({Named("save")})};
    dbn_merging_options options;
    // The prefix applies to input 1 alone, so "step" of input 0 keeps its name.
    options.name_prefixes[1] = "x_";
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(Names(run.root()), (std::vector<std::string>{"step", "x_save"}));
  }
  // No options are passed, so neither a prefix nor replacement resolves the clash. The reported
  // position, schedules[0], is the one within the second input, not in the merged list.
  Inputs inputs{WithSchedules({Named("step")}), WithSchedules({Named("step")})};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error,
            "At DbnMain::topoInfo[0].DbnTopoInfo::schedules[0] in DBN 2, found a schedule with name \"step\", but we "
            "already have a schedule with that name!");
}

// An empty main schedule may be dropped silently, as for the first input here, but one with calls
// needs a name to survive as a schedule.
TEST(Schedules, UnnamedMainSchedulesMustBeEmpty) {
  fx::Program p = WithSchedules({}, 1);
  p.main_schedule.section_calls.push_back({0, {}});
  Inputs inputs{WithSchedules({}), p};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error,
            "merge_main_schedule: At DbnMain::topoInfo[0].DbnTopoInfo::mainSchedule.DbnSchedule::sectionCalls, "
            "encountered non-empty list in DBN 2, but no name has been specified for DBN 2's mainSchedule.");
}

// The second input's "step" takes over slot 1, and "load", which it does not replace, stays at 0.
TEST(Schedules, ReplacementKeepsTheFirstInputsPositions) {
  fx::Schedule step = Named("step");
  step.CallSection({0, {}});
  Inputs inputs{WithSchedules({Named("load"), Named("step")}, 2), WithSchedules({step}, 1)};
  dbn_merging_options options;
  options.replace_schedules = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(Names(run.root()), (std::vector<std::string>{"load", "step"}));
  // The first input's "step" has no section calls, so one call proves that the body came from the
  // second input.
  EXPECT_EQ(run.root().getTopoInfo()[0].getSchedules()[1].getSectionCalls().size(), 1u);
}

// Schedule 1 belongs to the second input, so its argument must point at merged indexes and at the
// merged memory layout.
TEST(Schedules, ArgumentsMoveToMergedArginsSymbolsAndAddresses) {
  Inputs inputs{testing::SmallProgram("a"), testing::SmallProgram("b")};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto topo = run.root().getTopoInfo()[0];
  auto arg = topo.getSchedules()[1].getSectionCalls()[0].getArgs()[0];
  EXPECT_EQ(arg.getSymbolIndex(), 2u);  // w_b
  EXPECT_EQ(arg.getArginIdLo(), 2u);
  EXPECT_EQ(arg.getArginIdHi(), 3u);
  auto w = topo.getSymbols()[2];
  const uint64_t segment_vaddr = topo.getVsnodeInfo()[0].getSegments()[w.getSegmentId()].getVaddr();
  EXPECT_EQ(arg.getOffset(), 16u);
  // The address is worked out from the merged segment and symbol, not from a constant, so it must
  // agree with the symbol's new place. The offset of 16 within the symbol is kept.
  EXPECT_EQ(arg.getAddress(), segment_vaddr + w.getSegmentOffset() + 16);
}

TEST(Schedules, UnmappedArginsAreRefused) {
  fx::Program p = testing::SmallProgram("a");
  // Only the high id is changed, to one with no mapping. The error names arginIdHi, which shows
  // that both halves are looked up separately and that even a single input is mapped.
  p.schedules[0].section_calls[0].args[0].argin_id_hi = 9;
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  EXPECT_EQ(run.error,
            "At DbnMain::topoInfo[0].DbnTopoInfo::schedules[0].DbnSchedule::sectionCalls[0].DbnSectionCall::args[0]"
            ".DbnSectionCallArg::arginIdHi in DBN 1, found argin ID without mapping into merged DBN!");
}

// Stripping drops the schedules from the output but does not skip the rule that an unnamed main
// schedule must be empty.
TEST(Schedules, StripLeavesNoSchedulesButChecksMainSchedules) {
  Inputs inputs{WithSchedules({Named("load")})};
  dbn_merging_options strip;
  strip.strip = true;
  auto run = RunMerge(inputs, &strip);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTopoInfo()[0].getSchedules().size(), 0u);
  fx::Program p = WithSchedules({}, 1);
  // A call in the unnamed main schedule makes the merge fail, although stripping would leave no
  // schedules anyway.
  p.main_schedule.CallSection({0, {}});
  Inputs main{p};
  run = RunMerge(main, &strip);
  EXPECT_FALSE(run.ok);
}

}  // namespace
}  // namespace dbn_merge
