// The checkpoint facade's debug queries: where the layer allocation placed
// the checkpoint's memory, which blocks conflict with it, and a forced loss
// of that memory as if another checkpoint had displaced it.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo/mox_api/Checkpoint"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/internal/ScaleOut"
#include "mox_api/src/lib/memory/MoxMemoryManagerImpl"

namespace kivo::mox_api {
namespace {

// Every entry point first refuses to run in scale-out, then works on this process's own layer
// allocations. The size query hands straight over to the implementation. The layer and conflict
// queries return this message as an error while the allocations do not exist yet, whereas the
// invalidation throws it. Weights and AUX sit in a separate, optional allocation set, so the code
// tests for that set before reading it.
constexpr const char* kNotConfigured = "call finalize_configuration() first";

// Throws instead of returning an error, so a layer mismatch reaches the caller of the layer query
// as an exception and not through its Result.
void require_same_layer(const layeralloc::LayerAllocation& a, uint32_t layer, const char* message) {
  if (a.layer != layer) log_internal::throw_error(message);
}

uint32_t current_handle(const layeralloc::LayerAllocation& allocation) { return allocation.selected_handle().block(); }

void append_conflicts(std::vector<uint32_t>& ids, const layeralloc::LayerAllocation& allocation) {
  const std::vector<uint32_t> conflicting = allocation.dbg_get_conflicting_ids();
  ids.insert(ids.end(), conflicting.begin(), conflicting.end());
}

// Ids are appended allocation by allocation without removing duplicates: a block that conflicts
// with both IO and scratch is listed twice.
std::vector<uint32_t> every_conflict(const CheckpointImpl& checkpoint) {
  const CheckpointImpl::LayerAllocations& own = *checkpoint.layer_allocations;
  std::vector<uint32_t> ids;
  // The list holds pointers, so the allocations are read in place and not copied.
  for (const auto* allocation : {&own.checkpoint_io, &own.io, &own.hbm_scratch}) append_conflicts(ids, *allocation);
  if (const auto& data = checkpoint.swappable_layer_allocations) {
    append_conflicts(ids, data->weights);
    append_conflicts(ids, data->aux);
  }
  return ids;
}

}  // namespace

qv::Result<uint64_t> Checkpoint::dbg_get_allocation_size(std::string kind, uint32_t vsnode, std::string location,
                                                         uint8_t hbm_pool_id) const {
  scale_out_internal::refuse_in_scale_out("dbg_get_allocation_size");
  return impl->dbg_get_allocation_size(kind, vsnode, location, hbm_pool_id);
}

qv::Result<uint32_t> Checkpoint::dbg_get_allocation_layer() const {
  scale_out_internal::refuse_in_scale_out("dbg_get_allocation_layer");
  if (!impl->layer_allocations) return qv::Error(kNotConfigured);
  const CheckpointImpl::LayerAllocations& own = *impl->layer_allocations;
  const uint32_t layer = own.checkpoint_io.layer;
  require_same_layer(own.io, layer, "checkpoint/IO not in same layer!");
  require_same_layer(own.hbm_scratch, layer, "IO and scratch not in same layer!");
  if (const auto& data = impl->swappable_layer_allocations) {
    // The two checks chain: AUX must match weights, then weights must match the rest. With the
    // others in layer 2, weights 2 and AUX 3 fail here, while weights 3 and AUX 3 pass here and
    // fail on the next line.
    require_same_layer(data->aux, data->weights.layer, "weights and AUX not in same layer!");
    require_same_layer(data->weights, layer, "AUX and IO not in same layer!");
  }
  return layer;
}

qv::Result<std::vector<uint32_t>> Checkpoint::dbg_get_conflict_ids(const std::string& kind) const {
  scale_out_internal::refuse_in_scale_out("dbg_get_conflict_ids");
  if (!impl->layer_allocations) return qv::Error(kNotConfigured);
  const CheckpointImpl::LayerAllocations& own = *impl->layer_allocations;
  const auto& data = impl->swappable_layer_allocations;
  // Without swappable allocations, "aux" and "weights" give an empty list and no error. These
  // kinds and "non-data" return the checkpoint's own selected blocks; only "conflicts" returns the
  // ids that conflict with them.
  if (kind == "aux") return data ? std::vector<uint32_t>{current_handle(data->aux)} : std::vector<uint32_t>{};
  if (kind == "weights") return data ? std::vector<uint32_t>{current_handle(data->weights)} : std::vector<uint32_t>{};
  if (kind == "non-data") {
    return std::vector<uint32_t>{current_handle(own.checkpoint_io), current_handle(own.io),
                                 current_handle(own.hbm_scratch)};
  }
  if (kind == "conflicts") return every_conflict(*impl);
  return qv::Error("Invalid kind '{}': specify 'conflicts', 'weights', 'aux', or 'non-data'.", kind);
}

// Without layer allocations there is no memory to lose, and the ownership
// update would read allocations that are not there: refused.
void Checkpoint::dbg_invalidate_hbm_copy(MoxMemoryManager& memory_manager) {
  scale_out_internal::refuse_in_scale_out("dbg_invalidate_hbm_copy");
  if (!impl->layer_allocations) log_internal::throw_error(std::string("dbg_invalidate_hbm_copy: ") + kNotConfigured);
  // A set, so a checkpoint reported for several allocations is told only once.
  std::unordered_set<uint64_t> users;
  impl->deactivate_all_allocations(users);
  for (const uint64_t id : users) {
    // Fetching its own id from the registry would lock this checkpoint a second time, a deadlock
    // if the caller already holds that lock.
    if (id == this->id()) {
      impl->memory_ownership_lost();
      continue;
    }
    qv::optional<LockedCheckpoint> other = memory_manager.impl().registry.write_lock(memory_manager, id);
    // An id for which the registry yields no checkpoint is skipped, as is one without allocations.
    // The lock ends with each pass, so this loop holds at most one at a time.
    if (other && (*other)->impl->layer_allocations) (*other)->impl->memory_ownership_lost();
  }
}

}  // namespace kivo::mox_api
