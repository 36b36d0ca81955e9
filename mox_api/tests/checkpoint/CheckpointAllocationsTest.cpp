// The checkpoint's allocations: the whole set-up through `init`, what
// weight-sharing checkpoints share and allocate, the swappers' memory, and
// the messages of a failed step.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api::test {
namespace {

// The co-allocation the schedule binds to `plan`, null when none.
std::shared_ptr<const runtime::CoAllocation> BoundTo(const CheckpointImpl& ckpt, size_t slot,
                                                   const runtime::CoAllocationPlan& plan) {
  // An error from the schedule is folded into null, so a caller can compare the result with the
  // checkpoint's member directly. The price is that two nulls also compare equal, which is why the
  // set-up test checks for null separately.
  auto bound = ckpt.schedule_states[slot]->schedule->coallocation(plan);
  return bound.is_ok() ? *bound : nullptr;
}

// The streamed text is evaluated only when the expectation fails, so `r.error()` is never
// dereferenced on success.
void ExpectOk(const qv::Result<void>& r) { EXPECT_TRUE(r.is_ok()) << qv::format("{}", *r.error()); }

// A weight-sharing copy of `source`, set up and given its resident memory.
qv::indirect<CheckpointImpl> ResidentCopy(const CheckpointSession& s, const MLAppImpl& app,
                                          const CheckpointImpl& source) {
  // Runs the set-up steps by hand, not through `init`, and stops after the resident memory. The
  // copy therefore has no weights or aux co-allocation yet, and each test makes the
  // `allocate_aux_and_weights` call itself and can look at the state on both sides of it. The
  // schedules come first, then the plans, then the allocation made from them.
  auto copy = app.construct_checkpoint(source);
  ExpectOk(copy->init_schedules(app));
  ExpectOk(copy->init_coallocation_plans());
  ExpectOk(copy->init_memcopy_apps());
  ExpectOk(copy->allocate_resident(*s.manager));
  return copy;
}

// Checks the result of `init` from both ends: what the checkpoint holds, and what each of its
// schedules reports as bound to the same plan.
TEST(CheckpointAllocationsTest, InitAllocatesAndAssignsEveryPlan) {
  for (bool mock : {true, false}) {
    SCOPED_TRACE(mock ? "mock" : "simulated device");
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(mock));
      auto ckpt = InitializedCheckpoint(s, MakeCheckpointApp(s, false));
      const auto& p = *ckpt->coallocation_plans;
      // Not swappable and no memory debug: no memory-copy program needed.
      EXPECT_FALSE(ckpt->weights_swapper.has_value());
      EXPECT_FALSE(ckpt->aux_swapper.has_value());
      EXPECT_FALSE(ckpt->memory_block_ops.has_value());
      // The checkpoint holds one allocation per plan and both schedules must be bound to it. A
      // slot that was skipped, or given a block of its own, fails here.
      for (size_t slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(BoundTo(*ckpt, slot, p.resident_weights), ckpt->resident_allocations->allocation);
        EXPECT_EQ(BoundTo(*ckpt, slot, p.resident_aux), ckpt->resident_aux_allocation);
        EXPECT_EQ(BoundTo(*ckpt, slot, p.weights), ckpt->weights_coallocation);
        EXPECT_EQ(BoundTo(*ckpt, slot, p.aux), ckpt->aux_coallocation);
        EXPECT_EQ(BoundTo(*ckpt, slot, p.io), ckpt->io_coallocation);
        EXPECT_EQ(BoundTo(*ckpt, slot, p.checkpoint_io), ckpt->checkpoint_io_coallocation);
        // Scratch is checked by the number of installed allocations, not by comparing a bound
        // pointer.
        EXPECT_NE(ckpt->schedule_states[slot]->schedule->installed_scratch_allocations(), 0u);
      }
      // The comparisons above would also pass with null on both sides, since `BoundTo` returns
      // null on an error. This rules that out for the weights, aux, io and checkpoint io, and
      // covers the HBM scratch, which was not compared.
      for (const auto& c : {ckpt->weights_coallocation, ckpt->aux_coallocation, ckpt->io_coallocation,
                            ckpt->checkpoint_io_coallocation, ckpt->hbm_scratch_coallocation}) {
        EXPECT_NE(c, nullptr);
      }
      // The shared handle refers to the weights weakly: `lock()` yields them only while some
      // checkpoint keeps its `swappable_allocations`.
      EXPECT_EQ(ckpt->shared_allocations->allocations.lock(), ckpt->swappable_allocations);
      // The schedules are completely bound: their configuration finalises.
      for (const auto& slot : ckpt->schedule_states) ExpectOk(slot->schedule->finalize_config(0, nullptr));
    });
  }
}

// Follows one copy through its life: resident memory, borrowed weights, then weights of its own
// once nobody holds the shared ones.
TEST(CheckpointAllocationsTest, WeightSharingCheckpointsAllocateOnlyTheirOwnParts) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = MakeCheckpointApp(s, false);
    auto source = InitializedCheckpoint(s, app);
    auto copy = ResidentCopy(s, *app, *source);
    EXPECT_EQ(copy->resident_allocations, source->resident_allocations);  // the same object
    EXPECT_NE(copy->resident_aux_allocation, source->resident_aux_allocation);
    // Holding this pointer keeps the block alive, so a new allocation could not land on the same
    // address and pass for the old one.
    const auto resident_aux = copy->resident_aux_allocation;
    ExpectOk(copy->allocate_resident(*s.manager));  // a second time: nothing new
    EXPECT_EQ(copy->resident_aux_allocation, resident_aux);

    ExpectOk(copy->allocate_aux_and_weights(*s.manager));
    EXPECT_EQ(copy->weights_coallocation, source->weights_coallocation);  // lent
    EXPECT_EQ(copy->swappable_allocations, source->swappable_allocations);
    EXPECT_NE(copy->aux_coallocation, source->aux_coallocation);
    // Borrowing is not enough by itself: the lent weights must also be bound into the copy's own
    // schedules.
    EXPECT_EQ(BoundTo(*copy, 1, copy->coallocation_plans->weights), source->weights_coallocation);

    // Once every holder let go, the weights are allocated afresh.
    const runtime::CoAllocation* old = source->weights_coallocation.get();
    // Both holders must let go, because a single one left would keep `lock()` returning the old
    // weights. The source's `weights_coallocation` still holds the old block, so its address
    // cannot be reused and the inequality below proves a fresh allocation.
    for (auto* c : {&*source, &*copy}) c->swappable_allocations.reset();
    ExpectOk(copy->allocate_aux_and_weights(*s.manager));
    EXPECT_NE(copy->weights_coallocation.get(), old);
    // The fresh weights are published in the shared handle again, so that a later weight-sharing
    // checkpoint can find them.
    EXPECT_EQ(copy->shared_allocations->allocations.lock(), copy->swappable_allocations);
  });
}

// A swappable checkpoint's swappers get their DDR side from allocate_resident
// and lend the HBM copies; weight-sharing checkpoints share one DDR copy of
// the weights but not of the auxiliary tensors.
TEST(CheckpointAllocationsTest, SwappersShareTheWeightsDdrCopy) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    // The second argument merges in the memory-copy program, which a swappable checkpoint needs
    // before it can be planned.
    CheckpointSession s = StartCheckpointSession(dir, Options(true, true));
    auto app = MakeCheckpointApp(s, true);
    auto source = InitializedCheckpoint(s, app);
    auto copy = app->construct_checkpoint(*source);
    ExpectOk(copy->init(app, *s.manager));
    for (auto* c : {&*source, &*copy}) {
      // These must be assertions that stop the body, since the lines below dereference both
      // optionals.
      ASSERT_TRUE(c->weights_swapper.has_value());
      ASSERT_TRUE(c->aux_swapper.has_value());
      EXPECT_EQ(c->weights_swapper->ddr_swap, c->ddr_swap_handle);
      EXPECT_NE(c->weights_swapper->ddr_swap->allocation, nullptr);
      EXPECT_NE(c->aux_swapper->ddr_swap->allocation, nullptr);
      EXPECT_EQ(c->weights_swapper->hbm_allocation, c->weights_coallocation);
      EXPECT_EQ(c->aux_swapper->hbm_allocation, c->aux_coallocation);
    }
    // For the weights the allocation behind the handles is compared, as that is what must be
    // shared. For aux, different handles are expected.
    EXPECT_EQ(copy->weights_swapper->ddr_swap->allocation, source->weights_swapper->ddr_swap->allocation);
    EXPECT_NE(copy->aux_swapper->ddr_swap, source->aux_swapper->ddr_swap);
  });
}

// An aux allocation that does not fit changes nothing: a weight-sharing
// copy neither takes the lent weights nor an aux block.
TEST(CheckpointAllocationsTest, AuxThatDoesNotFitChangesNothing) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto app = MakeCheckpointApp(s, false);
    auto source = InitializedCheckpoint(s, app);
    auto copy = ResidentCopy(s, *app, *source);

    // The pool that the aux plan's first chunk needs; filling this one is what makes the aux
    // allocation fail.
    const dbn_api::MemoryPool hbm = copy->coallocation_plans->aux.layout()->spec.chunks.at(0).pool_and_id.first;
    runtime::KivoAllocator& allocator = global_session.allocator();
    std::vector<std::shared_ptr<runtime::memory_management::MemoryAllocation>> held;
    // Takes the largest free block until none of 512 or more is left. With free blocks of 4096,
    // 1024 and 256, it would take the first two and stop at 256. `held` keeps the blocks alive,
    // otherwise each would be released at the end of its round and the loop would not end.
    while (allocator.largest_available_block(hbm) >= 512) {
      auto block = allocator.allocate(hbm, allocator.largest_available_block(hbm));
      ASSERT_TRUE(block.is_ok());
      held.push_back(*block);
    }
    const auto handle_before = copy->shared_allocations->allocations.lock();
    auto r = copy->allocate_aux_and_weights(*s.manager);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error()->messages().front(), "Failed to allocate coallocation chunk");
    // The weights could have been borrowed without any new memory, yet they must stay unset too:
    // the call takes both or neither.
    EXPECT_EQ(copy->weights_coallocation, nullptr);
    EXPECT_EQ(copy->aux_coallocation, nullptr);
    EXPECT_EQ(copy->swappable_allocations, nullptr);
    EXPECT_EQ(copy->shared_allocations->allocations.lock(), handle_before);
    // With the pool released, the same call on the same checkpoint must succeed, which shows that
    // the failure left nothing half done.
    held.clear();
    ExpectOk(copy->allocate_aux_and_weights(*s.manager));
    EXPECT_EQ(copy->weights_coallocation, source->weights_coallocation);
  });
}

// A swappable checkpoint cannot be planned without the session's memory-copy
// program: a broken invariant of the session, which ends the process.
TEST(CheckpointAllocationsTest, SwappablePlansWithoutTheMemCopyProgramEndTheProcess) {
  fx::TempDir dir;
  // The child is expected to die, so its raw result is examined here instead of using
  // `ExpectPassesInChild`, which demands success.
  const qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    // The app is swappable while the session was started without the memory-copy program; this
    // mismatch is the broken invariant under test.
    auto app = MakeCheckpointApp(s, true);
    auto ckpt = app->construct_checkpoint("");
    // Code 7 marks a set-up that failed too early, and code 0 a planning call that returned.
    // Neither counts as the expected end, so the check after the child rejects both and accepts
    // any other ending whose error output names the program.
    if (!ckpt->init_schedules(*app).is_ok()) std::_Exit(7);
    (void)ckpt->init_coallocation_plans();
    std::_Exit(0);
  });
  EXPECT_FALSE(r.exited && (r.exit_code == 0 || r.exit_code == 7)) << r.err;
  EXPECT_NE(r.err.find("memory-copy program"), std::string::npos) << r.err;
}

// Each step of `init` names itself above its cause.
TEST(CheckpointAllocationsTest, InitNamesTheFailedStep) {
  // `change` is a plain function pointer, so the lambdas in the table may not capture. `messages`
  // lists the outermost message first and is compared as a whole, so a missing or additional
  // message fails the case.
  struct Case {
    const char* what;
    void (*change)(MLAppImpl& app, const CheckpointSession& s);
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"schedules", [](MLAppImpl& a, const CheckpointSession&) { a.dbn_info->schedule_inputs.erase("s0"); },
       {"Failed to create schedules!",
        "MLApp is in a corrupt state! It has a schedule \"s0\" that does not have an inputs list!"}},
      {"a category besides the default one",
       [](MLAppImpl& a, const CheckpointSession& s) {
         auto metadata = std::make_shared<MoxMetadata>(s.dbn_path);
         metadata->category_weights_map = {{"default_category", {"w_ddr"}}, {"experts", {"w_hbm"}}};
         a.dbn_info->mox_metadata = std::move(metadata);
       },
       {"Scale Out Unsupported Category: experts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSession s = StartCheckpointSession(dir, Options(true));
      auto app = MakeCheckpointApp(s, false);
      // The app is altered before the checkpoint is constructed, so that the whole set-up sees the
      // changed model.
      c.change(*app, s);
      auto ckpt = app->construct_checkpoint("");
      auto r = ckpt->init(app, *s.manager);
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error()->messages(), c.messages);
    });
  }
}

}  // namespace
}  // namespace kivo::mox_api::test
