// The checksum and fill programs over the memory-copy fixture on a runtime in
// mock mode: set-up refusals with their step, the allocations made once, and
// the slice plan free again after every call.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/MoxMemoryManager"
#include "kivo/mox_api/MemoryBlockOperations"
#include "mox_api/tests/memcopy/MemCopyFixture.h"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api::test {
namespace {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;

// 24 blocks in HBM pools 0 and 5 of every chip.
runtime::CoAllocationSpec Area(unsigned chips) {
  runtime::CoAllocationSpec spec;
  for (unsigned v = 0; v < chips; ++v) {
    // Each chunk holds 24 * 512 = 12288 bytes, so Area(2) yields four chunks, with both pools of
    // chip 0 before those of chip 1.
    for (unsigned p : {0u, 5u}) spec.chunks.push_back({CopySlicing::hbm_key(v, static_cast<unsigned char>(p)), 24 * 512});
  }
  return spec;
}

// A failed lookup reads as unassigned, just like a null allocation, so true means that a real
// allocation is still bound to the slice plan.
bool SliceAssigned(const MemoryBlockOperations::Schedule& s) {
  auto held = s.schedule->coallocation(s.slice_plan);
  return held.is_ok() && *held != nullptr;
}

TEST(MemoryBlockOperationsTest, SetUpRefusalsNameTheirProgramAndStep) {
  using Options = mx::MemCopyProgramOptions;
  struct Case {
    // The pointer to member lets one loop set whichever option a row names; apart from the chip
    // count, the other options keep their defaults.
    std::string Options::*field;
    const char* value;
    std::string expected;
  } const cases[] = {
      {&Options::drop_schedule, "checksum_hbm",
       "failed to set up checksum schedule <- Failed to duplicate checksum_hbm schedule!"},
      {&Options::drop_schedule, "fill_hbm", "failed to set up fill schedule <- Failed to duplicate fill_hbm schedule!"},
      {&Options::duplicate_tensor, "checksum_1",
       "failed to set up checksum schedule <- Expected single physical tensor for checksum_1 (got 2)"},
      {&Options::drop_tensor, "fill_value_0",
       "failed to set up fill schedule <- Expected single physical tensor for fill_value_0 (got 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      Options options;
      options.chips = 2;
      options.*c.field = c.value;
      const MemCopyApp app = InstallMemCopyProgram(options, dir);
      auto ops = app.create_memory_block_ops(Area(2));
      ASSERT_FALSE(ops.is_ok());
      // Messages run from the outermost step inwards, joined by " <- ". Comparing just the leading
      // part pins the program and the failed step and leaves deeper causes free to vary.
      EXPECT_EQ(AllMessages(*ops.error()).substr(0, c.expected.size()), c.expected);
    });
  }
}

// The order matters: both operations are first tried without memory, then ensure_allocations runs
// twice, and the later fill and checksum calls work on what the first run reserved.
TEST(MemoryBlockOperationsTest, AllocationsAreMadeOnceAndSlicesLentOnlyDuringACall) {
  for (uint32_t chips : {1u, 2u}) {
    SCOPED_TRACE(chips);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      const MemCopyApp app = InstallMemCopyProgram(Chips(chips), dir);
      std::unordered_map<MemoryPool, unsigned long> pools;
      // Each chip gets 1 MiB of DDR and 1 MiB in each of HBM pools 0 and 5, the two pools that
      // Area draws on.
      for (unsigned v = 0; v < chips; ++v) {
        pools[MemoryPool{v, MemoryLocation::kDDR, 255}] = 1 << 20;
        for (uint8_t p : {0, 5}) pools[MemoryPool{v, MemoryLocation::kHBM, p}] = 1 << 20;
      }
      // Declared ahead of the manager, the operations and the area, so it is destroyed after them
      // and outlives the memory they hold.
      runtime::KivoAllocator allocator(pools);
      MoxMemoryManager manager(allocator);
      auto ops = app.create_memory_block_ops(Area(chips));
      ASSERT_TRUE(ops.is_ok()) << AllMessages(*ops.error());
      EXPECT_EQ(ops->checksum_schedule.io.tensors.size(), chips);
      auto area = Area(chips).allocate(allocator);
      ASSERT_TRUE(area.is_ok());

      const std::string early = "MemoryBlockOperations::ensure_allocations have not been called!";
      auto sum = ops->checksum(*area);
      ASSERT_FALSE(sum.is_ok());
      EXPECT_EQ(AllMessages(*sum.error()), early);
      auto filled = ops->fill(*area, 7);
      ASSERT_FALSE(filled.is_ok());
      EXPECT_EQ(AllMessages(*filled.error()), early);

      ASSERT_TRUE(ops->ensure_allocations(manager).is_ok());
      // These copies are compared with the same fields after the second ensure_allocations, which
      // must succeed without replacing any of the three.
      const auto scratch = ops->scratch_allocation;
      const auto out = ops->checksum_schedule.io_allocation;
      const auto in = ops->fill_schedule.io_allocation;
      ASSERT_TRUE(scratch && out && in);
      ASSERT_TRUE(ops->ensure_allocations(manager).is_ok());
      EXPECT_EQ(ops->scratch_allocation, scratch);
      EXPECT_EQ(ops->checksum_schedule.io_allocation, out);
      EXPECT_EQ(ops->fill_schedule.io_allocation, in);

      EXPECT_TRUE(ops->fill(*area, 7).is_ok());
      // A successful call has to unbind the caller's area as well; a slice left assigned would
      // still tie the schedule to that area.
      EXPECT_FALSE(SliceAssigned(ops->fill_schedule));
      EXPECT_TRUE(ops->checksum(*area).is_ok());
      EXPECT_FALSE(SliceAssigned(ops->checksum_schedule));
      // An area of another shape: refused, and the plan is free again.
      auto other = runtime::CoAllocationSpec{{{CopySlicing::hbm_key(0, 0), 24 * 512}}}.allocate(allocator);
      // This allocation has one chunk, in pool 0 of chip 0, while the operations were built for
      // Area(chips) with at least two, so no checksum slice can be derived from it.
      ASSERT_TRUE(other.is_ok());
      auto wrong = ops->checksum(*other);
      ASSERT_FALSE(wrong.is_ok());
      EXPECT_EQ(AllMessages(*wrong.error()),
                "deriving checksum slice allocation <- derive_slice_allocation: incompatible allocation");
      EXPECT_FALSE(SliceAssigned(ops->checksum_schedule));
    });
  }
}

// A step that fails keeps the earlier steps' memory: the next call allocates
// only what is missing.
TEST(MemoryBlockOperationsTest, EnsureAllocationsResumesAtTheFailedStep) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(Chips(1), dir);
    // Scratch 8 KiB, then 512 bytes per IO area; a blocker leaves room for
    // the scratch and the checksum output only.
    runtime::KivoAllocator allocator(
        std::unordered_map<MemoryPool, unsigned long>{{MemoryPool{0, MemoryLocation::kDDR, 255}, 9 * 1024}});
    MoxMemoryManager manager(allocator);
    // Of the 9216 bytes the blocker takes 512, the scratch 8192 and the checksum output the last
    // 512, so the fill input finds nothing left. Area(1) itself is not allocated here, which is
    // why the allocator needs no HBM pool.
    auto blocker = runtime::CoAllocationSpec{{{CopySlicing::scratch_key(0), 512}}}.allocate(allocator);
    ASSERT_TRUE(blocker.is_ok());
    auto ops = app.create_memory_block_ops(Area(1));
    ASSERT_TRUE(ops.is_ok());
    ASSERT_FALSE(ops->ensure_allocations(manager).is_ok());
    const auto scratch = ops->scratch_allocation;
    const auto out = ops->checksum_schedule.io_allocation;
    ASSERT_TRUE(scratch && out);
    EXPECT_EQ(ops->fill_schedule.io_allocation, nullptr);
    // Overwriting the result with an error drops the allocation it held and returns its 512 bytes,
    // exactly what the missing fill input needs.
    blocker = qv::Error("released");
    ASSERT_TRUE(ops->ensure_allocations(manager).is_ok());
    EXPECT_EQ(ops->scratch_allocation, scratch);
    EXPECT_EQ(ops->checksum_schedule.io_allocation, out);
    EXPECT_NE(ops->fill_schedule.io_allocation, nullptr);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
