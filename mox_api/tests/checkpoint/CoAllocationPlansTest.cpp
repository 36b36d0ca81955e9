// The co-allocation plans of a checkpoint (which plan each row lands in,
// groups, empty plans, attachment, the scratch spec) and the allocations
// made from them, in mock mode and on the simulated device.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "runtime/src/lib/memory_management/CoAllocationPlan"

namespace kivo::mox_api::test {
namespace {

using runtime::CoAllocationPlan;

std::set<std::string> NamesIn(const CheckpointSession& s, const CoAllocationPlan& plan) {
  std::set<std::string> names;
  for (const auto& [id, region] : plan.tensors()) {
    for (const mx::CheckpointTensor& t : s.program.tensors) {
      if (t.id == id.id) names.insert(t.name);
    }
  }
  return names;
}

std::vector<const CoAllocationPlan*> PlanList(const CheckpointImpl::CoAllocationPlans& p) {
  return {&p.resident_weights, &p.resident_aux, &p.weights, &p.aux, &p.checkpoint_io, &p.io};
}

CheckpointSessionOptions NoScratchInS0() {
  CheckpointSessionOptions options;
  options.program.scratch0_bytes = 0;
  return options;
}

// A checkpoint of the model with its schedules and plans.
struct Planned {
  fx::TempDir dir;
  CheckpointSession session;
  std::shared_ptr<MLAppImpl> app;
  qv::indirect<CheckpointImpl> ckpt;

  explicit Planned(bool mock)
      : session(StartCheckpointSession(dir, Options(mock))),
        app(MakeCheckpointApp(session, false)),
        ckpt(app->construct_checkpoint("")) {
    auto schedules = ckpt->init_schedules(*app);
    EXPECT_TRUE(schedules.is_ok()) << qv::format("{}", *schedules.error());
    auto plans = ckpt->init_coallocation_plans();
    EXPECT_TRUE(plans.is_ok()) << qv::format("{}", *plans.error());
  }
};

TEST(CoAllocationPlansTest, RowsLandByPlacementAndSourceAndEveryScheduleGetsEveryPlan) {
  for (bool mock : {true, false}) {
    SCOPED_TRACE(mock ? "mock" : "simulated device");
    ExpectPassesInChild([&] {
      Planned p(mock);
      const CheckpointImpl::CoAllocationPlans& plans = *p.ckpt->coallocation_plans;
      const CheckpointSession& s = p.session;
      // DDR and HBM weights part; sources 0 and 1 are not split by placement.
      EXPECT_EQ(NamesIn(s, plans.resident_weights), (std::set<std::string>{"w_ddr"}));
      EXPECT_EQ(NamesIn(s, plans.weights), (std::set<std::string>{"w_hbm", "g_a", "g_b"}));
      EXPECT_EQ(NamesIn(s, plans.aux), (std::set<std::string>{"aux"}));
      EXPECT_EQ(NamesIn(s, plans.io), (std::set<std::string>{"x", "h", "y"}));
      EXPECT_EQ(NamesIn(s, plans.checkpoint_io), (std::set<std::string>{"t"}));
      // No auxiliary tensor outside HBM: an empty plan, stored all the same.
      EXPECT_TRUE(plans.resident_aux.tensors().empty());
      EXPECT_TRUE(plans.resident_aux.layout()->spec.chunks.empty());

      // The group went in once, whole: w_hbm (4096) then g (1024) in one chunk.
      const auto& layout = *plans.weights.layout();
      ASSERT_EQ(layout.spec.chunks.size(), 1u);
      EXPECT_EQ(layout.spec.chunks[0].size, 4096u + 1024u);
      ASSERT_EQ(layout.regions.size(), 3u);
      const auto region_of = [&](const char* name) {
        return layout.regions.at(plans.weights.tensors().at({s.program.tensor(name).id}));
      };
      EXPECT_EQ(region_of("w_hbm").offs, 0u);
      EXPECT_EQ(region_of("g_a").offs, 4096u);
      EXPECT_EQ(region_of("g_b").offs, 4096u + 512u);
      EXPECT_EQ(region_of("g_b").size, 512u);

      // Every schedule knows every plan, those without a tensor of it too.
      for (const auto& slot : p.ckpt->schedule_states) {
        EXPECT_EQ(slot->schedule->coallocation_infos().size(), 6u);
        for (const CoAllocationPlan* plan : PlanList(plans)) {
          EXPECT_TRUE(slot->schedule->lookup_coallocation_info(*plan).is_ok()) << plan->id();
        }
      }
      // The HBM scratch: the larger of the two schedules' needs, not the sum.
      const auto need = [&](int i) {
        return p.ckpt->schedule_states[i]->schedule->get_scratch_allocation_spec(
            runtime::ScratchAllocationKind::kHBM);
      };
      ASSERT_EQ(need(0).chunks.size(), 1u);
      ASSERT_EQ(need(1).chunks.size(), 1u);
      EXPECT_LT(need(0).chunks[0].size, need(1).chunks[0].size);
      ASSERT_EQ(plans.hbm_scratch.chunks.size(), 1u);
      EXPECT_EQ(plans.hbm_scratch.chunks[0].pool_and_id, need(1).chunks[0].pool_and_id);
      EXPECT_EQ(plans.hbm_scratch.chunks[0].size, need(1).chunks[0].size);
    });
  }
}

// Rows of a tensor set stay out of the six plans; a schedule without
// scratch adds nothing to the scratch spec; a second run replaces the plans.
TEST(CoAllocationPlansTest, TensorSetRowsScratchlessSchedulesAndRebuilds) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, NoScratchInS0());
    auto app = MakeCheckpointApp(s, false);
    app->dbn_info->tensor_set_entries = {RowOf(s, "w_hbm"), RowOf(s, "x")};
    auto ckpt = app->construct_checkpoint("");
    ASSERT_TRUE(ckpt->init_schedules(*app).is_ok());
    EXPECT_TRUE(ckpt->schedule_states[0]
                    ->schedule->get_scratch_allocation_spec(runtime::ScratchAllocationKind::kHBM)
                    .chunks.empty());
    ASSERT_TRUE(ckpt->init_coallocation_plans().is_ok());
    const auto& plans = *ckpt->coallocation_plans;
    EXPECT_EQ(NamesIn(s, plans.weights), (std::set<std::string>{"g_a", "g_b"}));
    EXPECT_EQ(NamesIn(s, plans.io), (std::set<std::string>{"h", "y"}));
    EXPECT_EQ(plans.hbm_scratch.chunks,
              ckpt->schedule_states[1]->schedule->get_scratch_allocation_spec(runtime::ScratchAllocationKind::kHBM)
                  .chunks);

    // Schedules made anew by a second set-up take the new plans.
    const uint64_t first_id = plans.io.id();
    ASSERT_TRUE(ckpt->init_schedules(*app).is_ok());
    ASSERT_TRUE(ckpt->init_coallocation_plans().is_ok());
    EXPECT_GT(ckpt->coallocation_plans->io.id(), first_id);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
