// The pool allocator built from segments: rounding, out-of-memory errors,
// tensors and groups, counters and the per-pool locks.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <tuple>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::memory_test {
namespace {

using memory_management::BlockAllocatorType;
using memory_management::MemoryAllocation;

constexpr uint64_t kSegment = 1 << 20;

// Gives each listed pool one segment. Bases start at 16 MiB and lie 16 MiB apart, so segments do
// not overlap as long as size stays at or below that.
std::unordered_map<MemoryPool, std::vector<Segment>> SegmentsFor(const std::vector<MemoryPool>& pools,
                                                                  uint64_t size = kSegment) {
  std::unordered_map<MemoryPool, std::vector<Segment>> segments;
  uint64_t base = 1 << 24;
  for (const MemoryPool& pool : pools) {
    segments[pool].push_back(Segment(base, size, 0, pool));
    base += 1 << 24;
  }
  return segments;
}

// The pool text as it appears in the allocator's own messages, produced by the formatter so that
// the tests need not spell it out. The assertion messages further down use a longer form.
std::string PlainPool(const MemoryPool& pool) { return qv::format(pool); }

// FP32 elements take 4 bytes, so a layout made here is four times the product of its dimensions:
// {4, 64} is 1024 bytes.
std::shared_ptr<const TensorLayout> RowMajor(std::vector<uint64_t> shape, MemoryPool pool) {
  return TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, pool);
}

class KivoAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { UseChip(); }
};

TEST_F(KivoAllocatorTest, RoundsRequestsToWholeGranules) {
  const MemoryPool pool = Ddr(0);
  // Rounding must not depend on the block allocator behind the pool, so both kinds get the same
  // requests.
  for (auto type : {BlockAllocatorType::kFirstFitBlockAllocator, BlockAllocatorType::kBumpPointerBlockAllocator}) {
    KivoAllocator allocator(type, SegmentsFor({pool}));
    // Each allocation dies at the end of its pass, so the pool total equals the latest request
    // alone. Together the requests come to 2048 bytes, which fit the segment even if no range is
    // used twice. A request for 0 bytes succeeds and takes nothing.
    for (auto [asked, taken] : {std::pair<uint64_t, uint64_t>{1, 512}, {512, 512}, {513, 1024}, {0, 0}}) {
      auto allocation = allocator.allocate(pool, asked);
      ASSERT_TRUE(allocation.is_ok());
      EXPECT_EQ((*allocation)->size(), taken);
      EXPECT_EQ(allocator.total_bytes_allocated(pool), taken);
    }
    EXPECT_EQ(allocator.total_bytes_allocated(pool), 0u);
  }
}

TEST_F(KivoAllocatorTest, OutOfMemoryNamesTheUnroundedSize) {
  // A pool of 4096 bytes makes 4097 the smallest request that cannot fit, since it rounds up to
  // 4608.
  KivoAllocator allocator(BlockAllocatorType::kFirstFitBlockAllocator, SegmentsFor({Ddr(0)}, 4096));
  KivoAllocator none(BlockAllocatorType::kNoAllocator, SegmentsFor({Ddr(0)}));
  struct Case {
    KivoAllocator* allocator;
    MemoryPool pool;
    uint64_t size;
  };
  // The cases also cover a pool the allocator does not know and an allocator type that refuses
  // even one byte. UINT64_MAX - 510 is the smallest size for which adding 511 wraps to 0. The last
  // case sets the top bit, which would be negative if read as a signed number.
  for (const Case& c : {Case{&allocator, Ddr(0), 4097}, Case{&allocator, Hbm(9, 1), 1}, Case{&none, Ddr(0), 1},
                        Case{&allocator, Ddr(0), UINT64_MAX}, Case{&allocator, Ddr(0), UINT64_MAX - 510},
                        Case{&allocator, Ddr(0), (uint64_t{1} << 63) + 1}}) {
    auto allocation = c.allocator->allocate(c.pool, c.size);
    ASSERT_FALSE(allocation.is_ok()) << c.size;
    EXPECT_EQ(Message(allocation), qv::format("Failed to allocate {} bytes in {}!", c.size, PlainPool(c.pool)));
    // The typed error has to stay reachable next to the text, and it carries the requested size,
    // not the rounded one.
    const OOMError* oom = find_oom_error(*allocation.error());
    ASSERT_NE(oom, nullptr);
    EXPECT_EQ(oom->size, c.size);
    EXPECT_EQ(oom->pool, c.pool);
  }
  // Sizes near 2^64 did not wrap into a small allocation: the pool is whole.
  EXPECT_EQ(allocator.total_bytes_allocated(Ddr(0)), 0u);
  EXPECT_EQ(allocator.largest_available_block(Ddr(0)), 4096u);
}

TEST_F(KivoAllocatorTest, TensorShardThatDoesNotFitKeepsOneErrorShape) {
  const MemoryPool roomy = Ddr(0);
  const MemoryPool tight = Ddr(1);
  // Shard 0 fits in the 64 KiB pool. Shard 1 needs 2 * 65 * 4 = 520 bytes, rounded to 1024, and
  // its pool has 512. The failure therefore comes after one shard has already been placed.
  KivoAllocator allocator(BlockAllocatorType::kFirstFitBlockAllocator, {{roomy, {Segment(0, 1 << 16, 0, roomy)}},
                                                                        {tight, {Segment(1 << 20, 512, 0, tight)}}});
  const std::vector<uint64_t> shape = {4, 65};
  const std::vector<uint64_t> half = {2, 65};  // 520 bytes
  const std::vector<uint64_t> top = {0, 0};
  const std::vector<uint64_t> bottom = {2, 0};
  const TensorLayout::ShardSpec shards[] = {{half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                            {half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  const qv::span<const uint64_t> offsets[] = {top, bottom};
  const MemoryPool pools[] = {roomy, tight};
  std::shared_ptr<const TensorLayout> layout =
      *TensorLayout::sharded_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, shards, offsets, pools);

  // Both verbosity levels must give the same two messages, with no extra context at the higher
  // one. The second pass also repeats the failure on the same allocator.
  for (int level : {0, 2}) {
    Verbosity verbosity(level);
    auto tensor = allocator.allocate_tensor(layout);
    ASSERT_FALSE(tensor.is_ok());
    const std::vector<std::string> messages = Messages(*tensor.error());
    ASSERT_EQ(messages.size(), 2u) << level;
    // The outer message comes first and names the shard by index; the inner one names the pool and
    // the unrounded size.
    EXPECT_EQ(messages[0], qv::format("Failed to allocate shard 1 of {}!", *layout));
    EXPECT_EQ(messages[1], qv::format("Failed to allocate 520 bytes in {}!", PlainPool(tight)));
    ASSERT_NE(find_oom_error(*tensor.error()), nullptr);
    EXPECT_EQ(find_oom_error(*tensor.error())->size, 520u);
    EXPECT_EQ(allocator.total_bytes_allocated(roomy), 0u);  // shard 0 went back
  }

  EXPECT_EQ(Message(allocator.allocate_tensor(nullptr)), "Cannot allocate null TensorLayout!");
  // After two failed attempts the pool still serves a tensor. 4 * 64 * 4 is exactly 1024 bytes, so
  // rounding adds nothing.
  auto fits = allocator.allocate_tensor(RowMajor({4, 64}, roomy));
  ASSERT_TRUE(fits.is_ok());
  ASSERT_EQ(fits->allocations.size(), 1u);
  EXPECT_EQ(fits->allocations[0]->size(), 1024u);
  EXPECT_EQ(allocator.total_ddr_bytes_allocated(), 1024u);
}

TEST_F(KivoAllocatorTest, GroupTakesOneRangeInItsPool) {
  const MemoryPool pool = Hbm(0, 1);
  // The pool holds 1536 bytes and a group of 1000 takes 1024 of them. That leaves 512, so the same
  // group cannot be placed a second time.
  KivoAllocator allocator(BlockAllocatorType::kFirstFitBlockAllocator, SegmentsFor({pool}, 1536));
  auto member = RowMajor({4, 8}, pool);  // 128 bytes
  // Two members at offsets 0 and 512 share one layout. The group's own size of 1000 decides the
  // allocation, not the 256 bytes its members use.
  auto group = std::make_shared<const GroupLayout>(*GroupLayout::make_group_layout(1000, {{0, member}, {512, member}}));
  auto allocated = allocator.allocate_group(group);
  ASSERT_TRUE(allocated.is_ok());
  EXPECT_EQ(allocated->allocation->size(), 1024u);
  EXPECT_EQ(allocated->allocation->pool(), pool);
  EXPECT_EQ(allocator.total_hbm_bytes_allocated(), 1024u);

  // The first group is still held by allocated here; letting it go earlier would make this request
  // succeed.
  auto too_big = allocator.allocate_group(group);
  ASSERT_FALSE(too_big.is_ok());
  const std::vector<std::string> messages = Messages(*too_big.error());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], qv::format("Failed to allocate {}!", *group));
  EXPECT_NE(find_oom_error(*too_big.error()), nullptr);
  EXPECT_EQ(Message(allocator.allocate_group(nullptr)), "Cannot allocate null GroupLayout!");
}

TEST_F(KivoAllocatorTest, CountersPoolsAndDebugText) {
  // Listed out of order on purpose. all_pools sorts by virtual node, then puts DDR before HBM,
  // then sorts by HBM pool id.
  const std::vector<MemoryPool> pools = {Hbm(1, 0), Ddr(1), Hbm(0, 1), Ddr(0), Hbm(0, 0)};
  KivoAllocator allocator(BlockAllocatorType::kFirstFitBlockAllocator, SegmentsFor(pools));
  EXPECT_EQ(allocator.all_pools(), (std::vector<MemoryPool>{Ddr(0), Hbm(0, 0), Hbm(0, 1), Ddr(1), Hbm(1, 0)}));
  // After rounding, the HBM requests take 1024 and 512 bytes, 1536 in total across two nodes, and
  // the DDR request of 600 takes 1024. The three handles must stay alive until the totals are
  // read.
  auto a = *allocator.allocate(Hbm(0, 1), 1000);
  auto b = *allocator.allocate(Hbm(1, 0), 1);
  auto c = *allocator.allocate(Ddr(1), 600);
  EXPECT_EQ(allocator.total_hbm_bytes_allocated(), 1536u);
  EXPECT_EQ(allocator.total_ddr_bytes_allocated(), 1024u);
  // Asking about an unknown pool gives 0 and is not an error.
  EXPECT_EQ(allocator.total_bytes_allocated(Hbm(7)), 0u);
  EXPECT_EQ(allocator.largest_available_block(Hbm(7)), 0u);
  // Pools built from plain segments have no device memory object behind them.
  EXPECT_EQ(allocator.get_pool_zunta_mem(Ddr(0)), nullptr);

  // A release that merges two free ranges shows up as one larger block.
  auto d = *allocator.allocate(Ddr(0), 512);
  auto e = *allocator.allocate(Ddr(0), 512);
  // This frees the first 512 bytes, but the second allocation still separates them from the rest,
  // so the largest block stays at the segment less 1024. Releasing the second one joins all three
  // ranges into the full segment.
  d.reset();
  EXPECT_EQ(allocator.largest_available_block(Ddr(0)), kSegment - 1024);
  e.reset();
  EXPECT_EQ(allocator.largest_available_block(Ddr(0)), kSegment);

  KivoAllocator one(BlockAllocatorType::kFirstFitBlockAllocator, {{Ddr(0), {Segment(4096, 2048, 0, Ddr(0))}}});
  // The allocation takes the first 512 of 2048 bytes at 4096, which leaves one free block at 4608
  // with 1536 bytes. It must outlive the debug_string call below, or the text would show the whole
  // segment.
  auto f = *one.allocate(Ddr(0), 512);
  EXPECT_EQ(one.debug_string(), "Allocated bytes for pool: 512\n" +
                                    std::string("FirstFitBlockAllocator {\n"
                                                "    pool: MemoryPool {\n"
                                                "        vsnode_id: 0,\n"
                                                "        location: kDDR,\n"
                                                "        hbm_pool_id: 255,\n"
                                                "    },\n"
                                                "    free_blocks: [0: &[&MemoryBlock { base: 4608, size: 1536 }]],\n"
                                                "}\n"));
  // The bump allocator adds no text of its own, so an empty line follows the counter.
  KivoAllocator bump(BlockAllocatorType::kBumpPointerBlockAllocator, SegmentsFor({Ddr(0)}));
  EXPECT_EQ(bump.debug_string(), "Allocated bytes for pool: 0\n\n");
}

TEST_F(KivoAllocatorTest, CounterNeverWrapsBelowZero) {
  // A child process lets the test compare the whole of standard error, so an additional warning
  // would fail it as well.
  const auto run = qv::testing::RunInChild([] {
    KivoAllocator allocator(BlockAllocatorType::kBumpPointerBlockAllocator, SegmentsFor({Ddr(0)}));
    {
      // Made directly at a fixed address: never counted, yet released.
      MemoryAllocation stray(1 << 24, 512, Ddr(0), 0, allocator);
    }
    std::printf("%llu", static_cast<unsigned long long>(allocator.total_bytes_allocated(Ddr(0))));
  });
  EXPECT_EQ(run.out, "0");
  EXPECT_EQ(run.err, LogLine("warn", "BUG: Total memory allocation tracking broken for " + PlainPool(Ddr(0)) + "!"));
}

TEST_F(KivoAllocatorTest, MisuseEndsTheProcess) {
  const auto run = qv::testing::RunInChild(
      [] { KivoAllocator allocator(static_cast<BlockAllocatorType>(7), SegmentsFor({Ddr(0)})); });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, ErrorLine("Unsupported allocator type: BlockAllocatorType(7)"));
  ExpectAssert(
      [] {
        KivoAllocator allocator(BlockAllocatorType::kFirstFitBlockAllocator, SegmentsFor({Ddr(0)}));
        // Constructing it is accepted. The assertion fires at the end of the scope, when the
        // destructor hands the range back and the allocator has no entry for that pool.
        MemoryAllocation stray(0, 512, Hbm(3), 0, allocator);
      },
      "runtime/src/lib/memory_management/KivoAllocator.cpp", "iter != allocator_impls_.end()",
      "KivoAllocator does not have MemoryAllocatorImpl for MemoryPool { vsnode_id: 3, location: kHBM, hbm_pool_id: "
      "0 } of freed MemoryAllocation!");
}

// Threads on distinct pools and on one shared pool end with every byte back.
TEST_F(KivoAllocatorTest, ThreadsAllocateAndReleaseConcurrently) {
  std::vector<MemoryPool> pools;
  for (uint32_t v = 0; v < 4; ++v) pools.push_back(Ddr(v));
  // Each pool has 4 MiB. A thread holds at most 17 ranges of at most 3584 bytes, so even the five
  // threads sharing the first pool need only about 300 KiB at a time.
  KivoAllocator allocator(BlockAllocatorType::kFirstFitBlockAllocator, SegmentsFor(pools, 1 << 22));
  auto work = [&](MemoryPool pool, int seed) {
    std::vector<std::shared_ptr<MemoryAllocation>> live;
    for (int i = 0; i < 2000; ++i) {
      // Sizes vary from one to seven granules, so the free list is split unevenly and the threads
      // do not run in step.
      auto a = allocator.allocate(pool, 512 * (1 + (i * seed) % 7));
      if (a.is_ok()) live.push_back(*a);
      // The position removed moves with i, so ranges come back in a different order from the one
      // they were taken in, which exercises merging with either neighbour. What is left in live is
      // released when the thread's function returns.
      if (live.size() > 16) live.erase(live.begin() + (i % live.size()));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, pools[t], t + 1);
  // These four join the thread that already works on the first pool, so five compete for its lock
  // while the other three pools have one thread each.
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, pools[0], t + 5);
  for (auto& thread : threads) thread.join();
  for (const MemoryPool& pool : pools) {
    EXPECT_EQ(allocator.total_bytes_allocated(pool), 0u);
    // A correct byte count is not enough. The largest block equals the segment only if all the
    // released pieces were merged back into one.
    EXPECT_EQ(allocator.largest_available_block(pool), uint64_t{1} << 22);
  }
}

// While allocations are tracked, the debug text holds them; one that loses
// its other owner meanwhile is released on the printing thread, which already
// holds the pool's lock.
TEST_F(KivoAllocatorTest, DebugTextSurvivesAllocationsDroppedMeanwhile) {
  // This flag is global. It is set before the allocator exists and cleared only after the
  // allocator is destroyed, so other tests run without tracking.
  memory_management::kEnableMemoryAllocationDebug = true;
  {
    KivoAllocator allocator(BlockAllocatorType::kFirstFitBlockAllocator, SegmentsFor({Ddr(0)}));
    std::atomic<bool> done{false};
    // Whether the printing thread ends up as the last owner depends on timing, so the thread makes
    // many short-lived allocations. A release that waited for the lock its own thread holds would
    // hang here.
    std::thread churn([&] {
      for (int i = 0; i < 3000; ++i) {
        auto a = allocator.allocate(Ddr(0), 512);
      }
      done = true;
    });
    while (!done) allocator.debug_string();
    // Joining first makes sure the last allocation has been released before the totals are
    // compared.
    churn.join();
    EXPECT_EQ(allocator.total_bytes_allocated(Ddr(0)), 0u);
    EXPECT_EQ(allocator.largest_available_block(Ddr(0)), kSegment);
  }
  memory_management::kEnableMemoryAllocationDebug = false;
}

}  // namespace
}  // namespace kivo::runtime::memory_test
