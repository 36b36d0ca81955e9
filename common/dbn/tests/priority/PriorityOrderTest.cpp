// The bitfile priority order over the inputs' schedules.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "dbn/MergePriorityOrder"

namespace dbn_merge {
namespace {

using testing::Inputs;
namespace fx = qv::testing::dbn;

fx::Schedule Calls(const std::string& name, std::vector<uint32_t> sections) {
  fx::Schedule s;
  s.name = name;
  for (uint32_t section : sections) s.CallSection({section, {}});
  return s;
}

fx::Program WithSchedules(uint32_t sections, std::vector<fx::Schedule> schedules) {
  fx::Program p;
  for (uint32_t s = 0; s < sections; ++s) p.sections.push_back({"s" + std::to_string(s), {}});
  p.schedules = std::move(schedules);
  return p;
}

struct Order {
  bool ok = false;
  std::string error;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (bitfile, units)
};

Order Compute(std::initializer_list<fx::Program> programs) {
  Inputs inputs(programs);
  GlobalState g(programs.size());
  std::vector<dbn2_0_0::DbnTopoInfo::Reader> topos;
  uint32_t sections = 0;
  for (uint32_t i = 0; i < inputs.readers().size(); ++i) {
    topos.push_back(inputs.readers()[i].getTopoInfo()[0]);
    sections += topos.back().getSections().size();
    g.cumulative_dbn_section_counts[i] = sections;
  }
  Order order;
  char err[1024] = {};
  order.ok = compute_bitfile_priority_order(topos, g, err);
  order.error = err;
  for (const auto& e : g.bitfile_priority_order) order.entries.emplace_back(e.bitfile_id, e.hbm_units);
  return order;
}

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(PriorityOrder, FirstMiddleAndLastDecideTheUnits) {
  auto order = Compute({WithSchedules(3, {Calls("run", {0, 1, 2})})});
  ASSERT_TRUE(order.ok) << order.error;
  EXPECT_EQ(order.entries, (Entries{{0, 3}, {1, 2}, {2, 3}}));
  order = Compute({WithSchedules(2, {Calls("run", {0, 1, 0})})});
  ASSERT_TRUE(order.ok) << order.error;
  EXPECT_EQ(order.entries, (Entries{{0, 3}, {1, 2}}));
  order = Compute({WithSchedules(1, {Calls("run", {0})})});
  EXPECT_EQ(order.entries, (Entries{{0, 1}}));
}

TEST(PriorityOrder, CacheClassesFirstThenRankByUseCount) {
  // Walk "w" first reaches 0..3; "x" adds uses: counts 5, 9, 5, 1.
  auto order = Compute({WithSchedules(
      5, {Calls("w", {0, 1, 2, 3}), Calls("x", {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2}),
          Calls("Cache_nocache_1", {4})})});
  ASSERT_TRUE(order.ok) << order.error;
  std::vector<uint32_t> ids;
  for (const auto& [id, units] : order.entries) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 1, 0, 2, 3}));
  order = Compute({WithSchedules(2, {Calls("plain", {0}), Calls("use_cache", {1})})});
  EXPECT_EQ(order.entries.front().first, 1u);
}

TEST(PriorityOrder, LaterInputsAreOffsetAndEveryBitfileMustBeReached) {
  auto order = Compute({WithSchedules(2, {Calls("a", {0, 1})}), WithSchedules(1, {Calls("b", {0})})});
  ASSERT_TRUE(order.ok) << order.error;
  EXPECT_EQ(order.entries.back().first, 2u);
  order = Compute({WithSchedules(2, {Calls("a", {0})})});
  EXPECT_EQ(order.error, "BUG: Computed bitfile priority order of size 1, but we have 2 bitfiles!");
  // A claimed count no section call could reach is refused before anything
  // is sized by it.
  fx::Program claims = WithSchedules(1, {Calls("a", {0})});
  claims.nbitfiles = 0xFFFFFFFFu;
  order = Compute({claims});
  EXPECT_EQ(order.error,
            "compute_bitfile_priority_order: The inputs claim 4294967295 bitfiles, but they have 1 sections and their "
            "schedules make 1 section calls!");
  order = Compute({WithSchedules(1, {Calls("a", {3})})});
  EXPECT_EQ(order.error,
            "At DBN 0 schedule \"a\" section call 0, bitfile id 3 is specified, but we only have 1 bitfiles!");
}

TEST(PriorityOrder, ScheduleCallsAreWalkedOnceAndCyclesRefused) {
  fx::Program p = WithSchedules(2, {Calls("callee", {1}), Calls("caller", {0})});
  p.schedules[1].CallSchedule(0);
  p.schedules[1].CallSchedule(0);  // the shared callee adds its sections once
  auto order = Compute({p});
  ASSERT_TRUE(order.ok) << order.error;
  // caller's walk: 0, 1 (not 0, 1, 1): 1 is last, not middle.
  EXPECT_EQ(order.entries, (Entries{{1, 3}, {0, 3}}));

  fx::Program cycle = WithSchedules(1, {Calls("a", {0}), Calls("b", {})});
  cycle.schedules[0].CallSchedule(1);
  cycle.schedules[1].CallSchedule(0);
  order = Compute({cycle});
  EXPECT_EQ(order.error,
            "At DBN 0 schedule \"b\" schedule call 0, schedule id 0 calls a schedule that is still running: schedule "
            "calls form a cycle!");
}

TEST(PriorityOrder, DeepChainsOfSharedCalleesStayLinear) {
  // Each schedule calls the next one twice: walking every call would take
  // 2^40 steps.
  fx::Program p = WithSchedules(1, {});
  for (uint32_t k = 0; k < 40; ++k) {
    p.schedules.push_back(Calls("s" + std::to_string(k), k == 39 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{}));
    if (k < 39) {
      p.schedules.back().CallSchedule(k + 1);
      p.schedules.back().CallSchedule(k + 1);
    }
  }
  auto order = Compute({p});
  ASSERT_TRUE(order.ok) << order.error;
  EXPECT_EQ(order.entries, (Entries{{0, 1}}));
}

}  // namespace
}  // namespace dbn_merge
