// The checkpoint's side of a planning pass over every checkpoint's memory:
// drop what the last pass gave, state what this pass must place, take the
// placed blocks back and hand them to the schedules.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kivo/mox_api/CheckpointImpl"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/memory/AllocationManager"
#include "mox_api/src/lib/memory/LayerAllocationBuilder"
#include "qvbase/strings/FormatAdapters"

namespace kivo::mox_api {
namespace {

using layeralloc::LayerAllocationKind;

// The step comes before the read, so a counter at 10 returns 12 and then 14, and two draws in one
// pass don't share an id.
uint64_t draw_data_id(layeralloc::LayerAllocationBuilder& builder) {
  builder.last_data_id += 2;
  return builder.last_data_id;
}

// Every id was registered in this pass and the memory is reserved, so a
// failed fetch is a broken precondition.
layeralloc::LayerAllocation fetch_granted(layeralloc::AllocationManager& manager, layeralloc::allocation_id_t id) {
  return *manager.get_allocation(id);
}

// The two texts are joined with nothing between them, so `what` must bring its own separator, as
// the callers' trailing ": " does.
void throw_unless_assigned(const qv::Result<void>& assigned, std::string_view what) {
  if (!assigned.is_ok()) log_internal::throw_error(qv::format("{}{}", what, *assigned.error()));
}

// The spec a debug kind names; null for an unknown kind.
const runtime::CoAllocationSpec* spec_of_debug_kind(const CheckpointImpl::CoAllocationPlans& plans,
                                                   std::string_view kind) {
  // Handled apart from the table because this member is already a spec, while the others are plans
  // whose spec is reached through layout().
  if (kind == "hbm_scratch") return &plans.hbm_scratch;
  // These names and "hbm_scratch" are the ones the error text of dbg_get_allocation_size offers;
  // keep the two in step.
  const std::pair<std::string_view, const runtime::CoAllocationPlan*> named[] = {
      {"resident_weights", &plans.resident_weights}, {"resident_aux", &plans.resident_aux},
      {"weights", &plans.weights}, {"aux", &plans.aux}, {"io", &plans.io}};
  for (const auto& [name, plan] : named) {
    if (name == kind) return &plan->layout()->spec;
  }
  return nullptr;
}

// The pool id counts for "hbm" alone: "ddr" with 0 and "ddr" with 3 give the same pool, with id
// 255. An unknown location gives nullopt.
qv::optional<dbn_api::MemoryPool> pool_of_debug_location(uint32_t vsnode, std::string_view location,
                                                         uint8_t hbm_pool_id) {
  if (location == "hbm") return dbn_api::MemoryPool{vsnode, dbn_api::MemoryLocation::kHBM, hbm_pool_id};
  if (location == "ddr") return dbn_api::MemoryPool{vsnode, dbn_api::MemoryLocation::kDDR, 255};
  if (location == "host") return dbn_api::MemoryPool{vsnode, dbn_api::MemoryLocation::kHost, 255};
  return qv::nullopt;
}

}  // namespace

// Must run before register_allocation_requirements, which reads the group id and the weights data
// id set here. Until update_allocations fills layer_allocations again, acquire_memory_ownership
// throws.
void CheckpointImpl::prepare_for_reallocation(layeralloc::LayerAllocationBuilder& builder) {
  layer_allocations.reset();
  swappable_layer_allocations.reset();
  allocation_ids.reset();
  swappable_allocation_ids.reset();
  free_io_and_scratch();
  // Its inputs went with the IO memory; the pass gives it other memory.
  forget_inputs();
  free_swappable_aux_and_weights();
  // Stored in shared_allocations, so checkpoints sharing weights must all be prepared before one
  // of them registers; a later draw would give them different ids for the same data.
  shared_allocations->weights_data_id = draw_data_id(builder);
  execution_group->id = ++builder.last_group_id;
  // Registration only ever raises the priority, so without this reset the last pass's maximum
  // would carry over.
  execution_group->priority = 0;
}

void CheckpointImpl::register_allocation_requirements(layeralloc::LayerAllocationBuilder& builder, uint64_t priority) {
  const uint64_t group = *execution_group->id;
  // Repeated registrations on a group keep the highest value: 3 followed by 1 leaves 3.
  execution_group->priority = std::max(execution_group->priority, priority);
  builder.groups[group].priority = execution_group->priority;
  const CoAllocationPlans& plans = *coallocation_plans;
  if (swappable) {
    const uint64_t weights_data_id = shared_allocations->weights_data_id;
    // Drawn on each registration, unlike the weights id, which comes from shared_allocations and
    // is the same for checkpoints that share it.
    const uint64_t aux_data_id = draw_data_id(builder);
    const auto weights =
        builder.add_allocation(id, plans.weights.layout()->spec, LayerAllocationKind::kData, group, weights_data_id);
    builder.groups[group].data_id = weights_data_id;
    const auto aux =
        builder.add_allocation(id, plans.aux.layout()->spec, LayerAllocationKind::kData, group, aux_data_id);
    swappable_allocation_ids.emplace(SwappableAllocationIds{weights, aux});
  }
  const auto checkpoint_io =
      builder.add_allocation(id, plans.checkpoint_io.layout()->spec, LayerAllocationKind::kIo, group, 0);
  const auto hbm_scratch = builder.add_allocation(id, plans.hbm_scratch, LayerAllocationKind::kScratch, group, 0);
  const auto io = builder.add_allocation(id, plans.io.layout()->spec, LayerAllocationKind::kIo, group, 0);
  // The order here is not the order of registration; update_allocations unpacks the ids by
  // position, so both places must change together.
  allocation_ids.emplace(AllocationIds{checkpoint_io, io, hbm_scratch});
}

void CheckpointImpl::update_allocations(layeralloc::AllocationManager& manager) {
  // The ids double as the sign that registration ran. They are cleared once used, so a second
  // update without a new registration throws too.
  if (!allocation_ids) log_internal::throw_error("register_allocation_requirements not called");
  if (swappable) {
    const auto [weights_id, aux_id] = *swappable_allocation_ids;
    layeralloc::LayerAllocation weights = fetch_granted(manager, weights_id);
    layeralloc::LayerAllocation aux = fetch_granted(manager, aux_id);
    swappable_allocation_ids.reset();
    swappable_layer_allocations.emplace(SwappableLayerAllocations{std::move(weights), std::move(aux)});
    // Read from the stored allocations, since the locals were moved from.
    weights_coallocation = swappable_layer_allocations->weights.selected_memory();
    aux_coallocation = swappable_layer_allocations->aux.selected_memory();
    // A throw here comes before layer_allocations is filled, so a checkpoint prepared for this
    // pass still counts as not finalized.
    throw_unless_assigned(assign_aux_and_weights_to_schedules(), "failed to assign aux and weights: ");
  }
  const auto [checkpoint_io_id, io_id, hbm_scratch_id] = *allocation_ids;
  layeralloc::LayerAllocation io = fetch_granted(manager, io_id);
  layeralloc::LayerAllocation checkpoint_io = fetch_granted(manager, checkpoint_io_id);
  layeralloc::LayerAllocation hbm_scratch = fetch_granted(manager, hbm_scratch_id);
  allocation_ids.reset();
  // Being granted a place is not owning it: acquire_memory_ownership activates the blocks later.
  // The pending flag makes ensure_swapped_in take the path with the config update.
  layer_allocations.emplace(LayerAllocations{std::move(checkpoint_io), std::move(io), std::move(hbm_scratch),
                                             /*config_update_pending=*/true, /*memory_owned=*/false});
  checkpoint_io_coallocation = layer_allocations->checkpoint_io.selected_memory();
  io_coallocation = layer_allocations->io.selected_memory();
  hbm_scratch_coallocation = layer_allocations->hbm_scratch.selected_memory();
  throw_unless_assigned(assign_io_and_scratch_to_schedules(), "failed to assign io and scratch: ");
}

qv::Result<uint64_t> CheckpointImpl::dbg_get_allocation_size(std::string_view kind, uint32_t vsnode,
                                                             std::string_view location, uint8_t hbm_pool_id) const {
  const runtime::CoAllocationSpec* spec = spec_of_debug_kind(*coallocation_plans, kind);
  if (spec == nullptr) {
    return qv::Error(
        "Invalid allocation kind. Specify one of: 'hbm_scratch', 'io', 'weights', 'aux', 'resident_weights', "
        "'resident_aux'");
  }
  const qv::optional<dbn_api::MemoryPool> pool = pool_of_debug_location(vsnode, location, hbm_pool_id);
  if (!pool) return qv::Error("Invalid memory location. Specify one of 'hbm', 'ddr' and 'host'");
  for (const runtime::CoAllocationSpec::ChunkInfo& chunk : spec->chunks) {
    // Only the pool's chunk with id 0 is reported; sizes are not summed over other ids.
    if (chunk.pool_and_id == runtime::PoolWithId{*pool, 0}) return chunk.size;
  }
  // A valid pool in which the spec has no such chunk is an answer of zero bytes, not an error.
  return uint64_t{0};
}

}  // namespace kivo::mox_api
