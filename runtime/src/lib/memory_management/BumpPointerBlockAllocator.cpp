/*
 * Hands out memory by advancing a pointer through each segment. A block's base is the next free
 * address and its size is what remains, so allocate cuts from the front of the first block with
 * room. The segment id stored in an allocation is its index in blocks_, which leads release back
 * to the right block.
 */
#include "runtime/src/lib/memory_management/BumpPointerBlockAllocator"

#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/allocation/MemoryAllocation"

namespace kivo::runtime::memory_management {

void BumpPointerBlockAllocator::initialize(const std::vector<dbn_api::Segment>& segments) {
  // Adds to the blocks already present, so ids continue from them unless reset ran first.
  blocks_.reserve(blocks_.size() + segments.size());
  for (const dbn_api::Segment& segment : segments) blocks_.emplace_back(segment.base, segment.size);
}

std::shared_ptr<MemoryAllocation> BumpPointerBlockAllocator::allocate(uint64_t size) {
  for (uint64_t id = 0; id < blocks_.size(); ++id) {
    MemoryBlock& block = blocks_[id];
    // A block {1000, 100} asked for 30 returns 1000 and becomes {1030, 70}.
    if (block.size < size) continue;
    const uint64_t address = block.base;
    block.base += size;
    block.size -= size;
    KIVO_TRACE("[BumpPointerBlockAllocator {}] allocated {} bytes at vaddr {} on segment id {}", pool_.to_string(),
               size, address, id);
    return std::make_shared<MemoryAllocation>(address, size, pool_, id, *allocator_);
  }
  KIVO_DEBUG("[BumpPointerBlockAllocator {}] Allocation failed!", pool_.to_string());
  return nullptr;
}

// The largest remainder, not the sum, because one allocation cannot span segments.
uint64_t BumpPointerBlockAllocator::available() {
  uint64_t largest = 0;
  for (const MemoryBlock& block : blocks_) largest = std::max(largest, block.size);
  return largest;
}

void BumpPointerBlockAllocator::release(MemoryAllocation* allocation) {
  const uint64_t segment_id = allocation->allocator_segment_id();
  KIVO_ASSERT(segment_id < blocks_.size(),
              "[BumpPointerBlockAllocator {}] Can't release {} (size: {}, segment id: {})!", pool_.to_string(),
              allocation->address(), allocation->size(), segment_id);
  MemoryBlock& block = blocks_[segment_id];
  // Only the newest range of the segment ends at its bump pointer. An empty
  // range changes nothing either way.
  if (allocation->address() + allocation->size() == block.base) {
    block.base = allocation->address();
    block.size += allocation->size();
  }
}

void BumpPointerBlockAllocator::reset() { blocks_.clear(); }

}  // namespace kivo::runtime::memory_management
