#include "mox_api/src/lib/memory/LayerAllocationBuilder"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/memory/LayerComposer"

namespace kivo::mox_api::layeralloc {
namespace {

using BuilderGroup = LayerAllocationBuilder::SingleLayerGroup;

// Groups sharing data are placed as early as the most important of them.
void lift_shared_priorities(std::vector<BuilderGroup>& groups) {
  std::unordered_map<uint64_t, uint64_t> highest;
  for (const BuilderGroup& g : groups) {
    if (g.data_id == 0) continue;
    uint64_t& h = highest[g.data_id];
    h = std::max(h, g.priority);
  }
  for (BuilderGroup& g : groups) {
    if (g.data_id != 0) g.priority = highest[g.data_id];
  }
}

}  // namespace

allocation_id_t LayerAllocationBuilder::add_allocation(uint64_t checkpoint_id, const runtime::CoAllocationSpec& spec,
                                                       LayerAllocationKind kind, uint64_t group_id, uint64_t data_id) {
  last_allocation_id += 2;
  const allocation_id_t id = last_allocation_id;
  if (data_id == 0) {
    last_data_id += 2;
    data_id = last_data_id;
  }
  groups[group_id].allocations.push_back({spec, kind, group_id, data_id, id, checkpoint_id});
  return id;
}

std::vector<BuilderGroup> LayerAllocationBuilder::get_groups_in_priority_order() const {
  std::vector<BuilderGroup> ordered;
  for (const auto& [id, group] : groups) {
    if (!group.allocations.empty()) ordered.push_back(group);
  }
  lift_shared_priorities(ordered);
  std::sort(ordered.begin(), ordered.end(), [](const BuilderGroup& a, const BuilderGroup& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.allocations.front().id < b.allocations.front().id;
  });
  return ordered;
}

std::map<runtime::PoolWithId, uint64_t> LayerAllocationBuilder::max_required() const {
  std::set<runtime::PoolWithId> keys;
  for (const auto& [id, group] : groups) {
    for (const Allocation& a : group.allocations) {
      for (const auto& chunk : a.spec.chunks) keys.insert(chunk.pool_and_id);
    }
  }
  runtime::CoAllocationSpec unlimited;
  for (const runtime::PoolWithId& key : keys) unlimited.chunks.push_back({key, std::numeric_limits<uint64_t>::max()});
  LayerComposer composer(std::move(unlimited));
  // The usage of the layers is all this needs: their data blocks and
  // conflicts are left out.
  if (!composer.place_builder_groups(*this).is_ok()) {
    log_internal::throw_error("max_required: add_builder_allocations failed unexpectedly");
  }
  std::map<runtime::PoolWithId, uint64_t> required;
  if (composer.layers.empty()) return required;
  size_t p = 0;
  for (const runtime::PoolWithId& key : keys) {
    const auto& [non_data_peak, data_total] = composer.layers.front().usage[p++];
    required[key] = saturating_add(non_data_peak, data_total);
  }
  return required;
}

qv::Result<AllocationManager> LayerAllocationBuilder::instantiate(const runtime::CoAllocationSpec& capacities) const {
  LayerComposer composer(capacities);
  auto added = composer.add_builder_allocations(*this);
  if (!added.is_ok()) return std::move(added).take_error();
  return std::move(composer).create_allocation_manager();
}

}  // namespace kivo::mox_api::layeralloc
