// The bump-pointer and first-fit block allocators, driven directly. Their
// allocations belong to a KivoAllocator without pools, whose release does
// nothing, so each test gives ranges back by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/memory_management/BumpPointerBlockAllocator"
#include "runtime/src/lib/memory_management/FirstFitBlockAllocator"
#include "runtime/src/lib/memory_management/FreeBlockTree"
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

// 65536 in decimal, which is how it appears in the assertion texts further down.
constexpr uint64_t kBase = 0x10000;
const std::string kPoolText = "MemoryPool { vsnode_id: 0, location: kDDR, hbm_pool_id: 255 }";

// owner_ is a fixture member and so outlives the allocations made in a test body, which refer to
// it as their allocator.
class BlockAllocatorTest : public ::testing::Test {
 protected:
  KivoAllocator owner_{BlockAllocatorType::kNoAllocator, {}};
  MemoryPool pool_ = Ddr(0);
};

// Copies one segment's free list, in list order, into base and size pairs that can be compared as
// a whole. The segment must have an entry, since the list pointer is dereferenced unchecked; a
// segment with nothing free has a null head and gives an empty vector.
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
    // Newest first: each release moves the bump pointer back, from 300 to 100 to 0, until the
    // whole segment is available again.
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
    // Only b's 200 bytes return, 724 + 200 = 924. The 100 bytes of a in front stay lost, so the
    // next range starts at kBase + 100.
    bump.release(b.get());
    EXPECT_EQ(bump.available(), 924u);
    EXPECT_EQ(bump.allocate(1)->address(), kBase + 100);
  }
}

TEST_F(BlockAllocatorTest, BumpPointerMovesOnToTheNextSegment) {
  BumpPointerBlockAllocator bump(pool_, owner_);
  bump.initialize({Segment(kBase, 1024, 0, pool_)});
  bump.initialize({Segment(2 * kBase, 4096, 0, pool_)});  // ids continue: 1
  // The returned handle is dropped at once, yet the 512 bytes stay used, because owner_ gives
  // nothing back.
  ASSERT_NE(bump.allocate(512), nullptr);
  // Segment 0 has only 512 bytes left, so the request is served from the start of segment 1.
  auto big = bump.allocate(1024);
  EXPECT_EQ(big->address(), 2 * kBase);
  EXPECT_EQ(big->allocator_segment_id(), 1u);
  // Segment 1 holds 4096 - 1024 = 3072 free bytes. A request that fits nowhere gives a null
  // pointer, not an assertion.
  EXPECT_EQ(bump.allocate(4096), nullptr);
  // Drops the segments themselves, not just the ranges taken from them, so even one byte can't be
  // served until the next initialize.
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
  // Each case reaches a different way of putting a range back. In the first, releasing 0 and 2
  // leaves two free blocks of 512 with range 1 between them; releasing 1 then has to join both
  // neighbours into one block of 1536.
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
    // Eight equal requests use up the segment exactly, so every free block seen later comes from a
    // release. The handles stay in the vector because release reads address and size from them.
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
  // Free are 1024 and 2048 bytes in segment 0 and 8192 in segment 1, 11264 in total, but no single
  // request above 8192 could be served.
  EXPECT_EQ(ff.available(), 8192u);  // the largest block, not the free total
  // The hole at kBase + 512 fits exactly and comes before the larger tail at kBase + 2048, so it
  // is taken first.
  EXPECT_EQ(ff.allocate(1024)->address(), kBase + 512);
  // Segment 0 is down to one free block of 2048, so the search goes on to segment 1. That leaves
  // 4096 there, too little for the request of 8192 below.
  auto big = ff.allocate(4096);
  EXPECT_EQ(big->address(), 2 * kBase);
  EXPECT_EQ(big->allocator_segment_id(), 1u);
  EXPECT_EQ(ff.allocate(8192), nullptr);

  // A second initialize keeps what is there; reset starts from whole segments.
  ff.initialize({Segment(kBase, 4096, 0, pool_)});
  // Had the second initialize replaced segment 0, this would show all 4096 bytes free although a,
  // c and the refilled hole are still in use.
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
  // An empty range takes the address of the first free block without removing or shrinking it.
  EXPECT_EQ(empty->address(), kBase + 512);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase + 512, 512}}));
  auto rest = ff.allocate(512);
  auto when_full = ff.allocate(0);  // nothing free: the segment's start
  EXPECT_EQ(when_full->address(), kBase);
  ff.release(empty.get());  // would be taken for an overlap if it held a block
  ff.release(when_full.get());
  // With the empty ranges ignored, the two real ones merge back into the whole segment.
  ff.release(head.get());
  ff.release(rest.get());
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase, 1024}}));

  BumpPointerBlockAllocator bump(pool_, owner_);
  bump.initialize({Segment(kBase, 1024, 0, pool_)});
  auto a = bump.allocate(0);
  // The empty range did not move the bump pointer, so both start at kBase.
  auto b = bump.allocate(100);
  EXPECT_EQ(a->address(), kBase);
  EXPECT_EQ(b->address(), kBase);
  // Releasing an empty range changes nothing, even with a newer range behind it: 1024 - 100 stays
  // 924.
  bump.release(a.get());
  EXPECT_EQ(bump.available(), 924u);
}

TEST_F(BlockAllocatorTest, ReleasingWhatIsFreeEndsTheProcess) {
  const std::string file = "runtime/src/lib/memory_management/FirstFitBlockAllocator.cpp";
  const std::string overlap = "Allocated and free MemoryBlocks should never overlap, base: ";
  // The first release restores the single block of 4096 at 65536. The second finds that block
  // starting at the very address being released, so its base is not above addr.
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
        // Built by hand to claim more than was handed out: it ends at 65536 + 1024 = 66560, while
        // the free block starts at 66048, right behind the 512 bytes of a.
        MemoryAllocation wide(kBase, 1024, pool_, 0, owner_);
        ff.release(&wide);
      },
      file, "end <= curr_block->base", overlap + "66048 addr: 65536 block size: 3584");
  ExpectAssert(
      [&] {
        FirstFitBlockAllocator ff(pool_, owner_);
        ff.initialize({Segment(kBase, 4096, 0, pool_)});
        // Names segment 3, but the allocator has only segment 0, so there is no free list to look
        // it up in.
        MemoryAllocation stray(kBase, 512, pool_, 3, owner_);
        ff.release(&stray);
      },
      file, "iter != free_blocks_.end()",
      "[FirstFitBlockAllocator " + kPoolText + "] Can't release 65536 (size: 512, segment id: 3)!");
  ExpectAssert(
      [&] {
        // Never initialized, so it has no segments and even id 0 is out of range.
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
  // Segment 0 is now full: c at 4096, b at 4608 and d at 5120 add up to its 2048 bytes. The next
  // request therefore goes to segment 1.
  auto d = ff.allocate(1024);
  auto e = ff.allocate(512);  // segment 1, emptying its list
  const std::string head =
      "FirstFitBlockAllocator {\n"
      "    pool: MemoryPool {\n"
      "        vsnode_id: 0,\n"
      "        location: kDDR,\n"
      "        hbm_pool_id: 255,\n"
      "    },\n";
  // Segments with nothing free are still listed, each with an empty list, because entries outlive
  // their last block.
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
  // c and d are still live, but allocations are tracked only while the debug flag is on.
  EXPECT_TRUE(ff.get_all_allocations().empty());
}

TEST_F(BlockAllocatorTest, TrackedAllocationsWhileDebugging) {
  // A global flag, so it has to be on before the allocations under test are made and off again at
  // the end; other tests, such as the debug text above, expect it off.
  memory_management::kEnableMemoryAllocationDebug = true;
  FirstFitBlockAllocator ff(pool_, owner_);
  ff.initialize({Segment(4096, 2048, 0, pool_)});
  auto a = ff.allocate(512);
  auto b = ff.allocate(512);
  auto c = ff.allocate(512);
  // Leaves a and c, which must be listed in the order they were allocated.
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
  // c sits at 4096 + 2 * 512 = 5120.
  EXPECT_NE(text.find("        MemoryAllocation { address: 5120, size: 512,"), std::string::npos) << text;
  memory_management::kEnableMemoryAllocationDebug = false;
  EXPECT_EQ(ff.debug_string().find("all_allocations"), std::string::npos);
  // Ranges taken while tracking was on must also be releasable after it is turned off.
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
  // The first case stays small, the second allows thousands of live ranges in 1 GiB, and the third
  // can ask for more than its three segments of 1 MiB hold, so requests also spill into later
  // segments or fail.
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
    // A fixed seed repeats the same sequence, so a failing step number can be reproduced.
    std::mt19937_64 random(7);
    std::vector<std::shared_ptr<MemoryAllocation>> live;
    for (int step = 0; step < c.steps; ++step) {
      // Two steps in three allocate until max_live is reached; the rest release.
      if (live.size() < c.max_live && random() % 3 != 0) {
        const uint64_t request = 512 * (1 + random() % c.max_blocks);
        auto allocation = ff.allocate(request);
        // UINT64_MAX is the model's answer for no fit, and here it also means not served yet.
        uint64_t expected = UINT64_MAX;
        size_t segment = 0;
        // The increment still runs after the model that served the request, so segment ends one
        // past it: served by the first model, it is 1. Hence the segment - 1 below.
        for (; segment < models.size() && expected == UINT64_MAX; ++segment) expected = models[segment].allocate(request);
        ASSERT_EQ(allocation == nullptr, expected == UINT64_MAX) << step;
        if (allocation == nullptr) continue;
        ASSERT_EQ(allocation->address(), expected) << step;
        ASSERT_EQ(allocation->allocator_segment_id(), segment - 1) << step;
        live.push_back(std::move(allocation));
      } else if (!live.empty()) {
        const size_t victim = random() % live.size();
        // The range has to be given back while its handle is still alive; dropping the handle
        // alone would free nothing. The last entry then fills the gap, as the order of live
        // doesn't matter.
        ff.release(live[victim].get());
        models[live[victim]->allocator_segment_id()].release(live[victim]->address(), live[victim]->size());
        live[victim] = std::move(live.back());
        live.pop_back();
      }
      // Comparing whole lists costs time for every free block, so it is done only now and then;
      // addresses are checked on each allocation.
      if (step % 1000 == 0) {
        uint64_t largest = 0;
        for (size_t k = 0; k < models.size(); ++k) {
          ASSERT_EQ(FreeRanges(ff, k), models[k].ranges()) << step;
          for (const auto& [base, size] : models[k].ranges()) largest = std::max(largest, size);
        }
        ASSERT_EQ(ff.available(), largest) << step;
      }
    }
    // Whatever the order of releases, each segment must end up as one block again. A missed merge
    // would leave several.
    for (auto& allocation : live) ff.release(allocation.get());
    for (size_t k = 0; k < segments.size(); ++k) {
      EXPECT_EQ(FreeRanges(ff, k), (Ranges{{segments[k].base, c.segment_size}}));
    }
    EXPECT_EQ(ff.available(), c.segment_size);
  }
}

// The tree behind first fit keeps, per node, the largest free size below each
// child, patched on every split, merge and change of the tree's shape. A stale value shows as a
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
  // Asks the allocator and the model for the same size and compares the answers. An ASSERT leaves
  // only this lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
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
      // Mostly up to 8 units of 512 bytes, but about one request in four draws from up to 256, or
      // 128 KiB.
      ASSERT_NO_FATAL_FAILURE(take(512 * (1 + random() % (random() % 4 == 0 ? 256 : 8))));
    } else if (!live.empty()) {
      const size_t victim = random() % live.size();
      ff.release(live[victim].get());
      model.release(live[victim]->address(), live[victim]->size());
      live[victim] = std::move(live.back());
      live.pop_back();
    }
    // Recomputed from the model's full list each time, so it can't share a stale value with the
    // tree.
    uint64_t largest = 0;
    for (const auto& [base, size] : model.ranges()) largest = std::max(largest, size);
    ASSERT_EQ(ff.available(), largest) << step;
    // One byte more than the largest block must fail, and exactly that size must succeed at the
    // model's address. Taking it uses up the whole block, so the tree has to come up with a new
    // largest. With nothing free the step is skipped, since take(0) would be an empty request.
    if (step % 7 == 0 && largest != 0) {
      EXPECT_EQ(ff.allocate(largest + 1), nullptr) << step;
      ASSERT_NO_FATAL_FAILURE(take(largest));
    }
  }
  for (auto& allocation : live) ff.release(allocation.get());
  EXPECT_EQ(FreeRanges(ff), (Ranges{{kBase, kSegmentSize}}));
}


// The tree behind first fit, driven directly against an ordered map through
// growth to thousands of blocks (leaves and inner nodes split, the tree grows
// several levels), shrinking to nothing (emptied nodes go, the root hands
// over to its only child) and growing again on reused nodes. Every block sits
// in a cell of its own, so blocks never overlap whatever is inserted, resized
// or erased; every answer is compared, the whole order every few hundred
// steps.
TEST(FreeBlockTreeTest, MatchesAnOrderedMapThroughGrowthAndShrinking) {
  using memory_management::FreeBlockTree;
  constexpr uint64_t kCell = 1024;
  constexpr uint64_t kCells = 1 << 16;
  FreeBlockTree tree;
  std::map<uint64_t, uint64_t> model;  // base -> size
  // Sizes of all blocks, duplicates included, so the last element is the expected largest.
  std::multiset<uint64_t> sizes;
  std::vector<uint64_t> cells;  // those holding a block
  std::vector<bool> used(kCells);
  std::mt19937_64 random(5);
  // Looks a block up by its base. The block in any earlier cell ends before this base, so the
  // first one ending at or after it is the block itself. It uses EXPECT because ASSERT can't be
  // used in a lambda that returns a value.
  auto find = [&](uint64_t base) {
    const FreeBlockTree::Handle found = tree.first_ending_at_or_after(base);
    EXPECT_NE(found, FreeBlockTree::kNone);
    EXPECT_EQ(tree.range(found).base, base);
    return found;
  };
  auto forget = [&](uint64_t base) {
    // Erasing through an iterator removes one copy; erasing by value would drop every block of
    // that size. The size is read from the model, so this comes before the model's entry goes.
    sizes.erase(sizes.find(model[base]));
    model.erase(base);
  };
  // Walks the tree by successor and expects exactly the model's blocks in address order.
  auto check_all = [&](int step) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (FreeBlockTree::Handle h = tree.first(); h != FreeBlockTree::kNone; h = tree.successor(h)) {
      ranges.emplace_back(tree.range(h).base, tree.range(h).size);
    }
    ASSERT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>(model.begin(), model.end()))) << step;
  };
  struct Phase {
    size_t target;  // grows towards, or shrinks towards, this many blocks
    int steps;
  };
  int step = 0;
  for (const Phase phase : {Phase{3000, 12000}, Phase{0, 9000}, Phase{400, 3000}}) {
    for (int i = 0; i < phase.steps; ++i, ++step) {
      // Below the target three steps in four grow, otherwise one in four, so the count drifts
      // towards the target while both kinds of step stay mixed. With target 0 it can only be the
      // latter.
      const bool grow = cells.size() < phase.target ? random() % 4 != 0 : random() % 4 == 0;
      const uint64_t what = random() % 8;
      // An empty tree has nothing to resize or erase, so it always gets an insert.
      if (cells.empty() || (grow && what < 6)) {
        const uint64_t cell = random() % kCells;
        const uint64_t base = cell * kCell + random() % 8;
        if (used[cell]) continue;
        // The offset is at most 7 and the size at most 1016, so a block ends by byte 1023 of its
        // cell and can't touch the next one.
        const uint64_t size = 1 + random() % (kCell - 8);
        const FreeBlockTree::Handle h = tree.insert({base, size});
        ASSERT_EQ(tree.range(h).base, base) << step;
        cells.push_back(cell);
        used[cell] = true;
        model[base] = size;
        sizes.insert(size);
      } else {
        const size_t pick = random() % cells.size();
        // A cell holds at most one block, so the first base at or after the cell's start is the
        // one wanted.
        const uint64_t base = model.lower_bound(cells[pick] * kCell)->first;
        const FreeBlockTree::Handle h = find(base);
        if (what == 6 || grow) {
          // New base and size inside the cell: the block keeps its place.
          const uint64_t new_base = cells[pick] * kCell + random() % 8;
          const uint64_t new_size = 1 + random() % (kCell - 8);
          tree.set(h, {new_base, new_size});
          // Has to come before the new entry is written: new_base may equal base, and forgetting
          // afterwards would delete the new entry.
          forget(base);
          model[new_base] = new_size;
          sizes.insert(new_size);
        } else if (what == 7 && std::next(model.find(base)) != model.end()) {
          // Erasing the next block keeps this one where it was.
          const FreeBlockTree::Handle next = tree.successor(h);
          ASSERT_NE(next, FreeBlockTree::kNone) << step;
          const uint64_t next_base = tree.range(next).base;
          tree.erase(next);
          ASSERT_EQ(tree.range(h).base, base) << step;
          forget(next_base);
          // The erased block isn't the one picked, so its place in cells is searched for;
          // next_base / kCell gives its cell, as the offset is below kCell.
          const size_t gone = std::find(cells.begin(), cells.end(), next_base / kCell) - cells.begin();
          used[cells[gone]] = false;
          cells[gone] = cells.back();
          cells.pop_back();
        } else {
          // Reached by most shrinking steps, and also when the picked block is the last one and
          // has no successor to erase.
          tree.erase(h);
          forget(base);
          used[cells[pick]] = false;
          cells[pick] = cells.back();
          cells.pop_back();
        }
      }
      ASSERT_EQ(tree.largest(), sizes.empty() ? 0 : *sizes.rbegin()) << step;
      if (step % 7 == 0) {
        // Sizes run to 1024 but blocks only to 1016, so some requests can fit nowhere and must
        // give kNone.
        const uint64_t size = 1 + random() % kCell;
        auto fit = std::find_if(model.begin(), model.end(), [&](const auto& block) { return block.second >= size; });
        const FreeBlockTree::Handle h = tree.first_fit(size);
        ASSERT_EQ(h == FreeBlockTree::kNone, fit == model.end()) << step;
        if (h != FreeBlockTree::kNone) {
          ASSERT_EQ(tree.range(h).base, fit->first) << step;
        }
        const uint64_t address = random() % (kCells * kCell);
        auto after = model.lower_bound(address);
        // lower_bound finds the first base at or after the address, but the block before it may
        // reach that far. Ending exactly there counts: a block of 100 bytes at 1024 is found for
        // 1124, not for 1125. One step back is enough, as blocks don't overlap and earlier ones
        // end earlier.
        if (after != model.begin() && std::prev(after)->first + std::prev(after)->second >= address) --after;
        const FreeBlockTree::Handle at = tree.first_ending_at_or_after(address);
        ASSERT_EQ(at == FreeBlockTree::kNone, after == model.end()) << step;
        if (at != FreeBlockTree::kNone) {
          ASSERT_EQ(tree.range(at).base, after->first) << step;
        }
      }
      if (step % 500 == 0) {
        ASSERT_NO_FATAL_FAILURE(check_all(step));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_all(step));
    if (phase.target == 0) {
      // The shrinking phase still inserts now and then and may leave blocks over, so the rest is
      // erased here. The model is left alone until afterwards because it supplies the bases.
      for (const uint64_t cell : cells) tree.erase(find(model.lower_bound(cell * kCell)->first));
      // Runs before cells is cleared, as it needs the list to know which flags to reset. The last
      // phase then grows the same tree again from empty.
      for (const uint64_t cell : cells) used[cell] = false;
      cells.clear();
      model.clear();
      sizes.clear();
      EXPECT_EQ(tree.first(), FreeBlockTree::kNone);
      EXPECT_EQ(tree.largest(), 0u);
      EXPECT_EQ(tree.first_fit(1), FreeBlockTree::kNone);
    }
  }
}

}  // namespace
}  // namespace kivo::runtime::memory_test
