// Schedule concatenation in mock mode: the combined inputs, outputs and
// argins of A(x, y -> z) and B(z, w -> v) in both orders, repeats, an empty
// list,
// a concatenation of a concatenation, the names, the 64-schedule limit and
// the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/mox_api/MoxApi"
#include "mox_api/tests/program/PlanFixture.h"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api::test {
namespace {

using Names = std::vector<std::string>;
using Argins = std::unordered_map<std::string, runtime::KivoArgin>;

struct Concatenation {
  std::unique_ptr<MLApp> app;
  MoxMemoryManager* manager = nullptr;
  std::string path;

  MLAppImpl& impl() { return app->implementation(); }
  qv::Result<std::string> cat(const Names& names) { return app->concatenate_schedules(*manager, names); }
  const Argins& argins(const std::string& schedule) { return impl().dbn_info->schedule_argins.at(schedule); }
};

// A(x, y -> z), B(z, w -> v) and C(q -> r), which disagrees with the others
// on argin "lr", constructed and started as an application does.
Concatenation StartConcatenation(const fx::TempDir& dir) {
  UseMockMode();
  EnterSessionDirectory(dir);
  PlanProgramSpec spec;
  spec.symbols = {{"x"}, {"y"}, {"z"}, {"w"}, {"v"}, {"q"}, {"r"}};
  spec.graphs = {{"A", {"x", "y"}, {"z"}, {"x", "y", "z"}, {{"lr", 1}}},
                 {"B", {"z", "w"}, {"v"}, {"z", "w", "v"}, {{"lr", 1}, {"k", 2}}},
                 {"C", {"q"}, {"r"}, {"q", "r"}, {{"lr", 3}}}};
  Concatenation c;
  c.path = dir.File("m.dbn");
  c.app = PlanApp(c.path, spec);
  c.manager = &StartSession();
  return c;
}

std::string Named(const qv::Result<std::string>& r) {
  return r.is_ok() ? *r : "error: " + r.error()->messages().front();
}

TEST(ConcatenateTest, AnInputThatAnEarlierScheduleProducesIsNoInputOfTheWhole) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    Concatenation c = StartConcatenation(dir);
    ASSERT_EQ(Named(c.cat({"A", "B"})), "combined_schedule_0");
    EXPECT_EQ(c.app->get_schedule_input_tensors("combined_schedule_0"), (Names{"x", "y", "w"}));
    EXPECT_EQ(c.app->get_schedule_output_tensors("combined_schedule_0"), (Names{"z", "v"}));
    EXPECT_EQ(c.argins("combined_schedule_0"), (Argins{{"dbn_0_lr", 1}, {"dbn_0_k", 2}}));
    ASSERT_EQ(Named(c.cat({"B", "A"})), "combined_schedule_1");
    EXPECT_EQ(c.app->get_schedule_input_tensors("combined_schedule_1"), (Names{"z", "w", "x", "y"}));
    EXPECT_EQ(c.app->get_schedule_output_tensors("combined_schedule_1"), (Names{"v", "z"}));

    // The program's own three come first; each concatenation takes the next
    // place, with the runtime's joined schedule.
    MLAppImpl& impl = c.impl();
    ASSERT_EQ(impl.schedules.size(), 5u);
    EXPECT_EQ(impl.dbn_info->schedule_indices.at("combined_schedule_1"), 4);
    EXPECT_EQ(impl.schedules[4].first, "combined_schedule_1");
    EXPECT_EQ(impl.schedules[4].second, &*impl.owned_schedules[1]);
    EXPECT_EQ(impl.schedules[4].second->instruction_count(),
              impl.schedules[0].second->instruction_count() + impl.schedules[1].second->instruction_count());
    EXPECT_EQ(c.app->get_schedules(),
              (std::set<std::string>{"A", "B", "C", "combined_schedule_0", "combined_schedule_1"}));
  });
}

TEST(ConcatenateTest, RepeatsNothingAndConcatenationsOfConcatenations) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    Concatenation c = StartConcatenation(dir);
    // The same schedule twice: its names once, its runtime schedule twice.
    ASSERT_EQ(Named(c.cat({"A", "A"})), "combined_schedule_0");
    EXPECT_EQ(c.app->get_schedule_input_tensors("combined_schedule_0"), (Names{"x", "y"}));
    EXPECT_EQ(c.app->get_schedule_output_tensors("combined_schedule_0"), (Names{"z"}));
    const MLAppImpl& impl = c.impl();
    EXPECT_EQ(impl.owned_schedules[0]->instruction_count(), 2 * impl.schedules[0].second->instruction_count());

    // Nothing to join is refused (the runtime needs a schedule to start
    // from) and takes no name.
    EXPECT_EQ(Named(c.cat({})), "error: Cannot concatenate schedules: no schedule names given!");

    // A concatenation's argins were kept under its name: they meet C's.
    ASSERT_EQ(Named(c.cat({"combined_schedule_0", "B"})), "combined_schedule_1");
    EXPECT_EQ(c.app->get_schedule_input_tensors("combined_schedule_1"), (Names{"x", "y", "w"}));
    EXPECT_EQ(Named(c.cat({"combined_schedule_0", "C"})),
              "error: Cannot concatenate schedules: various schedules have differing values for argin \"dbn_0_lr\"!");
  });
}

// A refusal adds nothing: the next name is the one the refused call would
// have had.
TEST(ConcatenateTest, RefusalsLeaveTheProgramAsItWas) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    Concatenation c = StartConcatenation(dir);
    const std::string schedules = " The program's schedules: \"A\", \"B\", \"C\".";
    EXPECT_EQ(Named(c.cat({"A", "nope"})),
              "error: DBN \"" + c.path + "\" does not have a schedule \"nope\"." + schedules);
    EXPECT_EQ(Named(c.cat({"dbn_0_A"})),
              "error: DBN \"" + c.path + "\" does not have a schedule \"dbn_0_A\"." + schedules);
    EXPECT_EQ(Named(c.cat({"A", "C"})),
              "error: Cannot concatenate schedules: various schedules have differing values for argin \"dbn_0_lr\"!");
    EXPECT_EQ(c.impl().schedules.size(), 3u);
    EXPECT_TRUE(c.impl().owned_schedules.empty());
    EXPECT_EQ(c.app->get_schedules().size(), 3u);
    EXPECT_EQ(Named(c.cat({"C"})), "combined_schedule_0");

    // The plan counts the schedules in its masks: once it exists, no more.
    ASSERT_TRUE(c.impl().create_allocation_plan(*c.manager).is_ok());
    EXPECT_EQ(Named(c.cat({"A"})), "error: Can't create additional schedules once a checkpoint has been loaded!");
    EXPECT_EQ(c.impl().schedules.size(), 4u);
  });
}

TEST(ConcatenateTest, SixtyFourSchedulesAtMost) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    Concatenation c = StartConcatenation(dir);
    while (c.impl().schedules.size() < 63) ASSERT_EQ(Named(c.cat({"A"})).rfind("combined_schedule_", 0), 0u);
    EXPECT_EQ(Named(c.cat({"B"})), "combined_schedule_60");
    EXPECT_EQ(c.impl().dbn_info->schedule_indices.at("combined_schedule_60"), 63);
    EXPECT_EQ(Named(c.cat({"B"})),
              "error: This MLApp already has the maximum of 64 distinct schedules. Cannot create any additional "
              "schedules!");
    EXPECT_EQ(c.impl().schedules.size(), 64u);
  });
}

// The first concatenation is also the one that fills the schedule list
// with the program's own graphs: a program of 64 graphs has no room left
// then either, and a 65th schedule would share its mask bit with the first.
TEST(ConcatenateTest, AProgramOfSixtyFourGraphsTakesNoConcatenation) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    UseMockMode();
    EnterSessionDirectory(dir);
    PlanProgramSpec spec;
    spec.symbols = {{"x"}};
    for (size_t i = 0; i < 64; ++i) spec.graphs.push_back({qv::format("g{}", 100 + i), {"x"}, {}, {"x"}});
    std::unique_ptr<MLApp> app = PlanApp(dir.File("m.dbn"), spec);
    MoxMemoryManager& manager = StartSession();
    ASSERT_TRUE(app->implementation().schedules.empty());
    EXPECT_EQ(Named(app->concatenate_schedules(manager, {"g100"})),
              "error: This MLApp already has the maximum of 64 distinct schedules. Cannot create any additional "
              "schedules!");
    EXPECT_EQ(app->implementation().schedules.size(), 64u);
    EXPECT_TRUE(app->implementation().owned_schedules.empty());
    EXPECT_EQ(app->get_schedules().size(), 64u);
  });
}


// The joined schedule keeps one scratch table per memory pool, so a
// compiler-generated symbol that two schedules share must lie at one scratch
// offset in both. A packs "i" and "j" one after the other, B holds "j" alone
// at its start: such schedules are refused, and the process goes on.
TEST(ConcatenateTest, SchedulesThatPackASharedScratchSymbolDifferentlyAreRefused) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    UseMockMode();
    EnterSessionDirectory(dir);
    PlanProgramSpec spec;
    spec.symbols = {{"x"}, {"y"}, {"i", 1, false}, {"j", 1, false}};
    spec.graphs = {{"A", {"x"}, {"y"}, {"x", "y", "i", "j"}},
                   {"B", {"x"}, {"y"}, {"x", "y", "j"}},
                   {"C", {"x"}, {"y"}, {"x", "y", "i"}}};
    const std::string path = dir.File("m.dbn");
    std::unique_ptr<MLApp> app = PlanApp(path, spec);
    MoxMemoryManager& manager = StartSession();
    const uint32_t j = mox_fixtures::plan_symbol_ids(spec).at("j").front();
    for (const Names& names : {Names{"A", "B"}, Names{"B", "A"}}) {
      SCOPED_TRACE(names.front() + names.back());
      const std::string first = names.front() == "A" ? "512" : "0";
      const std::string second = names.front() == "A" ? "0" : "512";
      EXPECT_EQ(Named(app->concatenate_schedules(manager, names)),
                qv::format("error: Cannot concatenate schedules: intermediate symbol {} lies at scratch offset {} in "
                           "schedule \"dbn_0_{}\" but at {} in schedule \"dbn_0_{}\"!",
                           j, first, names.front(), second, names.back()));
    }
    EXPECT_EQ(app->implementation().schedules.size(), 3u);
    EXPECT_TRUE(app->implementation().owned_schedules.empty());
    // "i" lies at the start in both A and C: they join.
    EXPECT_EQ(Named(app->concatenate_schedules(manager, {"A", "C"})), "combined_schedule_0");
    EXPECT_EQ(Named(app->concatenate_schedules(manager, {"combined_schedule_0", "A"})), "combined_schedule_1");
    EXPECT_EQ(Named(app->concatenate_schedules(manager, {"combined_schedule_0", "B"})),
              qv::format("error: Cannot concatenate schedules: intermediate symbol {} lies at scratch offset 512 in "
                         "schedule \"concatenated_schedule_0\" but at 0 in schedule \"dbn_0_B\"!",
                         j));
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
