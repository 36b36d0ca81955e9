// Debug memory areas of a checkpoint: the refusals by name and state, and a
// fill then checksum of "weights" on the simulated device.
#include <gtest/gtest.h>

#include <string>

#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "mox_api/tests/memcopy/DeviceChunks.h"

namespace kivo::mox_api::test {
namespace {

// Flattens a resolve result to one string, "ok" or the first error message, so a single EXPECT_EQ
// covers success and the exact refusal text, and a mismatch prints the message itself.
std::string AreaMessage(const qv::Result<CheckpointImpl::AreaOps>& r) {
  return r.is_ok() ? "ok" : r.error()->messages().front();
}

constexpr const char* kNoDebug = "Memory debug has not been enabled (call mox_api.enable_memory_debug(True))";

// The missing debug mode is reported ahead of any verdict on the name: "nope" gets the same
// message as the real areas "aux" and "weights".
TEST(DebugAreasTest, WithoutMemoryDebugEveryNameIsRefused) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true));
    auto ckpt = InitializedCheckpoint(s, MakeCheckpointApp(s, false));
    EXPECT_FALSE(ckpt->memory_block_ops.has_value());
    for (const char* name : {"aux", "weights", "nope"}) EXPECT_EQ(AreaMessage(ckpt->resolve_area(name)), kNoDebug);
    auto sum = ckpt->checksum_area("weights", *s.manager);
    ASSERT_FALSE(sum.is_ok());
    EXPECT_EQ(sum.error()->messages().front(), kNoDebug);
    EXPECT_EQ(FirstMessage(ckpt->fill_area("io", *s.manager, 1)), kNoDebug);
  });
}

TEST(DebugAreasTest, NamesMatchExactlyAndAreasNeedAllocations) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s = StartCheckpointSession(dir, Options(true, true, true));
    auto app = MakeCheckpointApp(s, false);
    // The set-up runs step by step and stops before any allocation, which gives the state the
    // table below needs: the block operations exist, but no area has memory yet.
    auto ckpt = app->construct_checkpoint("");
    ASSERT_TRUE(ckpt->init_schedules(*app).is_ok());
    ASSERT_TRUE(ckpt->init_coallocation_plans().is_ok());
    auto made = ckpt->init_memcopy_apps();
    ASSERT_TRUE(made.is_ok()) << qv::format("{}", *made.error());
    ASSERT_TRUE(ckpt->memory_block_ops.has_value());
    // The first three names differ from a real area by case, by a missing last letter and by being
    // empty, and are refused as unknown. The last two are real names, refused for want of an
    // allocation. The empty name leaves two spaces in its message.
    struct Case {
      const char* name;
      std::string message;
    } const before[] = {
        {"Aux", "Unknown area: Aux (expected aux/weights/io/scratch)"},
        {"weight", "Unknown area: weight (expected aux/weights/io/scratch)"},
        {"", "Unknown area:  (expected aux/weights/io/scratch)"},
        {"weights", "Area 'weights' has no active allocation"},
        {"scratch", "Area 'scratch' has no active allocation"},
    };
    for (const Case& c : before) EXPECT_EQ(AreaMessage(ckpt->resolve_area(c.name)), c.message) << c.name;

    ASSERT_TRUE(ckpt->allocate_resident(*s.manager).is_ok());
    ASSERT_TRUE(ckpt->allocate_aux_and_weights(*s.manager).is_ok());
    auto weights = ckpt->resolve_area("weights");
    ASSERT_TRUE(weights.is_ok());
    // Compares addresses: the result points at the checkpoint's own operations, not at a copy, so
    // it must not outlive them.
    EXPECT_EQ(weights->ops, &ckpt->memory_block_ops->weights);
    EXPECT_EQ(weights->allocation, ckpt->weights_coallocation);
    EXPECT_EQ(AreaMessage(ckpt->resolve_area("aux")), "ok");
    // Nothing above allocated "io", so it is still refused while its neighbours resolve: each area
    // is judged by its own allocation.
    EXPECT_EQ(AreaMessage(ckpt->resolve_area("io")), "Area 'io' has no active allocation");
  });
}

TEST(DebugAreasTest, FillThenChecksumOfTheWeightsOnTheDevice) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    CheckpointSession s =
        StartCheckpointSession(dir, Options(false, true, true));
    static ZuntaSimHooks device;
    ASSERT_TRUE(device.find());
    auto ckpt = InitializedCheckpoint(s, MakeCheckpointApp(s, false));
    // All eight bytes differ, so a fill that repeated one half or swapped bytes would not match.
    const uint64_t value = 0x0123456789abcdefull;
    auto filled = ckpt->fill_area("weights", *s.manager, value);
    ASSERT_TRUE(filled.is_ok()) << qv::format("{}", *filled.error());
    // Looks at the device chunks directly, so the fill is proved apart from the checksum that
    // follows.
    ExpectChunksFilledWith(device, *ckpt->weights_coallocation, value);
    auto sum = ckpt->checksum_area("weights", *s.manager);
    ASSERT_TRUE(sum.is_ok()) << qv::format("{}", *sum.error());
    EXPECT_EQ(*sum, FilledChecksum(ckpt->memory_block_ops->weights, value));
    // A second checksum reuses the buffers of the first.
    const auto scratch = ckpt->memory_block_ops->weights.scratch_allocation;
    EXPECT_EQ(*ckpt->checksum_area("weights", *s.manager), *sum);
    EXPECT_EQ(ckpt->memory_block_ops->weights.scratch_allocation, scratch);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
