// Tensor access of swappable checkpoints: weights and auxiliary tensors are
// read and written only while the checkpoint holds their HBM copy, and a
// write reaches their DDR home, so the next swap-in brings it back.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/checkpoint/SwapFixture.h"

namespace kivo::mox_api::test {
namespace {

bool RefusedForHbm(const qv::Result<void>& r) {
  return !r.is_ok() && FirstMessage(r).find("call ensure_hbm_copy() first") != std::string::npos;
}

void SwapIn(CheckpointImpl& owner, CheckpointImpl& other, MoxMemoryManager& manager) {
  (void)TakeOver(owner, {&other}, manager);
  const qv::Result<void> swapped = owner.ensure_swapped_in(manager);
  ASSERT_TRUE(swapped.is_ok()) << qv::format("{}", *swapped.error());
  ASSERT_TRUE(owner.has_hbm_copy());
}

// Two swappable checkpoints of the model on the simulated device, set up as
// creation leaves them; `plan` places both data blocks in one place, so each
// swap-in evicts the other's weights.
struct SwapPair {
  CheckpointSession s;
  ZuntaSimHooks* device = nullptr;
  qv::indirect<CheckpointImpl> a;
  qv::indirect<CheckpointImpl> b;

  void plan() { PlanTogether({&*a, &*b}, OneCheckpointCapacity(*a, /*alternates=*/false), *s.manager); }
};

SwapPair StartSwapPair(const fx::TempDir& dir) {
  CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
  ZuntaSimHooks& device = SimulatedDeviceMemory();
  auto app = MakeCheckpointApp(s, true);
  auto a = SetUpCheckpoint(s, app);
  auto b = SetUpCheckpoint(s, app);
  return {std::move(s), &device, std::move(a), std::move(b)};
}

TEST(SwappableAccessTest, OnlyTheHolderOfTheHbmCopyReachesWeightsAndAux) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    SwapPair p = StartSwapPair(dir);
    auto& [s, device, a, b] = p;
    HostFloats w(Pattern(1, 1024));
    HostFloats aux(Pattern(2, 128));
    HostFloats resident(Pattern(3, 64));
    // Set up but never planned: its swappable memory is released.
    EXPECT_TRUE(RefusedForHbm(a->get_tensors({{"w_hbm", w.user()}})));
    EXPECT_TRUE(RefusedForHbm(a->set_tensors({{"aux", aux.user()}})));

    p.plan();
    SwapIn(*a, *b, *s.manager);
    EXPECT_EQ(FirstMessage(a->get_tensors({{"w_hbm", w.user()}, {"aux", aux.user()}})), "ok");
    // The displaced checkpoint's block now holds a's data: refused, and a
    // refused write marks nothing; its resident weights stay reachable.
    EXPECT_TRUE(RefusedForHbm(b->get_tensors({{"w_hbm", w.user()}})));
    EXPECT_TRUE(RefusedForHbm(b->get_tensors({{"g_a", w.user()}})));
    EXPECT_TRUE(RefusedForHbm(b->set_tensors({{"x", HostFloats(Pattern(0)).user()}, {"aux", aux.user()}})));
    EXPECT_EQ(Invalid(*b, 0), 1);
    EXPECT_EQ(FirstMessage(b->get_tensors({{"w_ddr", resident.user()}})), "ok");

    SwapIn(*b, *a, *s.manager);
    EXPECT_TRUE(RefusedForHbm(a->get_tensors({{"w_hbm", w.user()}})));
    EXPECT_EQ(FirstMessage(b->get_tensors({{"w_hbm", w.user()}})), "ok");
  });
}

TEST(SwappableAccessTest, WrittenWeightsSurviveASwapOutAndIn) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    SwapPair p = StartSwapPair(dir);
    auto& [s, device, a, b] = p;
    WriteChunks(*device, *b->weights_swapper->ddr_swap->allocation, 9);
    WriteChunks(*device, *b->aux_swapper->ddr_swap->allocation, 11);
    p.plan();

    SwapIn(*a, *b, *s.manager);
    HostFloats w(Pattern(100, 1024));
    HostFloats aux(Pattern(200, 128));
    ASSERT_EQ(FirstMessage(a->set_tensors({{"w_hbm", w.user()}, {"aux", aux.user()}})), "ok");
    ExpectHbmHoldsDdrHome(*device, *a);

    SwapIn(*b, *a, *s.manager);  // b's weights overwrite the shared block
    EXPECT_NE(Read(*b, "w_hbm", 1024), w.values);
    SwapIn(*a, *b, *s.manager);
    EXPECT_EQ(Read(*a, "w_hbm", 1024), w.values);
    EXPECT_EQ(Read(*a, "aux", 128), aux.values);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
