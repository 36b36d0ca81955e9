// Copy schedules and swappers over the memory-copy fixture, on a runtime in
// mock mode installed as the session's: the plans and host attributes of a
// prepared copy schedule, the refusals of malformed programs, and every
// state and message of a swapper. Memory comes from a private allocator
// (address space only), so large slicings cost nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MemCopyApp"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/tests/memcopy/MemCopyFixture.h"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/memory_management/CoAllocation"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::mox_api::test {
namespace {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;
using runtime::CoAllocationSpec;

constexpr uint64_t kBlockBytes = CopySlicing::BLOCK_SIZE;


template <typename T>
std::string ErrorOf(const qv::Result<T>& r) {
  return r.is_ok() ? "ok" : AllMessages(*r.error());
}

// HBM chunks of `blocks` in pools 0..pools-1 of every chip.
std::shared_ptr<const runtime::CoAllocationLayout> HbmLayout(unsigned chips, unsigned pools, uint64_t blocks) {
  runtime::CoAllocationLayoutBuilder builder;
  for (unsigned v = 0; v < chips; ++v) {
    for (unsigned p = 0; p < pools; ++p) {
      (void)builder.reserve_memory(MemoryPool{v, MemoryLocation::kHBM, static_cast<uint8_t>(p)}, blocks * kBlockBytes);
    }
  }
  return std::move(builder).build();
}

// Address space for every pool of `chips`, `bytes` each.
std::unique_ptr<runtime::KivoAllocator> BigAllocator(unsigned chips, uint64_t bytes) {
  std::unordered_map<MemoryPool, unsigned long> pools;
  for (unsigned v = 0; v < chips; ++v) {
    pools[MemoryPool{v, MemoryLocation::kDDR, 255}] = bytes;
    for (unsigned p = 0; p < mx::kMemCopyPools; ++p) pools[MemoryPool{v, MemoryLocation::kHBM, static_cast<uint8_t>(p)}] = bytes;
  }
  return std::make_unique<runtime::KivoAllocator>(pools);
}

bool Assigned(const MemCopySchedule::CopySchedule& copy, const runtime::CoAllocationPlan& plan) {
  auto held = copy.schedule->coallocation(plan);
  return held.is_ok() && *held != nullptr;
}

TEST(MemCopyScheduleTest, CopySchedulesArePreparedForTheSlicing) {
  for (uint32_t chips : {1u, 2u}) {
    SCOPED_TRACE(chips);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      const MemCopyApp app = InstallMemCopyProgram(Chips(chips), dir);
      // 20 blocks in pool 3 of every chip: streams of 4, 16 and two empty.
      auto slicing = CopySlicing::create(chips, 16, HbmLayout(chips, 4, 20)->spec);
      ASSERT_TRUE(slicing.is_ok());
      for (bool to_hbm : {true, false}) {
        auto copy = app.create_schedule(*slicing, to_hbm);
        ASSERT_TRUE(copy.is_ok()) << ErrorOf(copy);
        const auto attributes = copy->schedule->host_attributes();
        EXPECT_EQ(attributes.at("S_0_3_0"), runtime::HostAttribute::int64(4));
        EXPECT_EQ(attributes.at("S_0_3_1"), runtime::HostAttribute::int64(16));
        for (const auto& [name, value] : slicing->get_host_attributes("")) EXPECT_EQ(attributes.at(name), value) << name;
        EXPECT_EQ(copy->schedule->tensor_layout("hbm_0_3_1")->logical_layout.shape[0], 16u);
        EXPECT_EQ(copy->schedule->coallocation_infos().size(), 3u);
        // Two non-empty streams per pool and side; empty streams of both
        // sides share one scratch region per chip.
        EXPECT_EQ(copy->hbm_plan.layout()->spec.chunks.size(), 4u * chips);
        EXPECT_EQ(copy->ddr_plan.layout()->spec.chunks.size(), 4u * chips);
        EXPECT_EQ(copy->scratch_plan.layout()->spec.chunks.size(), chips);
        EXPECT_FALSE(Assigned(*copy, copy->hbm_plan));
      }
    });
  }
}

TEST(MemCopyScheduleTest, MalformedProgramsAreRefusedWithTheirStep) {
  using Options = mx::MemCopyProgramOptions;
  struct Case {
    std::string Options::*field;
    const char* value;
    bool to_hbm;
    std::string expected;
  } const cases[] = {
      {&Options::drop_schedule, "hbm_to_ddr", false, "Failed to duplicate schedule!"},
      {&Options::duplicate_tensor, "hbm_0_0_1", true, "Expected single physical tensor for hbm_0_0_1 (got 2)"},
      {&Options::drop_tensor, "ddr_0_0_1", false, "Expected single physical tensor for ddr_0_0_1 (got 0)"},
      // An empty stream may lack its "ddr" tensor, not have two.
      {&Options::drop_tensor, "ddr_0_0_3", true, "ok"},
      {&Options::duplicate_tensor, "ddr_0_0_3", true, "Expected single physical tensor for ddr_0_0_3 (got 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      Options options = Chips(1);
      options.*c.field = c.value;
      const MemCopyApp app = InstallMemCopyProgram(options, dir);
      auto slicing = CopySlicing::create(1, 16, HbmLayout(1, 1, 20)->spec);
      ASSERT_TRUE(slicing.is_ok());
      auto copy = app.create_schedule(*slicing, c.to_hbm);
      EXPECT_EQ(ErrorOf(copy).substr(0, c.expected.size()), c.expected);
    });
  }
}

// Every text of a swapper's transfers, with one slice.
TEST(MemCopyScheduleTest, SwapperStatesAndTheirMessages) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(Chips(1), dir);
    auto allocator = BigAllocator(1, uint64_t{1} << 30);
    MoxMemoryManager manager(*allocator);
    auto swapper = app.create_swapper(*HbmLayout(1, 2, 40), nullptr);
    ASSERT_TRUE(swapper.is_ok()) << ErrorOf(swapper);
    ASSERT_NE(swapper->ddr_swap, nullptr);
    EXPECT_EQ(swapper->ddr_swap->allocation, nullptr);
    EXPECT_EQ(swapper->num_slices, 1u);
    EXPECT_EQ(swapper->total_size, 2 * 40 * kBlockBytes);

    // Made: nothing to copy either way.
    EXPECT_EQ(ErrorOf(swapper->transfer_to_hbm()), "no HBM allocation: cannot move memory from DDR to HBM");
    EXPECT_EQ(ErrorOf(swapper->transfer_to_ddr()), "no HBM allocation: cannot move memory from HBM to DDR");
    // HBM lent, no DDR yet.
    ASSERT_TRUE(swapper->ensure_hbm_allocation(manager).is_ok());
    const auto lent = swapper->hbm_allocation;
    ASSERT_NE(lent, nullptr);
    EXPECT_TRUE(Assigned(swapper->to_hbm, swapper->to_hbm.hbm_plan));
    EXPECT_EQ(ErrorOf(swapper->transfer_to_hbm()), "no DDR allocation: cannot move memory from DDR to HBM");
    EXPECT_EQ(ErrorOf(swapper->transfer_to_ddr()), "no DDR allocation: cannot move memory from HBM to DDR");
    ASSERT_TRUE(swapper->ensure_hbm_allocation(manager).is_ok());
    EXPECT_EQ(swapper->hbm_allocation, lent);
    // DDR ready: both ways run; the copy into DDR lets go of HBM.
    ASSERT_TRUE(swapper->ensure_ddr_allocation(manager).is_ok());
    EXPECT_NE(swapper->ddr_scratch, nullptr);
    EXPECT_TRUE(Assigned(swapper->to_hbm, swapper->to_hbm.ddr_plan));
    EXPECT_TRUE(Assigned(swapper->to_ddr, swapper->to_ddr.scratch_plan));
    EXPECT_EQ(ErrorOf(swapper->transfer_to_ddr()), "ok");
    EXPECT_FALSE(Assigned(swapper->to_ddr, swapper->to_ddr.hbm_plan));
    EXPECT_EQ(ErrorOf(swapper->transfer_to_hbm()), "ok");
    // HBM taken back.
    swapper->unassign_hbm_allocation();
    EXPECT_EQ(swapper->hbm_allocation, nullptr);
    EXPECT_FALSE(Assigned(swapper->to_hbm, swapper->to_hbm.hbm_plan));
    EXPECT_EQ(ErrorOf(swapper->transfer_to_hbm()), "no HBM allocation: cannot move memory from DDR to HBM");
    swapper->unassign_hbm_allocation();
  });
}

// Several slices: nothing is assigned ahead, each transfer walks the slices,
// and the copy into DDR ends holding no HBM.
TEST(MemCopyScheduleTest, SeveralSlicesGoThroughTheLoop) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(Chips(1), dir);
    auto allocator = BigAllocator(1, uint64_t{16} << 30);
    MoxMemoryManager manager(*allocator);
    auto swapper = app.create_swapper(*HbmLayout(1, 1, 3 * uint64_t{CopySlicing::kMaxSliceBlocks}), nullptr);
    ASSERT_TRUE(swapper.is_ok()) << ErrorOf(swapper);
    EXPECT_EQ(swapper->num_slices, 3u);
    ASSERT_TRUE(swapper->ensure_ddr_allocation(manager).is_ok());
    ASSERT_TRUE(swapper->ensure_hbm_allocation(manager).is_ok());
    EXPECT_FALSE(Assigned(swapper->to_hbm, swapper->to_hbm.hbm_plan));
    EXPECT_FALSE(Assigned(swapper->to_hbm, swapper->to_hbm.ddr_plan));
    EXPECT_EQ(ErrorOf(swapper->transfer_to_ddr()), "ok");
    EXPECT_FALSE(Assigned(swapper->to_ddr, swapper->to_ddr.hbm_plan));
    EXPECT_EQ(ErrorOf(swapper->transfer_to_hbm()), "ok");
    // The plans keep the last slice: its HBM part ends at the chunk's end.
    auto last = swapper->to_hbm.schedule->coallocation(swapper->to_hbm.hbm_plan);
    ASSERT_TRUE(last.is_ok() && *last != nullptr);
    const auto& whole = swapper->hbm_allocation->allocations.front();
    const auto& part = (*last)->allocations.front();
    EXPECT_EQ(part->address() + part->size(), whole->address() + whole->size());
  });
}

TEST(MemCopyScheduleTest, SwappersOfOneHandleShareTheSwapMemory) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(Chips(2), dir);
    auto allocator = BigAllocator(2, uint64_t{1} << 30);
    MoxMemoryManager manager(*allocator);
    auto handle = std::make_shared<DDRSwapHandle>();
    auto first = app.create_swapper(*HbmLayout(2, 3, 100), handle);
    auto second = app.create_swapper(*HbmLayout(2, 3, 100), handle);
    ASSERT_TRUE(first.is_ok() && second.is_ok());
    ASSERT_TRUE(first->ensure_ddr_allocation(manager).is_ok());
    const auto swap = handle->allocation;
    ASSERT_NE(swap, nullptr);
    ASSERT_TRUE(second->ensure_ddr_allocation(manager).is_ok());
    EXPECT_EQ(handle->allocation, swap);
    EXPECT_EQ(second->ddr_swap, handle);
    EXPECT_NE(second->ddr_scratch, nullptr);
    EXPECT_NE(second->ddr_scratch, first->ddr_scratch);
  });
}

// A scratch that cannot be allocated keeps the swap memory; the next call
// allocates only the scratch.
TEST(MemCopyScheduleTest, ScratchFailureKeepsTheSwapMemory) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    const MemCopyApp app = InstallMemCopyProgram(Chips(1), dir);
    // 40 blocks in pool 0: DDR swap of 20 KiB, scratch of 8 KiB; a blocker
    // leaves room for the swap memory only.
    runtime::KivoAllocator allocator(std::unordered_map<MemoryPool, unsigned long>{
        {MemoryPool{0, MemoryLocation::kDDR, 255}, 28 * 1024}});
    MoxMemoryManager manager(allocator);
    auto swapper = app.create_swapper(*HbmLayout(1, 1, 40), nullptr);
    ASSERT_TRUE(swapper.is_ok());
    auto blocker = CoAllocationSpec{{{CopySlicing::scratch_key(0), 8 * 1024}}}.allocate(allocator);
    ASSERT_TRUE(blocker.is_ok());
    auto failed = swapper->ensure_ddr_allocation(manager);
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error()->messages().front(), "failed to allocate DDR memcopy DBN scratch");
    const auto swap = swapper->ddr_swap->allocation;
    ASSERT_NE(swap, nullptr);
    EXPECT_EQ(swapper->ddr_scratch, nullptr);
    blocker = qv::Error("released");
    ASSERT_TRUE(swapper->ensure_ddr_allocation(manager).is_ok());
    EXPECT_EQ(swapper->ddr_swap->allocation, swap);
    EXPECT_NE(swapper->ddr_scratch, nullptr);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
