/*
 * Reserves memory once, cuts it into the configured blocks and hands these out by allocation id.
 * allocate must succeed before get_allocation. Each hand-out records a user for the block in the
 * shared conflict handler and returns handles to those records together with the memory. Blocks
 * are not taken out of a free list, so several users can hold the same one.
 */
#include "mox_api/src/lib/memory/AllocationManager"

#include <utility>

#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api::layeralloc {

AllocationManager::AllocationManager(runtime::CoAllocationSpec capacities, std::shared_ptr<ConflictHandler> handler,
                                     std::vector<Block> blocks, std::unordered_map<allocation_id_t, BlockUsage> usage)
    : spec_(std::move(capacities)),
      conflict_handler_(std::move(handler)),
      blocks_(std::move(blocks)),
      usage_(std::move(usage)) {}

qv::Result<void> AllocationManager::allocate(runtime::KivoAllocator& allocator) {
  // A held reservation makes a repeated call a no-op.
  if (memory_.has_value()) return {};
  // Cut blocks without a reservation cannot come from this method, which stores both together at
  // its end.
  if (!allocations_.empty()) log_internal::throw_error("expected allocations_ to be empty!");
  auto reservation = spec_.allocate(allocator);
  if (!reservation.is_ok()) {
    return std::move(reservation).take_error().and_then("failed to allocate memory for AllocationManager");
  }
  // Cut every block before anything is stored: a block that leaves its
  // reservation throws with the manager still unallocated, instead of
  // leaving a reservation and half the blocks behind for the next call to
  // take as done.
  std::vector<std::shared_ptr<const runtime::CoAllocation>> cut;
  cut.reserve(blocks_.size());
  for (const Block& block : blocks_) cut.push_back(cut_block(**reservation, block));
  allocations_ = std::move(cut);
  memory_ = std::move(*reservation);
  return {};
}

// Block offsets and sizes are matched to the reservation's allocations by position. Missing
// entries count as 0, so the result has as many entries as the reservation: with two allocations,
// offsets {64} and sizes {32} give 32 bytes at 64 in the first and an empty piece in the second.
std::shared_ptr<const runtime::CoAllocation> AllocationManager::cut_block(const runtime::CoAllocation& reservation,
                                                                          const Block& block) const {
  auto memory = std::make_shared<runtime::CoAllocation>();
  memory->chunk_index = reservation.chunk_index;
  memory->allocations.reserve(reservation.allocations.size());
  for (size_t p = 0; p < reservation.allocations.size(); ++p) {
    const uint64_t offset = p < block.offsets.size() ? block.offsets[p] : 0;
    const uint64_t size = p < block.sizes.size() ? block.sizes[p] : 0;
    auto sub = reservation.allocations[p]->create_suballocation(offset, size);
    if (!sub.is_ok()) log_internal::throw_error("failed to create suballocation - invariants broken");
    memory->allocations.push_back(std::move(*sub));
  }
  return memory;
}

// Appends a user record and returns a handle made of the block and the record's index. With two
// users already present, the new handle carries index 2. Handles depend on that index, so records
// must not be erased or reordered while handles are in use.
ConflictHandle AllocationManager::add_user(uint32_t block, uint64_t checkpoint_id, const char* bad_index_message) {
  // Checked against the cut blocks too: they are what is handed out.
  if (block >= blocks_.size() || block >= allocations_.size() || block >= conflict_handler_->blocks.size()) {
    log_internal::throw_error(bad_index_message);
  }
  auto& users = conflict_handler_->blocks[block].users;
  users.push_back({false, checkpoint_id});
  return ConflictHandle::of(block, static_cast<uint32_t>(users.size() - 1));
}

// Looks up `id` and, as its alternate, `id + 1`: id 4 takes 5 if it exists. Ids must therefore be
// given out so that a neighbour is either the alternate or absent. Every successful call adds new
// user records, even for an id asked for before.
qv::Result<LayerAllocation> AllocationManager::get_allocation(allocation_id_t id) {
  if (allocations_.empty()) return qv::Error("allocations have not been assigned yet!");
  auto primary = usage_.find(id);
  if (primary == usage_.end()) return qv::Error("unknown allocation id {}", id);
  const BlockUsage used = primary->second;
  const ConflictHandle primary_handle = add_user(used.block, used.checkpoint_id, "Broken invariant, bad block index");
  // Without an alternate both handles are the same and both memory pointers refer to the primary
  // block.
  ConflictHandle alternate_handle = primary_handle;
  auto alternate = usage_.find(id + 1);
  if (alternate != usage_.end()) {
    alternate_handle =
        add_user(alternate->second.block, used.checkpoint_id, "Broken invariant, bad alternate block index");
    // The alternate was registered under the primary's checkpoint, which is right only if the two
    // agree.
    if (alternate->second.checkpoint_id != used.checkpoint_id) {
      log_internal::throw_error("Alt and primary allocation belongs to different checkpoints!");
    }
  }
  return LayerAllocation(*conflict_handler_, primary_handle, alternate_handle, blocks_[used.block].layer,
                         std::shared_ptr<const runtime::CoAllocation>(allocations_[used.block]),
                         std::shared_ptr<const runtime::CoAllocation>(allocations_[alternate_handle.block()]));
}

}  // namespace kivo::mox_api::layeralloc
