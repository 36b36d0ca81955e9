/*
 * Tracks which memory blocks are in use, given lists of blocks that must not be active together.
 * Activating an allocation frees the active blocks in conflict with its selected one and collects
 * the checkpoint ids of their active users. Block states live in the handler, so allocations that
 * share a block see each other's changes. A newly activated block counts as holding no valid data
 * until mark_data_valid is called.
 */
#include "kivo/mox_api/LayerAllocation"

#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api::layeralloc {
namespace {

// Frees `block`: every active user is reported and made inactive.
void free_block(ConflictHandler::BlockState& block, std::unordered_set<uint64_t>& evicted) {
  for (ConflictHandler::UserState& user : block.users) {
    if (!user.active) continue;
    evicted.insert(user.checkpoint_id);
    user.active = false;
  }
  block.active = false;
  block.data_valid = false;
}

}  // namespace

void ConflictHandler::mark_data_valid(ConflictHandle handle) {
  BlockState& block = blocks.at(handle.block());
  if (!block.active) log_internal::throw_error("Only an active block can enter valid state!");
  block.data_valid = true;
}

LayerAllocation::LayerAllocation(ConflictHandler& conflict_handler, ConflictHandle primary, ConflictHandle alternate,
                                 uint32_t primary_layer, std::shared_ptr<const runtime::CoAllocation>&& primary_memory,
                                 std::shared_ptr<const runtime::CoAllocation>&& alternate_memory)
    : handler(conflict_handler.shared_from_this()),
      handles{primary, alternate},
      co_allocations{std::move(primary_memory), std::move(alternate_memory)},
      layer(primary_layer) {}

bool LayerAllocation::is_active() const { return selected_block().active; }

bool LayerAllocation::activate(std::unordered_set<uint64_t>& evicted) {
  const ConflictHandle handle = handles[selected];
  ConflictHandler::BlockState& block = handler->blocks[handle.block()];
  // Activation already freed the conflicting blocks, so a further user just joins and data marked
  // valid stays valid.
  if (block.active) {
    block.users[handle.user()].active = true;
    return false;
  }
  for (uint32_t other : handler->conflicts[handle.block()]) {
    ConflictHandler::BlockState& conflicting = handler->blocks[other];
    if (conflicting.active) free_block(conflicting, evicted);
  }
  block.active = true;
  block.data_valid = false;
  block.users[handle.user()].active = true;
  return true;
}

// Covers both handles, since a later switch may select the other one. A block that is already
// active adds nothing because activating it frees nothing.
void LayerAllocation::add_evictable(std::unordered_set<uint64_t>& evictable) const {
  for (const ConflictHandle handle : handles) {
    if (handler->blocks[handle.block()].active) continue;
    for (uint32_t other : handler->conflicts[handle.block()]) {
      const ConflictHandler::BlockState& conflicting = handler->blocks[other];
      if (!conflicting.active) continue;
      for (const ConflictHandler::UserState& user : conflicting.users) {
        if (user.active) evictable.insert(user.checkpoint_id);
      }
    }
  }
}

// Ends the use of the block for all its users, so this allocation's own checkpoint id can land in
// `evicted` too.
void LayerAllocation::deactivate(std::unordered_set<uint64_t>& evicted) {
  ConflictHandler::BlockState& block = selected_block();
  if (block.active) free_block(block, evicted);
}

bool LayerAllocation::should_switch_allocation() const {
  if (handles[0] == handles[1]) return false;
  // The flag sits on the primary's block, so allocations sharing it follow one another: after one
  // switches from 0 to 1, another still at 0 gets true here until it switches too.
  return selected != handler->blocks[handles[0].block()].use_alternate;
}

// Changes the selection only. The block left behind stays active, and deactivate acts on the
// selected block, so free the old one before switching.
bool LayerAllocation::switch_allocation() {
  if (handles[0] == handles[1]) return false;
  selected = static_cast<uint8_t>(1 - selected);
  handler->blocks[handles[0].block()].use_alternate = selected;
  return true;
}

void LayerAllocation::mark_data_valid() { handler->mark_data_valid(handles[selected]); }

bool LayerAllocation::data_is_valid() const { return selected_block().data_valid; }

std::vector<uint32_t> LayerAllocation::dbg_get_conflicting_ids() const {
  return handler->conflicts[handles[selected].block()];
}

}  // namespace kivo::mox_api::layeralloc
