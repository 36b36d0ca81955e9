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
using OrderedGroup = LayerAllocationBuilder::OrderedGroup;

// Groups sharing data are placed as early as the most important of them.
void lift_shared_priorities(std::vector<OrderedGroup>& groups) {
  std::unordered_map<uint64_t, uint64_t> highest;
  for (const OrderedGroup& g : groups) {
    if (g.group->data_id == 0) continue;
    uint64_t& h = highest[g.group->data_id];
    h = std::max(h, g.priority);
  }
  for (OrderedGroup& g : groups) {
    if (g.group->data_id != 0) g.priority = highest[g.group->data_id];
  }
}

// The usage of the first layer when the capacities are unlimited, group
// by group in placement order (LayerComposer::place with every group in
// layer 0 and its alternates). A data id counts the sizes of its first
// request in that order.
struct FirstLayerUsage {
  struct DataUse {
    uint64_t data_id = 0;
    uint32_t order = 0;
    const LayerAllocationBuilder::Allocation* request = nullptr;
  };
  const std::map<runtime::PoolWithId, size_t>& pool_index;
  std::vector<uint64_t> non_data_peak;
  std::vector<uint64_t> scratch, io, sizes;  // of the group or request at hand
  std::vector<DataUse> data;

  explicit FirstLayerUsage(const std::map<runtime::PoolWithId, size_t>& index)
      : pool_index(index), non_data_peak(index.size(), 0) {}

  // `sizes` for one request: its bytes per pool index.
  void size_of(const LayerAllocationBuilder::Allocation& a) {
    sizes.assign(pool_index.size(), 0);
    for (const auto& chunk : a.spec.chunks) sizes[pool_index.at(chunk.pool_and_id)] = chunk.size;
  }

  // The group's requests, then the alternates of its data, in that order.
  void add(const BuilderGroup& group) {
    const size_t n = pool_index.size();
    scratch.assign(n, 0);
    io.assign(n, 0);
    for (const LayerAllocationBuilder::Allocation& a : group.allocations) {
      if (a.kind == LayerAllocationKind::kData) {
        data.push_back({a.data_id, static_cast<uint32_t>(data.size()), &a});
        continue;
      }
      size_of(a);
      for (size_t p = 0; p < n; ++p) {
        if (a.kind == LayerAllocationKind::kScratch) scratch[p] = std::max(scratch[p], sizes[p]);
        if (a.kind == LayerAllocationKind::kIo) io[p] = saturating_add(io[p], sizes[p]);
      }
    }
    for (const LayerAllocationBuilder::Allocation& a : group.allocations) {
      if (a.kind == LayerAllocationKind::kData) data.push_back({a.data_id + 1, static_cast<uint32_t>(data.size()), &a});
    }
    for (size_t p = 0; p < n; ++p) non_data_peak[p] = std::max(non_data_peak[p], saturating_add(scratch[p], io[p]));
  }

  // Per pool index: every data id once.
  std::vector<uint64_t> data_total() {
    std::sort(data.begin(), data.end(), [](const DataUse& a, const DataUse& b) {
      return a.data_id != b.data_id ? a.data_id < b.data_id : a.order < b.order;
    });
    std::vector<uint64_t> total(pool_index.size(), 0);
    for (size_t i = 0; i < data.size(); ++i) {
      if (i != 0 && data[i].data_id == data[i - 1].data_id) continue;
      size_of(*data[i].request);
      for (size_t p = 0; p < sizes.size(); ++p) total[p] = saturating_add(total[p], sizes[p]);
    }
    return total;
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
  for (const OrderedGroup& g : priority_order()) {
    ordered.push_back(*g.group);
    ordered.back().priority = g.priority;
  }
  return ordered;
}

std::vector<OrderedGroup> LayerAllocationBuilder::priority_order() const {
  std::vector<OrderedGroup> ordered;
  ordered.reserve(groups.size());
  for (const auto& [id, group] : groups) {
    if (!group.allocations.empty()) ordered.push_back({&group, group.priority});
  }
  lift_shared_priorities(ordered);
  std::sort(ordered.begin(), ordered.end(), [](const OrderedGroup& a, const OrderedGroup& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.group->allocations.front().id < b.group->allocations.front().id;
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
  const std::vector<OrderedGroup> ordered = priority_order();
  for (const OrderedGroup& g : ordered) usage.add(*g.group);
  std::map<runtime::PoolWithId, uint64_t> required;
  if (ordered.empty()) return required;
  const std::vector<uint64_t> data_total = usage.data_total();
  for (const auto& [key, p] : pool_index) required[key] = saturating_add(usage.non_data_peak[p], data_total[p]);
  return required;
}

qv::Result<AllocationManager> LayerAllocationBuilder::instantiate(const runtime::CoAllocationSpec& capacities) const {
  LayerComposer composer(capacities);
  auto added = composer.add_builder_allocations(*this);
  if (!added.is_ok()) return std::move(added).take_error();
  return std::move(composer).create_allocation_manager();
}

}  // namespace kivo::mox_api::layeralloc
