// The bump-pointer and first-fit block allocators, driven directly. Their
// allocations belong to a KivoAllocator without pools, whose release does
// nothing, so each test gives ranges back by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/memory_management/BumpPointerBlockAllocator"
#include "runtime/src/lib/memory_management/FirstFitBlockAllocator"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "testing/memory_models/OrderedMapFirstFit.h"

namespace kivo::runtime::memory_test {
namespace {

using memory_management::BlockAllocatorType;
using memory_management::BumpPointerBlockAllocator;
using memory_management::FirstFitBlockAllocator;
using memory_management::MemoryAllocation;
using memory_management::MemoryBlock;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t kBase = 0x10000;
const std::string kPoolText = "MemoryPool { vsnode_id: 0, location: kDDR, hbm_pool_id: 255 }";

class BlockAllocatorTest : public ::testing::Test {
 protected:
  KivoAllocator owner_{BlockAllocatorType::kNoAllocator, {}};
  MemoryPool pool_ = Ddr(0);
};

Ranges FreeRanges(const FirstFitBlockAllocator& allocator, uint64_t segment = 0) {
  Ranges ranges;
  for (const MemoryBlock* b = allocator.free_list(segment)->head; b != nullptr; b = b->next) {
    ranges.emplace_back(b->base, b->size);
  }
  return ranges;
}

TEST_F(BlockAllocatorTest, BumpPointerGivesBackOnlyTheNewestRange) {
  {
    BumpPointerBlockAllocator bump(pool_, owner_);
    bump.initialize({Segment(kBase, 1024, 0, pool_)});
    auto a = bump.allocate(100);
    auto b = bump.allocate(200);
    EXPECT_EQ(a->address(), kBase);
    EXPECT_EQ(b->address(), kBase + 100);
    bump.release(b.get());
    bump.release(a.get());
    EXPECT_EQ(bump.available(), 1024u);
    EXPECT_EQ(bump.allocate(1)->address(), kBase);
  }
  {
    BumpPointerBlockAllocator bump(pool_, owner_);
    bump.initialize({Segment(kBase, 1024, 0, pool_)});
    auto a = bump.allocate(100);
    auto b = bump.allocate(200);
    bump.release(a.get());  // not the newest: stays used
    EXPECT_EQ(bump.available(), 724u);
    bump.release(b.get());
    EXPECT_EQ(bump.available(), 924u);
    EXPECT_EQ(bump.allocate(1)->address(), kBase + 100);
  }
}

TEST_F(BlockAllocatorTest, BumpPointerMovesOnToTheNextSegment) {
  BumpPointerBlockAllocator bump(pool_, owner_);
  bump.initialize({Segment(kBase, 1024, 0, pool_)});
  bump.initialize({Segment(2 * kBase, 4096, 0, pool_)});  // ids continue: 1
  ASSERT_NE(bump.allocate(512), nullptr);
  auto big = bump.allocate(1024);
  EXPECT_EQ(big->address(), 2 * kBase);
  EXPECT_EQ(big->allocator_segment_id(), 1u);
  EXPECT_EQ(bump.allocate(4096), nullptr);
  bump.reset();
  EXPECT_EQ(bump.available(), 0u);
  EXPECT_EQ(bump.allocate(1), nullptr);
}

TEST_F(BlockAllocatorTest, FirstFitSplitsFromTheFrontAndMergesOnRelease) {
  struct Case {
    std::vector<int> release_order;  // of eight 512-byte ranges filling the segment
    Ranges free_after;
  };
  const uint64_t k = 512;
  const std::vector<Case> cases = {
      {{0, 2, 1}, {{kBase, 3 * k}}},                          // middle closes the gap
      {{1, 0}, {{kBase, 2 * k}}},                             // grows a block forward
      {{0, 1}, {{kBase, 2 * k}}},                             // joins a block behind it
      {{3, 1}, {{kBase + k, k}, {kBase + 3 * k, k}}},         // inserted in front
      {{1, 3, 7}, {{kBase + k, k}, {kBase + 3 * k, k}, {kBase + 7 * k, k}}},  // appended
      {{7, 6, 5, 4, 3, 2, 1, 0}, {{kBase, 8 * k}}},
  };
  for (const Case& c : cases) {
    FirstFitBlockAllocator ff(pool_, owner_);
    ff.initialize({Segment(kBase, 8 * k, 0, pool_)});
    std::vector<std::shared_ptr<MemoryAllocation>> ranges;
    for (int i = 0; i < 8; ++i) ranges.push_back(ff.allocate(k));
    EXPECT_EQ(ranges[3]->address(), kBase + 3 * k);
    EXPECT_EQ(ff.free_list(0)->head, nullptr);  // the last exact fit emptied the list; the entry stays
    for (int i : c.release_order) ff.release(ranges[i].get());
    EXPECT_EQ(FreeRanges(ff), c.free_after);
  }
}

TEST_F(BlockAllocatorTest, FirstFitTakesTheFirstBlockLargeEnough) {
  FirstFitBlockAllocator ff(pool_, owner_);
  ff.initialize({Segment(kBase, 4096, 0, pool_), Segment(2 * kBase, 8192, 0, pool_)});
  auto a = ff.allocate(512);
  auto b = ff.allocate(1024);
  auto c = ff.allocate(512);
  ff.release(b.get());  // a hole of 1024 in segment 0
  EXPECT_EQ(ff.available(), 8192u);  // the largest block, not the free total
  EXPECT_EQ(ff.allocate(1024)->address(), kBase + 512);
  auto big = ff.allocate(4096);
  EXPECT_EQ(big->address(), 2 * kBase);
  EXPECT_EQ(big->allocator_segment_id(), 1u);
  EXPECT_EQ(ff.allocate(8192), nullptr);

  // A second initialize keeps what is there; reset starts from whole segments.
  ff.initialize({Segment(kBase, 4096, 0, pool_)});
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase + 2048, 2048}}));
  ff.reset();
  ff.initialize({Segment(kBase, 4096, 0, pool_)});
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase, 4096}}));
}

TEST_F(BlockAllocatorTest, ZeroByteRequestsTakeNoBlock) {
  FirstFitBlockAllocator ff(pool_, owner_);
  ff.initialize({Segment(kBase, 1024, 0, pool_)});
  auto head = ff.allocate(512);
  auto empty = ff.allocate(0);
  EXPECT_EQ(empty->address(), kBase + 512);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase + 512, 512}}));
  auto rest = ff.allocate(512);
  auto when_full = ff.allocate(0);  // nothing free: the segment's start
  EXPECT_EQ(when_full->address(), kBase);
  ff.release(empty.get());  // would be taken for an overlap if it held a block
  ff.release(when_full.get());
  ff.release(head.get());
  ff.release(rest.get());
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase, 1024}}));

  BumpPointerBlockAllocator bump(pool_, owner_);
  bump.initialize({Segment(kBase, 1024, 0, pool_)});
  auto a = bump.allocate(0);
  auto b = bump.allocate(100);
  EXPECT_EQ(a->address(), kBase);
  EXPECT_EQ(b->address(), kBase);
  bump.release(a.get());
  EXPECT_EQ(bump.available(), 924u);
}

TEST_F(BlockAllocatorTest, ReleasingWhatIsFreeEndsTheProcess) {
  const std::string file = "runtime/src/lib/memory_management/FirstFitBlockAllocator.cpp";
  const std::string overlap = "Allocated and free MemoryBlocks should never overlap, base: ";
  ExpectAssert(
      [&] {
        FirstFitBlockAllocator ff(pool_, owner_);
        ff.initialize({Segment(kBase, 4096, 0, pool_)});
        auto a = ff.allocate(512);
        ff.release(a.get());
        ff.release(a.get());
      },
      file, "curr_block->base > addr", overlap + "65536 addr: 65536 block size: 4096");
  ExpectAssert(
      [&] {
        // Starts in allocated memory but runs into the free block behind it.
        FirstFitBlockAllocator ff(pool_, owner_);
        ff.initialize({Segment(kBase, 4096, 0, pool_)});
        auto a = ff.allocate(512);
        MemoryAllocation wide(kBase, 1024, pool_, 0, owner_);
        ff.release(&wide);
      },
      file, "end <= curr_block->base", overlap + "66048 addr: 65536 block size: 3584");
  ExpectAssert(
      [&] {
        FirstFitBlockAllocator ff(pool_, owner_);
        ff.initialize({Segment(kBase, 4096, 0, pool_)});
        MemoryAllocation stray(kBase, 512, pool_, 3, owner_);
        ff.release(&stray);
      },
      file, "iter != free_blocks_.end()",
      "[FirstFitBlockAllocator " + kPoolText + "] Can't release 65536 (size: 512, segment id: 3)!");
  ExpectAssert(
      [&] {
        BumpPointerBlockAllocator bump(pool_, owner_);
        MemoryAllocation stray(kBase, 512, pool_, 0, owner_);
        bump.release(&stray);
      },
      "runtime/src/lib/memory_management/BumpPointerBlockAllocator.cpp", "segment_id < blocks_.size()",
      "[BumpPointerBlockAllocator " + kPoolText + "] Can't release 65536 (size: 512, segment id: 0)!");
}

TEST_F(BlockAllocatorTest, FirstFitDebugText) {
  FirstFitBlockAllocator ff(pool_, owner_);
  ff.initialize({Segment(4096, 2048, 0, pool_), Segment(16384, 512, 0, pool_)});
  auto a = ff.allocate(512);
  auto b = ff.allocate(512);
  ff.release(a.get());
  auto c = ff.allocate(512);  // the hole a left
  auto d = ff.allocate(1024);
  auto e = ff.allocate(512);  // segment 1, emptying its list
  const std::string head =
      "FirstFitBlockAllocator {\n"
      "    pool: MemoryPool {\n"
      "        vsnode_id: 0,\n"
      "        location: kDDR,\n"
      "        hbm_pool_id: 255,\n"
      "    },\n";
  EXPECT_EQ(ff.debug_string(),
            head +
            "    free_blocks: [0: &[], 1: &[]],\n"
            "}");
  ff.release(b.get());
  ff.release(e.get());
  EXPECT_EQ(ff.debug_string(),
            head +
            "    free_blocks: [0: &[&MemoryBlock { base: 4608, size: 512 }], 1: &[&MemoryBlock { base: 16384, size: "
            "512 }]],\n"
            "}");
  EXPECT_TRUE(ff.get_all_allocations().empty());
}

TEST_F(BlockAllocatorTest, TrackedAllocationsWhileDebugging) {
  memory_management::kEnableMemoryAllocationDebug = true;
  FirstFitBlockAllocator ff(pool_, owner_);
  ff.initialize({Segment(4096, 2048, 0, pool_)});
  auto a = ff.allocate(512);
  auto b = ff.allocate(512);
  auto c = ff.allocate(512);
  ff.release(b.get());
  b.reset();
  const auto live = ff.get_all_allocations();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], a);
  EXPECT_EQ(live[1], c);
  const std::string text = ff.debug_string();
  EXPECT_NE(text.find("    all_allocations: [\n        MemoryAllocation { address: 4096, size: 512, pool: " +
                      kPoolText + ", parent: nullptr, allocator: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("        MemoryAllocation { address: 5120, size: 512,"), std::string::npos) << text;
  memory_management::kEnableMemoryAllocationDebug = false;
  EXPECT_EQ(ff.debug_string().find("all_allocations"), std::string::npos);
  ff.release(a.get());
  ff.release(c.get());
}

// Every address, free range and largest free size equal to a plain model's,
// one model per segment tried in segment order, from a few live ranges to
// thousands (deep trees) and over several segments.
TEST_F(BlockAllocatorTest, FirstFitMatchesAnOrderedMapUnderChurn) {
  using Model = qv::testing::memory_models::OrderedMapFirstFit;
  struct Case {
    size_t segments;
    uint64_t segment_size;
    size_t max_live;
    uint64_t max_blocks;  // of 512 bytes per request
    int steps;
  };
  for (const Case c : {Case{1, 1 << 22, 200, 16, 20000}, Case{1, 1 << 30, 4000, 64, 40000},
                       Case{3, 1 << 20, 600, 32, 30000}}) {
    SCOPED_TRACE(testing::Message() << c.segments << " segments, up to " << c.max_live << " live");
    FirstFitBlockAllocator ff(pool_, owner_);
    std::vector<Segment> segments;
    std::vector<Model> models;
    for (size_t k = 0; k < c.segments; ++k) {
      const uint64_t base = kBase + k * 2 * c.segment_size;  // with a gap, so segments never touch
      segments.emplace_back(base, c.segment_size, 0, pool_);
      models.emplace_back(base, c.segment_size);
    }
    ff.initialize(segments);
    std::mt19937_64 random(7);
    std::vector<std::shared_ptr<MemoryAllocation>> live;
    for (int step = 0; step < c.steps; ++step) {
      if (live.size() < c.max_live && random() % 3 != 0) {
        const uint64_t request = 512 * (1 + random() % c.max_blocks);
        auto allocation = ff.allocate(request);
        uint64_t expected = UINT64_MAX;
        size_t segment = 0;
        for (; segment < models.size() && expected == UINT64_MAX; ++segment) expected = models[segment].allocate(request);
        ASSERT_EQ(allocation == nullptr, expected == UINT64_MAX) << step;
        if (allocation == nullptr) continue;
        ASSERT_EQ(allocation->address(), expected) << step;
        ASSERT_EQ(allocation->allocator_segment_id(), segment - 1) << step;
        live.push_back(std::move(allocation));
      } else if (!live.empty()) {
        const size_t victim = random() % live.size();
        ff.release(live[victim].get());
        models[live[victim]->allocator_segment_id()].release(live[victim]->address(), live[victim]->size());
        live[victim] = std::move(live.back());
        live.pop_back();
      }
      if (step % 1000 == 0) {
        uint64_t largest = 0;
        for (size_t k = 0; k < models.size(); ++k) {
          ASSERT_EQ(FreeRanges(ff, k), models[k].ranges()) << step;
          for (const auto& [base, size] : models[k].ranges()) largest = std::max(largest, size);
        }
        ASSERT_EQ(ff.available(), largest) << step;
      }
    }
    for (auto& allocation : live) ff.release(allocation.get());
    for (size_t k = 0; k < segments.size(); ++k) {
      EXPECT_EQ(FreeRanges(ff, k), (Ranges{{segments[k].base, c.segment_size}}));
    }
    EXPECT_EQ(ff.available(), c.segment_size);
  }
}

// The tree behind first fit keeps, per node, the largest free size below each
// child, patched on every split, merge and rotation. A stale value shows as a
// wrong largest size or as a request of exactly that size failing or landing
// elsewhere: both are checked after every step, with sizes spread widely so
// that the largest block keeps changing.
TEST_F(BlockAllocatorTest, FirstFitLargestFreeSizeExactAfterEveryStep) {
  using Model = qv::testing::memory_models::OrderedMapFirstFit;
  constexpr uint64_t kSegmentSize = uint64_t{1} << 26;
  FirstFitBlockAllocator ff(pool_, owner_);
  ff.initialize({Segment(kBase, kSegmentSize, 0, pool_)});
  Model model(kBase, kSegmentSize);
  std::mt19937_64 random(11);
  std::vector<std::shared_ptr<MemoryAllocation>> live;
  auto take = [&](uint64_t request) {
    auto allocation = ff.allocate(request);
    const uint64_t expected = model.allocate(request);
    ASSERT_EQ(allocation == nullptr, expected == UINT64_MAX) << request;
    if (allocation == nullptr) return;
    ASSERT_EQ(allocation->address(), expected) << request;
    live.push_back(std::move(allocation));
  };
  for (int step = 0; step < 12000; ++step) {
    if (live.size() < 2000 && random() % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(take(512 * (1 + random() % (random() % 4 == 0 ? 256 : 8))));
    } else if (!live.empty()) {
      const size_t victim = random() % live.size();
      ff.release(live[victim].get());
      model.release(live[victim]->address(), live[victim]->size());
      live[victim] = std::move(live.back());
      live.pop_back();
    }
    uint64_t largest = 0;
    for (const auto& [base, size] : model.ranges()) largest = std::max(largest, size);
    ASSERT_EQ(ff.available(), largest) << step;
    if (step % 7 == 0 && largest != 0) {
      EXPECT_EQ(ff.allocate(largest + 1), nullptr) << step;
      ASSERT_NO_FATAL_FAILURE(take(largest));
    }
  }
  for (auto& allocation : live) ff.release(allocation.get());
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase, kSegmentSize}}));
}

}  // namespace
}  // namespace kivo::runtime::memory_test
