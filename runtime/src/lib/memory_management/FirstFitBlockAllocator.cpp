/*
 * Hands out the lowest free block that fits, from the first segment in map order that has one.
 * Each segment has its own tree of free blocks sorted by address. allocate cuts from the front of
 * a block, and release merges the range with the free blocks it touches, so free blocks in a tree
 * neither overlap nor touch. The segment id carried by an allocation picks the tree on release,
 * and initialize must have created that tree beforehand.
 */
#include "runtime/src/lib/memory_management/FirstFitBlockAllocator"

#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/allocation/MemoryAllocation"

namespace kivo::runtime::memory_management {

void FirstFitBlockAllocator::initialize(const std::vector<dbn_api::Segment>& segments) {
  KIVO_DEBUG("[FirstFitBlockAllocator {}] #segments {}", pool_.to_string(), segments.size());
  for (uint64_t id = 0; id < segments.size(); ++id) {
    const dbn_api::Segment& segment = segments[id];
    // Segments are keyed by their position in the list. A known id keeps its free list, so a
    // repeated call does not make memory in use free again.
    if (!free_blocks_.contains(id)) {
      SegmentFreeList& free = free_blocks_[id];
      // Kept apart from the tree so that an empty range has an address even when the segment is
      // full.
      free.segment_base = segment.base;
      free.tree.insert({segment.base, segment.size});
    }
    KIVO_DEBUG("[FirstFitBlockAllocator {}] adding segment: base {} size {} segment id {}", pool_.to_string(),
               segment.base, segment.size, id);
  }
}

std::shared_ptr<MemoryAllocation> FirstFitBlockAllocator::hand_out(uint64_t address, uint64_t size,
                                                                   uint64_t segment_id) {
  auto allocation = std::make_shared<MemoryAllocation>(address, size, pool_, segment_id, *allocator_);
  // Tracked through weak pointers, so the record does not keep an allocation alive.
  if (kEnableMemoryAllocationDebug) all_allocations_.push_back(allocation);
  return allocation;
}

std::shared_ptr<MemoryAllocation> FirstFitBlockAllocator::allocate(uint64_t size) {
  if (size == 0) {
    // An empty range needs no block. It sits where the original first-fit
    // walk would have put it, at the first free address, but leaves the free
    // list alone, so its release has nothing to give back.
    for (auto& [id, free] : free_blocks_) {
      const FreeBlockTree::Handle lowest = free.tree.first();
      if (lowest != FreeBlockTree::kNone) {
        const uint64_t address = free.tree.range(lowest).base;
        KIVO_TRACE("[FirstFitBlockAllocator {}] allocated {} bytes at vaddr {} on segment id {}",
                   pool_.to_string(), size, address, id);
        return hand_out(address, 0, id);
      }
    }
    // Every segment is full, yet an empty range still succeeds at the first segment's base. It
    // fails only when there are no segments.
    if (!free_blocks_.empty()) {
      auto& [id, free] = *free_blocks_.begin();
      KIVO_TRACE("[FirstFitBlockAllocator {}] allocated {} bytes at vaddr {} on segment id {}", pool_.to_string(),
                 size, free.segment_base, id);
      return hand_out(free.segment_base, 0, id);
    }
  } else {
    for (auto& [id, free] : free_blocks_) {
      const FreeBlockTree::Handle node = free.tree.first_fit(size);
      if (node == FreeBlockTree::kNone) continue;
      // Both values are copied out before the tree changes, because erase and set alter the range
      // behind the node.
      const uint64_t address = free.tree.range(node).base;
      const uint64_t block_size = free.tree.range(node).size;
      if (block_size == size) {
        free.tree.erase(node);
        KIVO_TRACE("[FirstFitBlockAllocator {}] allocated {} bytes at vaddr {} on segment id {} and removed block",
                   pool_.to_string(), size, address, id);
      } else {
        // Cutting 30 from {1000, 100} leaves {1030, 70}. The base moves only within the block's
        // old range, so address order holds and set is enough.
        free.tree.set(node, {address + size, block_size - size});
        KIVO_TRACE("[FirstFitBlockAllocator {}] allocated {} bytes at vaddr {} on segment id {}", pool_.to_string(),
                   size, address, id);
      }
      return hand_out(address, size, id);
    }
  }
  KIVO_DEBUG("[FirstFitBlockAllocator {}] Allocation of {} bytes failed!", pool_.to_string(), size);
  KIVO_DEBUG("Current status:\n{}", debug_string());
  return nullptr;
}

// The largest single free block, not the total: free blocks of 40 and 60 give 60, since an
// allocation needs one unbroken range.
uint64_t FirstFitBlockAllocator::available() {
  uint64_t largest = 0;
  for (const auto& [id, free] : free_blocks_) largest = std::max(largest, free.tree.largest());
  return largest;
}

void FirstFitBlockAllocator::release(MemoryAllocation* allocation) {
  const uint64_t addr = allocation->address();
  const uint64_t size = allocation->size();
  const uint64_t id = allocation->allocator_segment_id();
  auto iter = free_blocks_.find(id);
  KIVO_ASSERT(iter != free_blocks_.end(), "[FirstFitBlockAllocator {}] Can't release {} (size: {}, segment id: {})!",
              pool_.to_string(), addr, size, id);
  KIVO_TRACE("[FirstFitBlockAllocator {}] release {} (size: {}, segment id: {})", pool_.to_string(), addr, size, id);
  if (size == 0) return;  // an empty range never took a block

  give_back(iter->second.tree, addr, size);
}

// Returns a range to the tree and joins it with its free neighbours. The search finds the lowest
// block that ends at or after addr, so that block either touches the range from below or must lie
// above it. With {0, 100} and {150, 50} free, giving back {100, 50} finds the first block, sees
// that the second starts at 150, and leaves one block {0, 200}.
void FirstFitBlockAllocator::give_back(FreeBlockTree& tree, uint64_t addr, uint64_t size) {
  const uint64_t end = addr + size;
  const FreeBlockTree::Handle found = tree.first_ending_at_or_after(addr);
  // All free blocks end before addr with a gap, so there is nothing to merge.
  if (found == FreeBlockTree::kNone) {
    tree.insert({addr, size});
    return;
  }

  // Read before the tree changes: an insert may move the nodes.
  const FreeBlockTree::Range* curr_block = &tree.range(found);
  const uint64_t curr_base = curr_block->base;
  const uint64_t curr_size = curr_block->size;
  if (curr_base + curr_size == addr) {
    const FreeBlockTree::Handle next_node = tree.successor(found);
    if (next_node == FreeBlockTree::kNone) {
      tree.set(found, {curr_base, curr_size + size});
      return;
    }
    const FreeBlockTree::Range next = tree.range(next_node);
    // A range that runs into the next free block was freed twice (or was
    // never allocated); merging it would corrupt the free ranges.
    KIVO_ASSERT(next.base >= end, "Allocated and free MemoryBlocks should never overlap, base: {} addr: {} block size: {}",
                next.base, addr, next.size);
    if (next.base == end) {
      // The erased block comes after found, so found's handle still names the same block.
      tree.erase(next_node);
      tree.set(found, {curr_base, curr_size + size + next.size});
    } else {
      tree.set(found, {curr_base, curr_size + size});
    }
    return;
  }

  // The found block ends past addr, so it must also start past addr; otherwise part of the range
  // is already free.
  KIVO_ASSERT(curr_block->base > addr, "Allocated and free MemoryBlocks should never overlap, base: {} addr: {} block size: {}",
              curr_base, addr, curr_size);
  // Same reasoning as above for a range that runs into the block after it.
  KIVO_ASSERT(end <= curr_block->base, "Allocated and free MemoryBlocks should never overlap, base: {} addr: {} block size: {}",
              curr_base, addr, curr_size);
  if (end == curr_base) {
    // Extends the upper block downwards: {150, 50} with {100, 50} given back becomes {100, 100}.
    // The block below, if there is one, ends before addr, or the search would have found it
    // instead.
    tree.set(found, {addr, curr_size + size});
  } else {
    tree.insert({addr, size});
  }
}

// Forgets the segments too, so the next initialize makes each one wholly free again. A release
// before that finds no segment and fails its assert.
void FirstFitBlockAllocator::reset() { free_blocks_.clear(); }

// Returns the tracked allocations that are still alive and drops expired entries on the way. The
// returned pointers share ownership, so they keep those allocations alive while held.
std::vector<std::shared_ptr<MemoryAllocation>> FirstFitBlockAllocator::get_all_allocations() const {
  std::vector<std::shared_ptr<MemoryAllocation>> live;
  live.reserve(all_allocations_.size());
  std::erase_if(all_allocations_, [&](const std::weak_ptr<MemoryAllocation>& weak) {
    // Locking once both tests and holds the allocation, so it cannot expire before it is stored.
    std::shared_ptr<MemoryAllocation> allocation = weak.lock();
    if (allocation == nullptr) return true;
    live.push_back(std::move(allocation));
    return false;
  });
  return live;
}

// Builds a fresh copy of one segment's free blocks and keeps it in this object. The next call for
// a known segment replaces it, so the returned pointer lasts only until then. An unknown segment
// gives nullptr, while a full one gives an empty list.
const MemoryBlockList* FirstFitBlockAllocator::free_list(uint64_t segment_id) const {
  auto iter = free_blocks_.find(segment_id);
  if (iter == free_blocks_.end()) return nullptr;
  const FreeBlockTree& tree = iter->second.tree;
  free_list_copy_ = std::make_unique<MemoryBlockList>();
  for (FreeBlockTree::Handle n = tree.first(); n != FreeBlockTree::kNone; n = tree.successor(n)) {
    free_list_copy_->append(new MemoryBlock(tree.range(n).base, tree.range(n).size));
  }
  return free_list_copy_.get();
}

namespace {

// `free_blocks` maps segment ids to records holding a `tree`.
template <typename FreeBlocks>
void print_free_blocks(qv::Formatter<>& f, const FreeBlocks& free_blocks) {
  // Two segments might print as [0: &[&MemoryBlock { base: 0, size: 64 }], 1: &[]], where the
  // second is full.
  std::string text = "[";
  bool first_list = true;
  for (const auto& [id, free] : free_blocks) {
    if (!first_list) text += ", ";
    first_list = false;
    text += qv::format("{}: &[", id);
    const FreeBlockTree& tree = free.tree;
    for (FreeBlockTree::Handle n = tree.first(); n != FreeBlockTree::kNone; n = tree.successor(n)) {
      if (n != tree.first()) text += ", ";
      text += qv::format("&MemoryBlock {{ base: {}, size: {} }}", tree.range(n).base, tree.range(n).size);
    }
    text += "]";
  }
  text += "]";
  f.write_plain(text);
}

}  // namespace

std::string FirstFitBlockAllocator::debug_string() const {
  // Holding these keeps the allocations alive while they print. Should one
  // lose its other owners meanwhile, it is released when `tracked` goes, on
  // this thread, which KivoAllocator lets through without taking the pool's
  // lock a second time.
  std::vector<std::shared_ptr<MemoryAllocation>> tracked;
  if (kEnableMemoryAllocationDebug) tracked = get_all_allocations();

  qv::Formatter<> f;
  {
    qv::Formatter<>::Block block(f, qv::FormatBlockConfig::record("FirstFitBlockAllocator"));
    block.field("pool", pool_);
    block.field("free_blocks", [&](auto& ff) { print_free_blocks(ff.plain(), free_blocks_); });
    if (kEnableMemoryAllocationDebug) {
      block.field("all_allocations", qv::format_container(tracked, [](auto& ff, const auto& allocation) {
                    print_allocation(ff.plain(), *allocation);
                  }));
    }
  }
  std::string text = f.to_string();
  // Releases set off here come after the text is complete, so they cannot change the free list
  // while it prints.
  tracked.clear();
  return text;
}

}  // namespace kivo::runtime::memory_management
