// Symbol groups and co-allocation plans: queries, group binding, plan
// verification, attach, assign, swap and unassign.
#include "runtime/tests/schedule_runs/RunsFixture.h"

namespace kivo::runtime::test {
namespace {

// Group "g" (id 0, 128 bytes) of "a" (16 words at 0) and "c" (16 words at
// 64); "x" (id 3) outside any group.
struct GroupProgram {
  ProgramBuilder b;
  uint32_t g, a, c, x;
  GroupProgram() {
    b.p.target = fx::DbnTargetDev::JY;
    // The ids follow the order of these calls: g is 0, a 1, c 2 and x 3. The messages expected in
    // the tests spell these numbers out, so a symbol added ahead of these would break them.
    g = b.Symbol("g", {32}, 0, false);
    a = b.Symbol("a", {16}, 0);
    c = b.Symbol("c", {16}, 64);
    x = b.Symbol("x", {4}, 1024);
    // The order of this list sets each member's index in its group: a is 0 and c is 1.
    b.p.groups = {{g, {a, c}}};
    b.p.main_schedule.CallSection({0, {b.Arg(a, 0), b.Arg(c, 1), b.Arg(x, 0)}});
  }
};

// Builds plans for the schedule of GroupProgram. With the default arguments a plan is valid; each
// of the other arguments breaks one rule that attaching checks.
class CoAllocationTest : public RunsTest {
 protected:
  // A layout with the group's two members placed like the group, then x.
  static CoAllocationPlan GroupPlan(const KivoSchedule& s, const GroupProgram& p, uint64_t c_shift = 0,
                                    bool with_c = true, uint64_t x_shrink = 0) {
    CoAllocationLayoutBuilder builder;
    const dbn_api::MemoryPool pool = s.tensor_layout(physical_tensor_id_t{p.a})->shard_pools[0];
    const CoAllocationRegion group = builder.reserve_memory(pool, 128);
    std::map<physical_tensor_id_t, coalloc_region_id_t> tensors;
    tensors[{p.a}] = *builder.add_region({group.chunk_id, group.offs, 64});
    // The shift moves the start and shortens the region by the same amount, so it still ends with
    // the reservation: a shift of 8 gives 56 bytes from 72 to 128.
    if (with_c) tensors[{p.c}] = *builder.add_region({group.chunk_id, group.offs + 64 + c_shift, 64 - c_shift});
    // Reserved in the same pool as the group, so both share one chunk; x starts 512 bytes into it,
    // not right behind the group's 128.
    const CoAllocationRegion x = builder.reserve_memory(pool, 16);
    tensors[{p.x}] = *builder.add_region({x.chunk_id, x.offs, 16 - x_shrink});
    tensors[{99}] = 0;  // a tensor of another schedule: skipped
    // Each call makes a plan of its own, so two calls with equal arguments give plans that
    // overlap, not the same plan twice.
    return CoAllocationPlan(std::move(builder).build(), std::move(tensors));
  }
};

TEST_F(CoAllocationTest, GroupQueriesAndBinding) {
  GroupProgram p;
  ProgramBuilder other;
  auto [allocator, runtime] = Start(p.b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  EXPECT_EQ(s.groups(), std::vector<group_id_t>{{p.g}});
  EXPECT_EQ(s.group_sub_tensors({p.g}), (std::vector<physical_tensor_id_t>{{p.a}, {p.c}}));
  EXPECT_EQ(*s.tensor_group(physical_tensor_id_t{p.c}), group_id_t{p.g});
  EXPECT_EQ(*s.tensor_index_in_group(physical_tensor_id_t{p.c}), 1u);
  EXPECT_FALSE(s.tensor_group(physical_tensor_id_t{p.x}).has_value());
  // Lookups with an unknown id give an empty or null answer, whereas allocating an unknown group
  // is an error.
  EXPECT_FALSE(s.tensor_index_in_group(physical_tensor_raw_index_t{77}).has_value());
  EXPECT_EQ(s.tensor_group_layout(physical_tensor_id_t{p.x}), nullptr);
  EXPECT_TRUE(s.tensor_group_sub_tensors(physical_tensor_id_t{42}).empty());
  auto layout = s.group_layout({p.g});
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->size, 128u);
  ASSERT_EQ(layout->sub_tensors.size(), 2u);
  EXPECT_EQ(layout->sub_tensors[1].offset, 64u);
  EXPECT_EQ(s.group_layout({5}), nullptr);

  auto group = s.allocate_group(*allocator, {p.g});
  ASSERT_TRUE(group.is_ok()) << qv::format("{}", *group.error());
  // Members get no memory of their own: c's address is the group's address plus its offset in the
  // layout, 64.
  EXPECT_EQ(address_of(s, "c"), group->allocation->address() + 64);
  EXPECT_EQ(error_of(s.allocate_group(*allocator, {5})), "Schedule \"\" does not have a symbol group with id "
                                                         "group_id_t { id: 5 }!");

  // A group of the same layout binds every member; one byte larger is refused.
  auto fresh = allocator->allocate_group(layout);
  ASSERT_TRUE(fresh.is_ok());
  ASSERT_TRUE(s.assign_group({p.g}, *fresh).is_ok());
  EXPECT_EQ(address_of(s, "a"), fresh->allocation->address());
  // The layout is copied before the change, as the schedule hands it out by shared pointer. The
  // allocation stays that of the accepted group, so the size, 129 against 128, is the sole
  // difference.
  auto bigger = std::make_shared<GroupLayout>(*layout);
  bigger->size += 1;
  KivoGroup wrong{bigger, fresh->allocation};
  auto refused = s.assign_group({p.g}, wrong);
  // Only the first 70 characters, which is this whole sentence, are compared; the text behind them
  // is left open.
  EXPECT_EQ(error_of(refused).substr(0, 70), "Group group_id_t { id: 0 } has a different layout than provided group!");
}

TEST_F(CoAllocationTest, PlansAreVerifiedAttachedAndBacked) {
  GroupProgram p;
  auto [allocator, runtime] = Start(p.b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  struct Case {
    const char* what;
    uint64_t c_shift;
    bool with_c;
    uint64_t x_shrink;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"member off the group's offsets", 8, true, 0,
            "CoAllocation plan for tensor physical_tensor_id_t { id: 2 } is invalid (inconsistent group offsets)"},
           {"half a group", 0, false, 0, "group group_id_t { id: 0 } in coallocation is not completely contained"},
           {"region one byte short", 0, true, 1,
            "CoAllocation plan for tensor physical_tensor_id_t { id: 3 } provides 15 bytes but 16 is required"},
       }) {
    EXPECT_EQ(error_of(s.attach_coallocation(GroupPlan(s, p, c.c_shift, c.with_c, c.x_shrink))), c.message) << c.what;
  }
  // A refused plan leaves nothing attached; a leftover would make the valid plan below overlap it.
  EXPECT_EQ(s.coallocation_infos().size(), 0u);

  const CoAllocationPlan plan = GroupPlan(s, p);
  ASSERT_TRUE(s.attach_coallocation(plan).is_ok());
  EXPECT_EQ(error_of(s.attach_coallocation(GroupPlan(s, p))), "overlapping co-allocation detected");
  // Attaching the same plan again is refused and leaves the schedule finalisable.
  EXPECT_EQ(error_of(s.attach_coallocation(plan)),
            qv::format("Coallocation plan {} is already attached to schedule \"\"", plan.id()));
  EXPECT_EQ(s.coallocation_infos().size(), 1u);
  // Attaching only claims the tensors. Until memory is assigned to the plan, the schedule cannot
  // be finalised.
  EXPECT_EQ(error_of(s.finalize_config(0, nullptr)), "Cannot finalize argins for \"\" due to unassigned coallocation");

  auto coallocation = plan.layout()->spec.allocate(*allocator);
  ASSERT_TRUE(coallocation.is_ok());
  ASSERT_TRUE(s.assign_coallocation(plan, *coallocation).is_ok());
  // The layout has a single chunk, so the addresses of both the group's members and x count from
  // this one.
  const uint64_t chunk = (*coallocation)->allocations[0]->address();
  EXPECT_EQ(address_of(s, "c"), chunk + 64);
  EXPECT_EQ(address_of(s, "x"), chunk + 512);
  // No tensor was allocated singly: the plan covers a, c and x, which is all the section's
  // arguments need.
  ASSERT_TRUE(s.finalize_config(0, nullptr).is_ok());
  // The same co-allocation again changes nothing, not even the finalised mark.
  ASSERT_TRUE(s.assign_coallocation(plan, *coallocation).is_ok());
  EXPECT_TRUE(s.finalization_state()->finalized);

  // A co-allocation lacking the chunk leaves the plan unassigned.
  auto empty = std::make_shared<CoAllocation>();
  EXPECT_EQ(error_of(s.assign_coallocation(plan, empty)), "Incompatible chunk allocation; chunk is missing");
  // The failed assignment also dropped the memory assigned before. The plan stays attached, so
  // asking for its co-allocation succeeds and yields null, unlike the error for an unknown plan
  // below.
  EXPECT_EQ(s.assigned_coallocations(), 0u);
  EXPECT_EQ(*s.coallocation(plan), nullptr);
  EXPECT_EQ(error_of(s.assign_coallocation(plan, nullptr)), "assign_coallocation called with a null allocation");
  // Backed again first, so that the unassign has something to release.
  ASSERT_TRUE(s.assign_coallocation(plan, *coallocation).is_ok());
  s.unassign_coallocation(plan);
  EXPECT_EQ(s.assigned_coallocations(), 0u);
  // Shares the layout of the attached plan but has its own, later id: plans are told apart by id,
  // not by layout.
  const CoAllocationPlan stranger(plan.layout(), {});
  s.unassign_coallocation(stranger);  // never attached: nothing happens
  EXPECT_EQ(error_of(s.coallocation(stranger)), "Unknown coallocation");
  EXPECT_GT(stranger.id(), plan.id());
}

}  // namespace
}  // namespace kivo::runtime::test
