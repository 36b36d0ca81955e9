/*
 * Serves memory requests per pool. Construction builds one slot per pool, holding a block
 * allocator and a running byte count, and allocate() finds the slot, rounds the size and takes the
 * block under that slot's lock. The tensor and group calls build on allocate(), and the way back
 * runs through the MemoryAllocation destructor into release(). The pool map is filled during
 * construction and searched without a lock; the slot locks cover only the state inside each slot.
 */
#include "runtime/src/lib/memory_management/KivoAllocator"

#include <algorithm>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/memory_management/BumpPointerBlockAllocator"
#include "runtime/src/lib/memory_management/FirstFitBlockAllocator"
#include "runtime/src/lib/memory_management/internal/Align"
#include "runtime/src/lib/memory_management/internal/PoolSlot"

namespace kivo::runtime {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;
using memory_management::BlockAllocatorType;
using memory_management::MemoryAllocation;
using allocator_internal::PoolLock;
using allocator_internal::PoolSlot;

// Raised by the device-memory constructor, which asserts that the previous value was 0, and
// lowered again by the destructor.
std::atomic<int> g_zunta_mem_allocator_count{0};

KivoAllocator::KivoAllocator(BlockAllocatorType type,
                             const std::unordered_map<MemoryPool, std::vector<dbn_api::Segment>>& segments) {
  // With no allocator the pool map stays empty, so allocate() answers every request with an
  // OOMError and release() returns before its pool lookup could assert.
  if (type == BlockAllocatorType::kNoAllocator) {
    no_allocator_ = true;
    return;
  }
  // Checked before the loop, so the else branch below can only mean first fit.
  if (type != BlockAllocatorType::kBumpPointerBlockAllocator && type != BlockAllocatorType::kFirstFitBlockAllocator) {
    KIVO_FATAL("Unsupported allocator type: {}", type);
  }
  for (const auto& [pool, pool_segments] : segments) {
    auto slot = std::make_unique<allocator_internal::PoolSlot>();
    if (type == BlockAllocatorType::kBumpPointerBlockAllocator) {
      slot->state.impl = std::make_unique<memory_management::BumpPointerBlockAllocator>(pool, *this);
    } else {
      slot->state.impl = std::make_unique<memory_management::FirstFitBlockAllocator>(pool, *this);
    }
    slot->state.impl->initialize(pool_segments);
    allocator_impls_.emplace(pool, std::move(slot));
  }
}

KivoAllocator::PoolSlot* KivoAllocator::find_slot(const MemoryPool& pool) const {
  auto iter = allocator_impls_.find(pool);
  return iter == allocator_impls_.end() ? nullptr : iter->second.get();
}

// A size that cannot be rounded and a pool without a slot end in the same OOMError as a full pool.
// The error carries the size asked for, not the rounded one.
qv::Result<std::shared_ptr<MemoryAllocation>> KivoAllocator::allocate(MemoryPool pool, uint64_t size) {
  uint64_t rounded = 0;
  PoolSlot* slot = find_slot(pool);
  if (!align_internal::round_up_512(size, rounded) || slot == nullptr) return qv::Error(OOMError{pool, size});
  std::shared_ptr<MemoryAllocation> allocation;
  {
    PoolLock lock(*slot);
    allocation = slot->state.impl->allocate(rounded);
    // Counts the rounded size, and only on success. release() subtracts allocation->size(), so the
    // count balances only while that equals what was added here.
    if (allocation != nullptr) slot->state.bytes_allocated += rounded;
  }
  if (allocation == nullptr) {
    KIVO_TRACE("Allocation size: {} failed.", size);
    return qv::Error(OOMError{pool, size});
  }
  KIVO_TRACE("Allocation size: {} rounded_size:{}", size, rounded);
  return allocation;
}

// Allocates shard by shard in index order, so allocations[i] belongs to shard i of the layout. The
// first failure ends the loop and no partial tensor is returned.
qv::Result<KivoTensor> KivoAllocator::allocate_tensor(std::shared_ptr<const TensorLayout> layout) {
  if (layout == nullptr) return qv::Error("Cannot allocate null TensorLayout!");
  KIVO_TRACE("Allocating {}", *layout);
  std::vector<std::shared_ptr<MemoryAllocation>> allocations;
  allocations.reserve(layout->shard_count());
  for (size_t i = 0; i < layout->shard_count(); ++i) {
    const uint64_t size = layout->shard_layouts[i].byte_size();
    const MemoryPool pool = layout->shard_pools[i];
    auto allocation = allocate(pool, size);
    if (!allocation.is_ok()) {
      // One shape whatever the verbosity, so callers can look for the
      // OOMError in the cause chain. The shards allocated so far go back
      // when `allocations` does.
      return std::move(allocation).take_error().and_then("Failed to allocate shard {} of {}!", i, *layout);
    }
    KIVO_TRACE(" Allocated {} bytes in {}", size, pool);
    allocations.push_back(std::move(*allocation));
  }
  return KivoTensor{std::move(layout), std::move(allocations)};
}

// A group takes a single block of group->size from one pool. An error from pool() is passed on as
// it is, while a failed allocation gains the group's description.
qv::Result<KivoGroup> KivoAllocator::allocate_group(std::shared_ptr<const GroupLayout> group) {
  if (group == nullptr) return qv::Error("Cannot allocate null GroupLayout!");
  KIVO_TRACE("Allocating {}", *group);
  auto pool = group->pool();
  if (!pool.is_ok()) return std::move(pool).take_error();
  auto allocation = allocate(*pool, group->size);
  if (!allocation.is_ok()) return std::move(allocation).take_error().and_then("Failed to allocate {}!", *group);
  return KivoGroup{std::move(group), std::move(*allocation)};
}

// Defined here rather than with the rest of MemoryAllocation, which sits
// below the allocators and knows KivoAllocator only by name.
memory_management::MemoryAllocation::~MemoryAllocation() {
  // An allocation with a parent returns nothing here; otherwise its bytes would be subtracted on
  // top of the parent's own release.
  if (parent() == nullptr) allocator().release(this);
}

// Runs inside the MemoryAllocation destructor, so the pointer is valid only for the duration of
// this call.
void KivoAllocator::release(MemoryAllocation* allocation) {
  if (no_allocator_) return;
  auto iter = allocator_impls_.find(allocation->pool());
  KIVO_ASSERT(iter != allocator_impls_.end(),
              "KivoAllocator does not have MemoryAllocatorImpl for {} of freed MemoryAllocation!",
              allocation->pool().to_string());
  PoolSlot* slot = iter->second.get();
  PoolLock lock(*slot);
  uint64_t& bytes = slot->state.bytes_allocated;
  // With 1024 bytes counted and 1536 freed, the subtraction would wrap, so the count restarts at 0
  // and the block is still handed back below.
  if (bytes < allocation->size()) {
    KIVO_WARN("BUG: Total memory allocation tracking broken for {}!", allocation->pool());
    bytes = 0;  // a counter below zero would wrap to an absurd total
  } else {
    bytes -= allocation->size();
  }
  slot->state.impl->release(allocation);
}

std::string KivoAllocator::debug_string() const {
  std::string text;
  for (const auto& [pool, slot] : allocator_impls_) {
    // Locks one pool at a time, so the text can mix states from slightly different moments.
    PoolLock lock(*slot);
    text += "Allocated bytes for pool: " + std::to_string(slot->state.bytes_allocated) + "\n";
    text += slot->state.impl->debug_string();
    text += "\n";
  }
  return text;
}

// An unknown pool reads as 0, just like a pool with nothing allocated.
uint64_t KivoAllocator::total_bytes_allocated(MemoryPool pool) const {
  const PoolSlot* slot = find_slot(pool);
  if (slot == nullptr) return 0;
  PoolLock lock(*slot);
  return slot->state.bytes_allocated;
}

namespace {

// Adds up the pools at one location, so 512 bytes in one and 1024 in another give 1536. Each slot
// is locked only while it is read; an allocation made in an already visited pool is missed.
template <typename Map>
uint64_t total_in(const Map& slots, MemoryLocation location) {
  uint64_t total = 0;
  for (const auto& [pool, slot] : slots) {
    if (pool.location != location) continue;
    PoolLock lock(*slot);
    total += slot->state.bytes_allocated;
  }
  return total;
}

}  // namespace

uint64_t KivoAllocator::total_ddr_bytes_allocated() const {
  return total_in(allocator_impls_, MemoryLocation::kDDR);
}

uint64_t KivoAllocator::total_hbm_bytes_allocated() const {
  return total_in(allocator_impls_, MemoryLocation::kHBM);
}

std::vector<MemoryPool> KivoAllocator::all_pools() const {
  std::vector<MemoryPool> pools;
  pools.reserve(allocator_impls_.size());
  for (const auto& [pool, slot] : allocator_impls_) pools.push_back(pool);
  // Sorted so that the result does not depend on the map's iteration order.
  std::sort(pools.begin(), pools.end());
  return pools;
}

// The answer can be outdated once the lock is gone, so a later allocate() of this size may still
// fail.
uint64_t KivoAllocator::largest_available_block(MemoryPool pool) const {
  const PoolSlot* slot = find_slot(pool);
  if (slot == nullptr) return 0;
  PoolLock lock(*slot);
  return slot->state.impl->available();
}

// Handles exist only when the device-memory constructor built this allocator; otherwise the result
// is null. The allocator keeps ownership and frees them in its destructor.
zunta_mem_s* KivoAllocator::get_pool_zunta_mem(MemoryPool pool) const {
  auto iter = pool_zunta_mems_.find(pool);
  return iter == pool_zunta_mems_.end() ? nullptr : iter->second;
}

}  // namespace kivo::runtime
