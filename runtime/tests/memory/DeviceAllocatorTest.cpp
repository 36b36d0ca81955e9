// The device-memory-backed allocator over the simulated device.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "MemoryTestSupport.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::memory_test {
namespace {

constexpr char kDeviceAllocatorFile[] = "runtime/src/lib/memory_management/KivoAllocatorDevice.cpp";

class DeviceAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An allocator without pools binds the device runtime, which loads the
    // simulated device and so makes its hooks reachable.
    { KivoAllocator binding(std::unordered_map<MemoryPool, unsigned long>{}); }
    // If the hooks are not found, this fatal failure skips the test body, but TearDown still runs.
    ASSERT_TRUE(sim_.find());
    sim_.zunta_sim_reset();
    // Clearing last leaves each test with a log that holds only its own calls, without those of
    // the binding allocator above.
    sim_.zunta_sim_clear_call_log();
  }
  void TearDown() override {
    // The pointer is still null when SetUp could not find the hooks, so it is checked before the
    // call. Logging is switched off because the simulator outlives the test.
    if (sim_.zunta_sim_enable_call_log != nullptr) sim_.zunta_sim_enable_call_log(false);
  }

  std::string CallLog() {
    // The first call, with no buffer, returns the length to make room for, and the second fills
    // the string. Nothing may log in between, or the length would be out of date.
    std::string log(sim_.zunta_sim_call_log(nullptr, 0), '\0');
    sim_.zunta_sim_call_log(log.data(), log.size());
    return log;
  }

  ZuntaSimHooks sim_;
};

TEST_F(DeviceAllocatorTest, OneDeviceObjectPerPoolPlacedByKindMaskAndDevice) {
  const MemoryPool ddr = Ddr(9);
  const MemoryPool hbm = Hbm(5, 2);
  const MemoryPool host{0, MemoryLocation::kHost, 255};
  const MemoryPool host_hbm{0, MemoryLocation::kHost, 3};
  sim_.zunta_sim_enable_call_log(true);
  {
    // One pool at a time: the map's order is not fixed, the placement is.
    struct Case {
      MemoryPool pool;
      std::string call;
    };
    // For HBM the mask is one bit at the pool id: id 2 gives 4. A host pool sets its bit the same
    // way, 3 giving 8, while 255 gives no bit and mask 0. Host memory names device -1. Ids 9 and 5
    // both land on device 0 here, as each is the only virtual node of its allocator.
    for (const Case& c : {Case{ddr, "zunta_mem_alloc(size=65536, kind=1, mask=1, device=0)"},
                          Case{hbm, "zunta_mem_alloc(size=65536, kind=2, mask=4, device=0)"},
                          Case{host, "zunta_mem_alloc(size=65536, kind=3, mask=0, device=-1)"},
                          Case{host_hbm, "zunta_mem_alloc(size=65536, kind=3, mask=8, device=-1)"}}) {
      // Cleared for each case, so a match can only come from the allocator built next.
      sim_.zunta_sim_clear_call_log();
      KivoAllocator allocator(std::unordered_map<MemoryPool, unsigned long>{{c.pool, 65536}});
      EXPECT_NE(allocator.get_pool_zunta_mem(c.pool), nullptr);
      EXPECT_NE(CallLog().find(c.call), std::string::npos) << CallLog();
    }
  }
  // Virtual nodes map to devices in ascending order of their ids.
  sim_.zunta_sim_clear_call_log();
  {
    // Node 5 sorts before node 9, so the HBM pool gets device 0 and the DDR pool device 1,
    // whichever order the map is walked in.
    KivoAllocator allocator(std::unordered_map<MemoryPool, unsigned long>{{ddr, 4096}, {hbm, 8192}});
    const std::string log = CallLog();
    EXPECT_NE(log.find("qv_create_lvuset(2)"), std::string::npos) << log;
    EXPECT_NE(log.find("zunta_mem_alloc(size=4096, kind=1, mask=1, device=1)"), std::string::npos) << log;
    EXPECT_NE(log.find("zunta_mem_alloc(size=8192, kind=2, mask=4, device=0)"), std::string::npos) << log;
    // The counter holds live device-backed allocators, not pools: two pools still count as 1.
    EXPECT_EQ(g_zunta_mem_allocator_count.load(), 1);
  }
  EXPECT_EQ(g_zunta_mem_allocator_count.load(), 0);
  // Read again after the allocator is gone, because the device objects are freed by its
  // destructor.
  const std::string log = CallLog();
  size_t frees = 0;
  // Each search resumes one character past the previous match. The expected count is two, one free
  // per pool.
  for (size_t at = log.find("zunta_mem_free"); at != std::string::npos; at = log.find("zunta_mem_free", at + 1)) ++frees;
  EXPECT_EQ(frees, 2u);
}

TEST_F(DeviceAllocatorTest, AllocatesInsideTheObjectAndCopiesThrough) {
  KivoAllocator allocator(std::vector<int>{3, 1, 3}, 1 << 20);
  // The repeated id 3 is folded into one pool, and the pools come out in ascending order.
  EXPECT_EQ(allocator.all_pools(), (std::vector<MemoryPool>{Ddr(1), Ddr(3)}));
  auto a = *allocator.allocate(Ddr(3), 1000);
  auto b = *allocator.allocate(Ddr(3), 24);
  const uint64_t base = a->address();
  // The first request of 1000 bytes takes 1024, so the second starts there; its own 24 bytes take
  // 512, which gives the total of 1536.
  EXPECT_EQ(b->address(), base + 1024);
  EXPECT_EQ(allocator.total_ddr_bytes_allocated(), 1536u);

  std::vector<uint8_t> data(1000);
  // The byte pattern wraps past 255 back to 0. The destination buffers start zeroed, so a copy
  // that did nothing would be noticed.
  std::iota(data.begin(), data.end(), uint8_t{7});
  ASSERT_TRUE(allocator.set_zunta_mem_from_host(Ddr(3), a->address(), data.data(), data.size()).is_ok());
  std::vector<uint8_t> back(1000);
  ASSERT_TRUE(allocator.get_zunta_mem_to_host(Ddr(3), a->address(), back.data(), back.size()).is_ok());
  EXPECT_EQ(back, data);
  // The bytes really are in the device memory of virtual node 3's device.
  std::vector<uint8_t> raw(1000);
  // Of nodes 1 and 3, node 3 comes second and therefore lives on device 1. Reading through the
  // simulator bypasses the allocator, so matching errors in its two copy directions cannot hide
  // each other.
  ASSERT_EQ(sim_.zunta_sim_read_memory(1, a->address(), raw.data(), raw.size()), ZUNTA_SUCCESS);
  EXPECT_EQ(raw, data);

  // Outside the object, and in a pool without one.
  const std::string pool = Ddr(3).to_string();
  // The first allocation sits at the start of the device object, so one byte lower is already
  // outside it.
  EXPECT_EQ(Message(allocator.set_zunta_mem_from_host(Ddr(3), base - 1, data.data(), 1)),
            qv::format("[KivoAllocator] zunta_mem_set_from_mem_area failed (pool={}, addr={}, size=1)", pool, base - 1));
  // This range starts 4 bytes before the end of the 1 MiB object and runs 4 bytes past it, so
  // checking the start address alone would not be enough.
  EXPECT_EQ(Message(allocator.get_zunta_mem_to_host(Ddr(3), base + (1 << 20) - 4, back.data(), 8)),
            qv::format("[KivoAllocator] zunta_mem_get_to_mem_area failed (pool={}, addr={}, size=8)", pool,
                       base + (1 << 20) - 4));
  EXPECT_FALSE(allocator.get_zunta_mem_to_host(Ddr(2), base, back.data(), 8).is_ok());
  sim_.zunta_sim_fail_calls("zunta_mem_get_to_mem_area", 1, ZUNTA_ERROR_INVALID_ARGUMENT);
  // The range is valid this time, so the failure can only come from the injected device error.
  EXPECT_FALSE(allocator.get_zunta_mem_to_host(Ddr(3), base, back.data(), 8).is_ok());
}

TEST_F(DeviceAllocatorTest, OneLiveInstanceAndFailedCallsEndTheProcess) {
  ExpectAssert(
      [] {
        KivoAllocator first(std::unordered_map<MemoryPool, unsigned long>{});
        // The first allocator raised the count to 1 and is still alive, so the second finds a
        // previous value of 1. Having no pools does not exempt an allocator from the limit.
        KivoAllocator second(std::unordered_map<MemoryPool, unsigned long>{});
      },
      kDeviceAllocatorFile, "prev == 0",
      "[KivoAllocator] Only one zunta_mem-backed KivoAllocator may be active at a time (found 1 already active)");
  ExpectAssert(
      [&] {
        // The failure has to be armed before the constructor runs, because the device memory is
        // allocated there.
        sim_.zunta_sim_fail_calls("zunta_mem_alloc", 1, ZUNTA_ERROR_OUT_OF_MEMORY);
        KivoAllocator allocator(std::unordered_map<MemoryPool, unsigned long>{{Ddr(5), 4096}});
      },
      kDeviceAllocatorFile, "result == ZUNTA_SUCCESS && handle != nullptr",
      "[KivoAllocator] zunta_mem_alloc failed for pool MemoryPool { vsnode_id: 5, location: kDDR, hbm_pool_id: 255 }");
  ExpectAssert(
      [&] {
        // Here the allocation itself succeeds and the following address lookup fails, which is a
        // separate assertion with its own condition text.
        sim_.zunta_sim_fail_calls("zunta_mem_get_addr", 1, ZUNTA_ERROR_INVALID_HANDLE);
        KivoAllocator allocator(std::unordered_map<MemoryPool, unsigned long>{{Ddr(5), 4096}});
      },
      kDeviceAllocatorFile, "result == ZUNTA_SUCCESS",
      "[KivoAllocator] zunta_mem_get_addr failed for pool MemoryPool { vsnode_id: 5, location: kDDR, hbm_pool_id: "
      "255 }");
  // Even an allocator without pools gives its slot back.
  { KivoAllocator empty(std::unordered_map<MemoryPool, unsigned long>{}); }
  // If the allocator above had kept its slot, this constructor would trip the one-instance
  // assertion.
  KivoAllocator again(std::unordered_map<MemoryPool, unsigned long>{});
  EXPECT_EQ(g_zunta_mem_allocator_count.load(), 1);
}

}  // namespace
}  // namespace kivo::runtime::memory_test
