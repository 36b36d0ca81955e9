#include "mox_api/src/lib/memory/LayerAllocationBuilder"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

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

// The usage of the first layer when the capacities are unlimited, group
// by group in placement order (LayerComposer::place with every group in
// layer 0 and its alternates).
struct FirstLayerUsage {
  const std::map<runtime::PoolWithId, size_t>& pool_index;
  std::vector<uint64_t> non_data_peak, data_total;
  std::unordered_set<uint64_t> data_ids;

  explicit FirstLayerUsage(const std::map<runtime::PoolWithId, size_t>& index)
      : pool_index(index), non_data_peak(index.size(), 0), data_total(index.size(), 0) {}

  std::vector<uint64_t> sizes_of(const LayerAllocationBuilder::Allocation& a) const {
    std::vector<uint64_t> sizes(pool_index.size(), 0);
    for (const auto& chunk : a.spec.chunks) sizes[pool_index.at(chunk.pool_and_id)] = chunk.size;
    return sizes;
  }

  void add_data(uint64_t data_id, const std::vector<uint64_t>& sizes) {
    if (!data_ids.insert(data_id).second) return;
    for (size_t p = 0; p < sizes.size(); ++p) data_total[p] = saturating_add(data_total[p], sizes[p]);
  }

  void add(const BuilderGroup& group) {
    const size_t n = pool_index.size();
    std::vector<uint64_t> scratch(n, 0), io(n, 0);
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> alternates;
    for (const LayerAllocationBuilder::Allocation& a : group.allocations) {
      std::vector<uint64_t> sizes = sizes_of(a);
      for (size_t p = 0; p < n; ++p) {
        if (a.kind == LayerAllocationKind::kScratch) scratch[p] = std::max(scratch[p], sizes[p]);
        if (a.kind == LayerAllocationKind::kIo) io[p] = saturating_add(io[p], sizes[p]);
      }
      if (a.kind != LayerAllocationKind::kData) continue;
      add_data(a.data_id, sizes);
      alternates.emplace_back(a.data_id + 1, std::move(sizes));
    }
    for (const auto& [data_id, sizes] : alternates) add_data(data_id, sizes);
    for (size_t p = 0; p < n; ++p) non_data_peak[p] = std::max(non_data_peak[p], saturating_add(scratch[p], io[p]));
  }
};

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
  std::map<runtime::PoolWithId, size_t> pool_index;  // (pool, tag) in set order -> its position
  for (const auto& [id, group] : groups) {
    for (const Allocation& a : group.allocations) {
      for (const auto& chunk : a.spec.chunks) pool_index.emplace(chunk.pool_and_id, 0);
    }
  }
  size_t next = 0;
  for (auto& entry : pool_index) entry.second = next++;
  // With unlimited capacity every group lands in the first layer with its
  // alternates, as the composer would place it: that layer's usage is the
  // largest non-data need of any group plus every data id, counted once in
  // placement order. Placing the groups for it would cut blocks nobody reads.
  FirstLayerUsage usage(pool_index);
  bool placed = false;
  for (const SingleLayerGroup& group : get_groups_in_priority_order()) {
    usage.add(group);
    placed = true;
  }
  std::map<runtime::PoolWithId, uint64_t> required;
  if (!placed) return required;
  for (const auto& [key, p] : pool_index) required[key] = saturating_add(usage.non_data_peak[p], usage.data_total[p]);
  return required;
}

qv::Result<AllocationManager> LayerAllocationBuilder::instantiate(const runtime::CoAllocationSpec& capacities) const {
  LayerComposer composer(capacities);
  auto added = composer.add_builder_allocations(*this);
  if (!added.is_ok()) return std::move(added).take_error();
  return std::move(composer).create_allocation_manager();
}

}  // namespace kivo::mox_api::layeralloc
