#include "mox_api/src/lib/memory/LayerComposer"

#include <algorithm>

#include "kivo/dbn_api/MemoryPool"
#include "mox_api/src/lib/internal/MoxLog"
#include "mox_api/src/lib/memory/IntervalTracker"

namespace kivo::mox_api::layeralloc {
namespace {

using Spec = LayerComposer::AllocationSpec;

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The order in which a layer packs its data from the top.
struct BlockSorting {
  uint64_t key = 0;
  allocation_id_t id = 0;
};

// Even layers put primaries first, odd layers alternates; within each
// class the groups with less data go first.
uint64_t data_sort_key(const Spec& spec, uint32_t layer) {
  const uint64_t other_class = ((layer & 1u) != 0) != spec.is_alternate ? 1 : 0;
  return saturating_add(other_class << 40, spec.group_data_size);
}

}  // namespace

qv::Result<void> LayerComposer::add_builder_allocations(const LayerAllocationBuilder& builder) {
  auto placed = place_builder_groups(builder);
  if (!placed.is_ok()) return placed;
  for (uint32_t layer = 0; layer < layers.size(); ++layer) assign_data_addresses(layer);
  calculate_block_conflicts();
  return {};
}

qv::Result<void> LayerComposer::place_builder_groups(const LayerAllocationBuilder& builder) {
  if (!specs.empty()) log_internal::throw_error("add_builder_allocations called multiple times");
  std::map<runtime::PoolWithId, size_t> pool_index;
  for (size_t p = 0; p < pools.chunks.size(); ++p) pool_index[pools.chunks[p].pool_and_id] = p;
  for (const LayerAllocationBuilder::SingleLayerGroup& group : builder.get_groups_in_priority_order()) {
    std::vector<Spec> group_specs;
    if (!make_specs(group, pool_index, group_specs)) {
      return qv::Error("add_builder_allocations: unknown pool specified");
    }
    auto added = add_group(group_specs);
    if (!added.is_ok()) return std::move(added).take_error();
  }
  return {};
}

bool LayerComposer::make_specs(const LayerAllocationBuilder::SingleLayerGroup& group,
                               const std::map<runtime::PoolWithId, size_t>& pool_index,
                               std::vector<Spec>& out) const {
  uint64_t group_data_size = 0;
  for (const LayerAllocationBuilder::Allocation& a : group.allocations) {
    std::vector<uint64_t> sizes(pools.chunks.size(), 0);
    for (const auto& chunk : a.spec.chunks) {
      auto found = pool_index.find(chunk.pool_and_id);
      if (found == pool_index.end()) return false;
      sizes[found->second] = chunk.size;
    }
    if (a.kind == LayerAllocationKind::kData) {
      for (uint64_t size : sizes) group_data_size = saturating_add(group_data_size, size);
    }
    out.push_back({a.id, a.data_id, a.group_id, a.checkpoint_id, false, a.kind, std::move(sizes), 0});
  }
  for (Spec& spec : out) spec.group_data_size = group_data_size;
  return true;
}

qv::Result<void> LayerComposer::add_group(const std::vector<Spec>& group_specs) {
  // A fresh layer with alternates is preferred to an existing one without.
  for (bool make_alternates : {true, false}) {
    const Group group = compose_group(group_specs, make_alternates);
    for (uint32_t layer = 0; layer < layers.size(); ++layer) {
      if (add_group_to_layer(group, layer)) return {};
    }
    layers.push_back({std::vector<std::pair<uint64_t, uint64_t>>(pools.chunks.size(), {0, 0}), {}, {}});
    if (add_group_to_layer(group, static_cast<uint32_t>(layers.size() - 1))) return {};
    layers.pop_back();
  }
  return qv::Error("Failed to add spec to an empty layer!");
}

LayerComposer::Group LayerComposer::compose_group(const std::vector<Spec>& group_specs, bool make_alternates) const {
  const size_t n = pools.chunks.size();
  Group group{group_specs, std::vector<uint64_t>(n, 0), std::vector<uint64_t>(n, 0), {}};
  for (size_t p = 0; p < n; ++p) {
    for (const Spec& spec : group_specs) {
      if (spec.kind == LayerAllocationKind::kScratch) group.scratch_sizes[p] = std::max(group.scratch_sizes[p], spec.sizes[p]);
      if (spec.kind == LayerAllocationKind::kIo) group.io_sizes[p] = saturating_add(group.io_sizes[p], spec.sizes[p]);
    }
  }
  if (make_alternates) {
    for (const Spec& spec : group_specs) {
      if (spec.kind != LayerAllocationKind::kData) continue;
      Spec alternate = spec;
      alternate.id += 1;
      alternate.data_id += 1;
      alternate.is_alternate = true;
      group.specs.push_back(std::move(alternate));
    }
  }
  std::set<uint64_t> kept;
  for (const Spec& spec : group.specs) {
    if (spec.kind == LayerAllocationKind::kData && kept.insert(spec.data_id).second) group.data_specs.push_back(spec);
  }
  return group;
}

bool LayerComposer::fits(const Group& group, const AllocationLayer& layer) const {
  for (size_t p = 0; p < pools.chunks.size(); ++p) {
    const auto& [non_data_peak, data_total] = layer.usage[p];
    const uint64_t non_data = std::max(saturating_add(group.scratch_sizes[p], group.io_sizes[p]), non_data_peak);
    uint64_t data = data_total;
    for (const Spec& spec : group.data_specs) {
      if (!layer.data_ids.contains(spec.data_id)) data = saturating_add(data, spec.sizes[p]);
    }
    if (saturating_add(non_data, data) > pools.chunks[p].size) return false;
  }
  return true;
}

bool LayerComposer::add_group_to_layer(const Group& group, uint32_t layer) {
  if (!fits(group, layers[layer])) return false;
  place(group, layer);
  return true;
}

uint32_t LayerComposer::new_block(std::vector<uint64_t> offsets, const std::vector<uint64_t>& sizes, uint32_t layer) {
  blocks.push_back({std::move(offsets), sizes, layer});
  return static_cast<uint32_t>(blocks.size() - 1);
}

void LayerComposer::place(const Group& group, uint32_t layer_index) {
  AllocationLayer& layer = layers[layer_index];
  const size_t n = pools.chunks.size();
  std::vector<uint64_t> running = group.scratch_sizes;
  for (const Spec& spec : group.specs) {
    switch (spec.kind) {
      case LayerAllocationKind::kScratch:
        block_of[spec.id] = new_block(std::vector<uint64_t>(n, 0), spec.sizes, layer_index);
        break;
      case LayerAllocationKind::kIo:
        block_of[spec.id] = new_block(running, spec.sizes, layer_index);
        for (size_t p = 0; p < n; ++p) running[p] = saturating_add(running[p], spec.sizes[p]);
        break;
      case LayerAllocationKind::kData:
        layer.data_allocation_ids.push_back(spec.id);
        if (layer.data_ids.insert(spec.data_id).second) {
          for (size_t p = 0; p < n; ++p) layer.usage[p].second = saturating_add(layer.usage[p].second, spec.sizes[p]);
        }
        break;
    }
    specs[spec.id] = spec;
  }
  for (size_t p = 0; p < n; ++p) {
    uint64_t& peak = layer.usage[p].first;
    peak = std::max(peak, saturating_add(group.scratch_sizes[p], group.io_sizes[p]));
  }
}

void LayerComposer::assign_data_addresses(uint32_t layer_index) {
  const AllocationLayer& layer = layers[layer_index];
  const size_t n = pools.chunks.size();
  std::vector<uint64_t> top(n);
  std::vector<uint64_t> slack(n);
  for (size_t p = 0; p < n; ++p) {
    top[p] = pools.chunks[p].size;
    slack[p] = saturating_sub(top[p], saturating_add(layer.usage[p].first, layer.usage[p].second));
  }
  std::vector<BlockSorting> order;
  std::set<uint64_t> seen;
  for (allocation_id_t id : layer.data_allocation_ids) {
    const Spec& spec = specs.at(id);
    if (seen.insert(spec.data_id).second) order.push_back({data_sort_key(spec, layer_index), id});
  }
  std::sort(order.begin(), order.end(), [](const BlockSorting& a, const BlockSorting& b) {
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  });
  std::unordered_map<uint64_t, uint32_t> block_of_data;
  for (const BlockSorting& entry : order) {
    const Spec& spec = specs.at(entry.id);
    for (size_t p = 0; p < n; ++p) top[p] = saturating_sub(top[p], spec.sizes[p]);
    block_of_data[spec.data_id] = new_block(top, spec.sizes, layer_index);
    // The next block starts at one offset in every HBM pool, as far as each
    // pool's free room allows.
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    for (size_t p = 0; p < n; ++p) {
      if (pools.chunks[p].pool_and_id.first.location == dbn_api::MemoryLocation::kHBM) lowest = std::min(lowest, top[p]);
    }
    for (size_t p = 0; p < n; ++p) {
      if (pools.chunks[p].pool_and_id.first.location != dbn_api::MemoryLocation::kHBM) continue;
      const uint64_t d = std::min(top[p] - lowest, slack[p]);
      slack[p] -= d;
      top[p] -= d;
    }
  }
  for (allocation_id_t id : layer.data_allocation_ids) block_of[id] = block_of_data.at(specs.at(id).data_id);
}

namespace {

// The sweep elements of every block with bytes in pool `p`.
IntervalTracker pool_intervals(const std::vector<AllocationManager::Block>& blocks, size_t p) {
  IntervalTracker tracker;
  tracker.id_count = blocks.size();
  tracker.elements.reserve(2 * blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t start = blocks[i].offsets[p];
    const uint64_t end = saturating_add(start, blocks[i].sizes[p]);
    // Empty blocks overlap nothing; so do blocks pushed to the end of the
    // address space by saturated sizes (only unlimited capacities, as
    // max_required uses, place those).
    if (end == start) continue;
    tracker.elements.push_back({start, i, false});
    tracker.elements.push_back({end, i, true});
  }
  return tracker;
}

}  // namespace

void LayerComposer::calculate_block_conflicts() {
  if (!block_conflicts.empty()) log_internal::throw_error("block conflicts already assigned");
  const size_t nb = blocks.size();
  block_conflicts.assign(nb, {});
  // Each pool's sweep appends to a block the blocks open at its start; the
  // other direction is added after the sweep. A pair overlapping in several
  // pools is reported once per pool: before a block's new pairs are added,
  // its known neighbours are stamped and skipped. Time and memory stay
  // linear in the pairs (a bit matrix of every pair would need nb * nb bits,
  // and a 32-bit index into it wraps past 65,535 blocks).
  std::vector<uint32_t> stamp(nb, 0);
  std::vector<size_t> before(nb);
  for (size_t p = 0; p < pools.chunks.size(); ++p) {
    for (size_t b = 0; b < nb; ++b) before[b] = block_conflicts[b].size();
    const bool may_repeat = p > 0;
    uint32_t next_stamp = 0;
    std::fill(stamp.begin(), stamp.end(), 0);
    pool_intervals(blocks, p).for_overlaps([&](uint64_t id, const std::vector<uint64_t>& open) {
      std::vector<uint32_t>& list = block_conflicts[id];
      if (!may_repeat) {
        list.insert(list.end(), open.begin(), open.end());
        return;
      }
      ++next_stamp;  // one start per block and pool: never wraps
      for (uint32_t known : list) stamp[known] = next_stamp;
      for (uint64_t other : open) {
        if (stamp[other] != next_stamp) list.push_back(static_cast<uint32_t>(other));
      }
    });
    mirror_new_pairs(before);
  }
}

void LayerComposer::mirror_new_pairs(const std::vector<size_t>& before) {
  // Counted first, so that every list grows once.
  const size_t nb = block_conflicts.size();
  std::vector<size_t> swept(nb);
  std::vector<size_t> grows(nb, 0);
  for (size_t b = 0; b < nb; ++b) {
    swept[b] = block_conflicts[b].size();
    for (size_t k = before[b]; k < swept[b]; ++k) ++grows[block_conflicts[b][k]];
  }
  for (size_t b = 0; b < nb; ++b) block_conflicts[b].reserve(swept[b] + grows[b]);
  for (size_t b = 0; b < nb; ++b) {
    for (size_t k = before[b]; k < swept[b]; ++k) {
      block_conflicts[block_conflicts[b][k]].push_back(static_cast<uint32_t>(b));
    }
  }
}

std::map<runtime::PoolWithId, uint64_t> LayerComposer::get_layer_usage(uint32_t layer) const {
  std::map<runtime::PoolWithId, uint64_t> usage;
  if (layer >= layers.size()) return usage;
  for (size_t p = 0; p < pools.chunks.size(); ++p) {
    const auto& [non_data_peak, data_total] = layers[layer].usage[p];
    usage[pools.chunks[p].pool_and_id] = saturating_add(non_data_peak, data_total);
  }
  return usage;
}

AllocationManager LayerComposer::create_allocation_manager() && {
  std::unordered_map<allocation_id_t, AllocationManager::BlockUsage> usage;
  usage.reserve(block_of.size());
  for (const auto& [id, block] : block_of) usage[id] = {specs.at(id).checkpoint_id, block};
  auto handler = std::make_shared<ConflictHandler>(std::move(block_conflicts), blocks.size());
  return AllocationManager(pools, std::move(handler), std::move(blocks), std::move(usage));
}

}  // namespace kivo::mox_api::layeralloc
