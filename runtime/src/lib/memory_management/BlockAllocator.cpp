/*
 * Holds the allocation tracking switch and names block allocator types.
 */
#include "runtime/src/lib/memory_management/BlockAllocator"

namespace kivo::runtime::memory_management {

// While set, FirstFitBlockAllocator also records each range it hands out.
bool kEnableMemoryAllocationDebug = false;

std::string block_allocator_type_name(BlockAllocatorType type) {
  switch (type) {
    case BlockAllocatorType::kBumpPointerBlockAllocator: return "kBumpPointerBlockAllocator";
    case BlockAllocatorType::kFirstFitBlockAllocator: return "kFirstFitBlockAllocator";
    case BlockAllocatorType::kNoAllocator: return "kNoAllocator";
  }
  // A value that matches no case prints as its number.
  return qv::format("BlockAllocatorType({})", static_cast<int32_t>(type));
}

}  // namespace kivo::runtime::memory_management
