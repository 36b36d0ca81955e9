// Argins and configuration finalisation: address argins after binding,
// scratch argins, what a second finalisation sends, and the refusals.
#include "runtime/tests/schedule_runs/RunsFixture.h"

namespace kivo::runtime::test {
namespace {

using Argins = std::unordered_map<std::string, KivoArgin>;

// Builds small programs, starts a runtime on them, binds memory to their tensors and finalises the
// schedule, then checks either the argin values the device holds or the exact error text. Tensor
// addresses come from what is bound to the schedule, while scratch addresses come from the
// runtime, and finalisation needs both in place before it succeeds. Later steps rebind a tensor or
// change options and finalise again, to tell a resend that is needed from one that is not. Where
// the list of updates itself matters, the argin step is run alone and its list read from the
// finalisation state.
class ArginsTest : public RunsTest {};

TEST_F(ArginsTest, FinalisationWritesAddressAndScratchArginsOnceOnTheDevice) {
  CopyProgram c;
  // A compiler-generated symbol: scratch, addressed through argins too.
  const uint32_t tmp = c.b.Symbol("tmp", {4}, 1024, false);
  const fx::SectionCallArg tmp_arg = c.b.Arg(tmp, 2);
  c.b.p.main_schedule.section_calls[0].args.push_back(tmp_arg);
  sim().zunta_sim_enable_call_log(true);
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  ASSERT_TRUE(s.finalize_config(0, nullptr).is_ok());

  // An address has 64 bits and an argin 32, so each address is sent as two argins. An address of
  // 0x100000040 would give 0x40 in the low one and 1 in the high one.
  const uint64_t x = address_of(s, "x"), y = address_of(s, "y");
  EXPECT_EQ(device_argin(*runtime, "main", 0, c.x_arg.argin_id_lo), static_cast<uint32_t>(x));
  EXPECT_EQ(device_argin(*runtime, "main", 0, c.x_arg.argin_id_hi), static_cast<uint32_t>(x >> 32));
  EXPECT_EQ(device_argin(*runtime, "main", 0, c.y_arg.argin_id_lo), static_cast<uint32_t>(y));
  const auto& scratch = runtime->scratch(ScratchAllocationKind::kNonHBM);
  ASSERT_NE(scratch, nullptr);
  ASSERT_EQ(scratch->allocations.size(), 1u);
  // The one scratch symbol sits at the start of the one chunk, so its argins equal the chunk's
  // address with nothing added.
  const uint64_t chunk = scratch->allocations[0]->address();
  EXPECT_EQ(device_argin(*runtime, "main", 0, tmp_arg.argin_id_lo), static_cast<uint32_t>(chunk));
  EXPECT_EQ(device_argin(*runtime, "main", 0, tmp_arg.argin_id_hi), static_cast<uint32_t>(chunk >> 32));

  // Nothing changed: the second finalisation sends nothing.
  const size_t configured = count_calls("zunta_configure_schedule_list");
  ASSERT_TRUE(s.finalize_config(0, nullptr).is_ok());
  EXPECT_EQ(count_calls("zunta_configure_schedule_list"), configured);

  // Only the moved tensor's two argins are recorded again.
  auto moved = allocator->allocate(s.tensor("x")->allocations[0]->pool(), 16);
  ASSERT_TRUE(moved.is_ok());
  ASSERT_TRUE(s.assign_tensor("x", KivoTensor{s.tensor_layout("x"), {*moved}}).is_ok());
  {
    auto state = s.finalization_state();
    // Run alone, this step records the changed argins in the update list and leaves them there, so
    // the list can be read before the full finalisation below delivers it.
    ASSERT_TRUE(s.finalize_config_argins(state).is_ok());
    const zunta_argument_list_s* pending = state->device_schedule->update_list(0);
    ASSERT_NE(pending, nullptr);
    // Two entries are the low and high halves of x, low first. Entries for y or the scratch
    // symbol, whose addresses did not change, would raise the count.
    ASSERT_EQ(pending->count, 2u);
    EXPECT_EQ(pending->ids[0], c.x_arg.argin_id_lo);
    EXPECT_EQ(pending->values[0], static_cast<uint32_t>((*moved)->address()));
    EXPECT_EQ(pending->ids[1], c.x_arg.argin_id_hi);
  }
  // The argin step has already run for this change, so this call must still deliver what that step
  // left pending. The device value checked next shows that it does.
  ASSERT_TRUE(s.finalize_config(0, nullptr).is_ok());
  EXPECT_EQ(device_argin(*runtime, "main", 0, c.x_arg.argin_id_lo), static_cast<uint32_t>((*moved)->address()));
  EXPECT_EQ(device_argin(*runtime, "main", 0, c.y_arg.argin_id_lo), static_cast<uint32_t>(y));
}

// A recreated device schedule starts from the DBN's argins again: the scratch
// argins must be sent to it as well as the tensor addresses.
TEST_F(ArginsTest, RecreatedDeviceScheduleGetsItsScratchArginsAgain) {
  CopyProgram c;
  const uint32_t tmp = c.b.Symbol("tmp", {4}, 1024, false);
  const fx::SectionCallArg tmp_arg = c.b.Arg(tmp, 2);
  c.b.p.main_schedule.section_calls[0].args.push_back(tmp_arg);
  c.b.p.main_schedule.CallSection({1, {}});  // two instructions: new options recreate it
  auto [allocator, runtime] = Start(c.b.p, false, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  AllocateAll(s, *allocator);
  ASSERT_TRUE(s.finalize_config(0, nullptr).is_ok());
  const uint64_t chunk = runtime->scratch(ScratchAllocationKind::kNonHBM)->allocations[0]->address();
  ASSERT_EQ(device_argin(*runtime, "main", 0, tmp_arg.argin_id_lo), static_cast<uint32_t>(chunk));

  ScheduleOptions options;
  options.device_program_control = true;
  s.update_options(options);
  // Neither the tensors nor the scratch chunk moved since the first finalisation. Comparing
  // addresses with those sent before would find no change and leave the new device schedule with
  // the DBN's values.
  ASSERT_TRUE(s.finalize_config(0, nullptr).is_ok());
  EXPECT_EQ(device_argin(*runtime, "main", 0, tmp_arg.argin_id_lo), static_cast<uint32_t>(chunk));
  EXPECT_EQ(device_argin(*runtime, "main", 0, tmp_arg.argin_id_hi), static_cast<uint32_t>(chunk >> 32));
  EXPECT_EQ(device_argin(*runtime, "main", 0, c.x_arg.argin_id_lo), static_cast<uint32_t>(address_of(s, "x")));
}

// Several things are missing at once, and each step supplies just the one last complained of. The
// messages thus show the order of the checks: scratch, then coallocation, then tensors.
TEST_F(ArginsTest, RefusalsComeInOrderAndNameWhatIsMissing) {
  CopyProgram c;
  // Two shards of one logical tensor "w", ids 2 (offset 0) and 3 (offset 16).
  for (uint64_t row : {0u, 1u}) {
    const uint32_t s = c.b.Symbol("w", {1, 4}, 2048 + row * 16);
    // The whole tensor is 2 by 4 and each symbol holds one row of it, at host offsets {0, 0} and
    // {1, 0}. The shared name makes them one entry with two ids in the message below.
    c.b.p.symbols[s].host_format->dims = {2, 4};
    c.b.p.symbols[s].host_offset = {row, 0};
    c.b.p.main_schedule.section_calls[0].args.push_back(c.b.Arg(s, 0));
  }
  {
    KivoRuntimeParameters params = RunParams();
    params.hbm_scratch = false;
    auto [allocator, runtime] = Start(c.b.p, true, params);
    // No tensor is bound here either, yet only scratch is reported.
    EXPECT_EQ(error_of(runtime->schedule("")->finalize_config(0, nullptr)),
              "Cannot finalize argins due to unassigned scratch allocations");
  }
  auto [allocator, runtime] = Start(c.b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  CoAllocationLayoutBuilder builder;
  // The plan's layout is empty, but once attached it still has to be assigned. An equally empty
  // CoAllocation is enough to get past this check.
  CoAllocationPlan plan(std::move(builder).build(), {});
  ASSERT_TRUE(s.attach_coallocation(plan).is_ok());
  EXPECT_EQ(error_of(s.finalize_config(0, nullptr)), "Cannot finalize argins for \"\" due to unassigned coallocation");
  ASSERT_TRUE(s.assign_coallocation(plan, std::make_shared<CoAllocation>()).is_ok());
  // With y bound, the message must leave it out. It lists w before x although x has the lower id.
  ASSERT_TRUE(s.allocate_tensor(*allocator, "y").is_ok());
  EXPECT_EQ(error_of(s.finalize_config(0, nullptr)),
            "Cannot finalize the argins for schedule \"\" because the following tensors do not currently have an "
            "assigned MemoryAllocation:\n - \"w\": \tphysical tensor ids [physical_tensor_id_t { id: 2 }, "
            "physical_tensor_id_t { id: 3 }]\n - \"x\": \tphysical tensor ids [physical_tensor_id_t { id: 0 }]");
  AllocateAll(s, *allocator);
  EXPECT_TRUE(s.finalize_config(0, nullptr).is_ok());
}

TEST_F(ArginsTest, GroupsMustAgreeOnOneBase) {
  ProgramBuilder b;
  b.p.target = fx::DbnTargetDev::JY;
  const uint32_t g = b.Symbol("g", {32}, 0, false);
  const uint32_t a = b.Symbol("a", {16}, 0);
  const uint32_t c = b.Symbol("c", {16}, 64);
  b.p.groups = {{g, {a, c}}};
  b.p.main_schedule.CallSection({0, {b.Arg(a, 0), b.Arg(c, 1)}});
  auto [allocator, runtime] = Start(b.p, true, RunParams());
  KivoSchedule& s = *runtime->schedule("");
  const dbn_api::MemoryPool pool = s.tensor_layout(physical_tensor_id_t{a})->shard_pools[0];
  auto first = allocator->allocate(pool, 64);
  // The refusal depends on this block not starting 64 bytes after the first, since c would then be
  // where the group wants it.
  auto second = allocator->allocate(pool, 1024);
  ASSERT_TRUE(first.is_ok() && second.is_ok());
  ASSERT_TRUE(s.assign_tensor(physical_tensor_id_t{a}, *first).is_ok());
  ASSERT_TRUE(s.assign_tensor(physical_tensor_id_t{c}, *second).is_ok());
  const uint64_t base = (*first)->address();
  const uint64_t actual = (*second)->address();
  // The base follows from a, whose group offset is 0, so c is expected at base + 64. Its actual
  // offset is printed as a signed number because the second block may lie below the first.
  EXPECT_EQ(error_of(s.finalize_config(0, nullptr)),
            qv::format("Cannot finalize the argins for schedule \"\" because the following symbol groups are not "
                       "satisfied:\n  Group group_id_t {{ id: {} }}: Base Address: {}\n  - Symbol physical_tensor_id_t "
                       "{{ id: {} }}: \tExpected address: {} \t(group offset: 0) \tActual address: {} \t(group offset: "
                       "0) \t[OK]\n  - Symbol physical_tensor_id_t {{ id: {} }}: \tExpected address: {} \t(group "
                       "offset: 64) \tActual address: {} \t(group offset: {})",
                       g, base, a, base, base, c, base + 64, actual, static_cast<int64_t>(actual - base)));
  // Rebound consistently, the group passes.
  auto group = s.allocate_group(*allocator, group_id_t{g});
  ASSERT_TRUE(group.is_ok()) << qv::format("{}", *group.error());
  EXPECT_TRUE(s.finalize_config(0, nullptr).is_ok());
}

TEST_F(ArginsTest, StaticMemoryNeedsNoScratchAndResendsNothingAtDbnAddresses) {
  CopyProgram c;
  sim().zunta_sim_enable_call_log(true);
  auto runtime = KivoRuntime::initialize_static(Write(c.b.p), profiler_, false, Params());
  ASSERT_TRUE(runtime.is_ok()) << qv::format("{}", *runtime.error());
  KivoSchedule& s = *(*runtime)->schedule("");
  auto state = s.finalization_state();
  // No tensor was allocated and no scratch set up, yet this succeeds, unlike the refusals above.
  ASSERT_TRUE(s.finalize_config_argins(state).is_ok());
  // A null list means no argin was recorded: the addresses in use are the ones the DBN's argins
  // already carry.
  EXPECT_EQ(state->device_schedule->update_list(0), nullptr);
}

}  // namespace
}  // namespace kivo::runtime::test
