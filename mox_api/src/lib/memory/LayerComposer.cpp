#include "mox_api/src/lib/memory/LayerComposer"

#include <algorithm>
#include <unordered_set>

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
  size_t requests = 0;
  for (const auto& [id, group] : builder.groups) requests += group.allocations.size();
  block_of.reserve(2 * requests);  // each request and, for data, its alternate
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
  std::unordered_set<uint64_t> seen;
  seen.reserve(layer.data_allocation_ids.size());
  for (allocation_id_t id : layer.data_allocation_ids) {
    const Spec& spec = specs.at(id);
    if (seen.insert(spec.data_id).second) order.push_back({data_sort_key(spec, layer_index), id});
  }
  std::sort(order.begin(), order.end(), [](const BlockSorting& a, const BlockSorting& b) {
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  });
  std::unordered_map<uint64_t, uint32_t> block_of_data;
  block_of_data.reserve(order.size());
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

// A block's [start, end) in one pool. A block without bytes there (size 0,
// or pushed to the end of the address space by saturated sizes, which only
// the unlimited capacities of max_required place) is {max, 0}: it overlaps
// nothing.
struct Span {
  uint64_t start = std::numeric_limits<uint64_t>::max();
  uint64_t end = 0;

  bool empty() const { return end == 0; }
  bool overlaps(const Span& other) const { return start < other.end && other.start < end; }
};

// Per pool, the span of every block.
std::vector<std::vector<Span>> spans_of(const std::vector<AllocationManager::Block>& blocks, size_t pool_count) {
  std::vector<std::vector<Span>> spans(pool_count, std::vector<Span>(blocks.size()));
  for (size_t p = 0; p < pool_count; ++p) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint64_t start = blocks[i].offsets[p];
      const uint64_t end = saturating_add(start, blocks[i].sizes[p]);
      if (end != start) spans[p][i] = {start, end};
    }
  }
  return spans;
}

// The sweep elements of every block with bytes in one pool.
IntervalTracker pool_intervals(const std::vector<Span>& spans) {
  IntervalTracker tracker;
  tracker.id_count = spans.size();
  tracker.elements.reserve(2 * spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].empty()) continue;
    tracker.elements.push_back({spans[i].start, i, false});
    tracker.elements.push_back({spans[i].end, i, true});
  }
  return tracker;
}

// True when blocks `a` and `b` overlap in a pool before `p`: that pool
// lists the pair already.
inline bool listed_before(const std::vector<std::vector<Span>>& spans, size_t p, uint64_t a, uint64_t b) {
  for (size_t q = 0; q < p; ++q) {
    if (spans[q][a].overlaps(spans[q][b])) return true;
  }
  return false;
}

// The pairs a later pool adds, from one sweep: few (most overlap in the
// first pool too), so they are kept as pairs and sorted into per-block
// partners (`earlier`; a block's range there is [earlier_from, earlier_to)).
struct PoolPairs {
  std::vector<uint32_t> earlier;
  std::vector<size_t> earlier_from, earlier_to;

  explicit PoolPairs(size_t nb) : earlier_from(nb, 0), earlier_to(nb, 0) {}
  size_t count(uint32_t b) const { return earlier_to[b] - earlier_from[b]; }
};

// Per block, how many blocks overlap it in one pool: those that start
// before it ends, less those that end where it starts or before, less
// itself. The first pool's lists are sized from these before the sweep
// writes them.
std::vector<uint32_t> overlap_counts(const std::vector<Span>& spans) {
  std::vector<uint64_t> starts, ends;
  for (const Span& span : spans) {
    if (span.empty()) continue;
    starts.push_back(span.start);
    ends.push_back(span.end);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::vector<uint32_t> counts(spans.size(), 0);
  for (size_t b = 0; b < spans.size(); ++b) {
    if (spans[b].empty()) continue;
    const auto starting = std::lower_bound(starts.begin(), starts.end(), spans[b].end) - starts.begin();
    const auto ended = std::upper_bound(ends.begin(), ends.end(), spans[b].start) - ends.begin();
    counts[b] = static_cast<uint32_t>(starting - ended - 1);
  }
  return counts;
}

// The first pool's pairs, which are most of them, written straight into
// the lists from one sweep. The sweep meets a pair at the start of the block
// that starts later, with the other still open: a block's partners are those
// open at its start and those whose starts the sweep meets while it is open,
// a run of consecutive entries of `starts` (the blocks in the sweep order of
// their starts), appended when it ends.
void write_first_pool(const std::vector<Span>& spans, std::vector<std::vector<uint32_t>>& lists) {
  IntervalTracker tracker = pool_intervals(spans);
  tracker.for_overlaps([&lists](uint64_t id, const std::vector<uint64_t>& open) {
    lists[id].insert(lists[id].end(), open.begin(), open.end());
  });
  // The tracker leaves its elements in the order it walked them.
  std::vector<uint32_t> starts;
  starts.reserve(spans.size());
  std::vector<size_t> run_from(spans.size(), 0);
  for (const IntervalTracker::Element& e : tracker.elements) {
    if (e.is_end) {
      std::vector<uint32_t>& list = lists[e.id];
      list.insert(list.end(), starts.begin() + static_cast<ptrdiff_t>(run_from[e.id]), starts.end());
    } else {
      run_from[e.id] = starts.size() + 1;
      starts.push_back(static_cast<uint32_t>(e.id));
    }
  }
}

PoolPairs sweep_later_pool(const std::vector<std::vector<Span>>& spans, size_t p) {
  const size_t nb = spans[p].size();
  std::vector<std::pair<uint32_t, uint32_t>> found;
  // Nearly every pair is listed by an earlier pool already: the test runs
  // millions of times, on the first pool's spans at hand.
  const Span* first = spans[0].data();
  pool_intervals(spans[p]).for_overlaps([&](uint64_t id, const std::vector<uint64_t>& open) {
    const Span mine = first[id];
    for (uint64_t other : open) {
      if (mine.overlaps(first[other]) || listed_before(spans, p, id, other)) continue;
      found.emplace_back(static_cast<uint32_t>(id), static_cast<uint32_t>(other));
    }
  });
  PoolPairs pairs(nb);
  for (const auto& [a, b] : found) {
    ++pairs.earlier_to[a];
    ++pairs.earlier_to[b];
  }
  size_t next = 0;
  for (size_t b = 0; b < nb; ++b) {
    pairs.earlier_from[b] = next;
    next += pairs.earlier_to[b];
    pairs.earlier_to[b] = pairs.earlier_from[b];
  }
  pairs.earlier.resize(next);
  for (const auto& [a, b] : found) {
    pairs.earlier[pairs.earlier_to[a]++] = b;
    pairs.earlier[pairs.earlier_to[b]++] = a;
  }
  return pairs;
}

// Appends `pairs`' partners of block `b` to `list`.
void append_pairs(const PoolPairs& pairs, uint32_t b, std::vector<uint32_t>& list) {
  const auto begin = pairs.earlier.begin();
  list.insert(list.end(), begin + static_cast<ptrdiff_t>(pairs.earlier_from[b]),
              begin + static_cast<ptrdiff_t>(pairs.earlier_to[b]));
}

}  // namespace

void LayerComposer::calculate_block_conflicts() {
  if (!block_conflicts.empty()) log_internal::throw_error("block conflicts already assigned");
  const size_t nb = blocks.size();
  block_conflicts.assign(nb, {});
  if (pools.chunks.empty()) return;
  // One sort-and-sweep per pool. A pair overlapping in several pools is
  // listed by the first of them only: a pair is new in pool p unless the
  // blocks' ranges overlap in an earlier pool, two comparisons per pool
  // instead of a bit matrix of nb * nb bits (whose 32-bit index wraps past
  // 65,535 blocks) or a search of the lists. Every list is sized once, and
  // the first pool's sweep writes its pairs into the lists directly.
  const std::vector<std::vector<Span>> spans = spans_of(blocks, pools.chunks.size());
  std::vector<PoolPairs> later_pools;
  later_pools.reserve(spans.size() - 1);
  for (size_t p = 1; p < spans.size(); ++p) later_pools.push_back(sweep_later_pool(spans, p));
  const std::vector<uint32_t> first_counts = overlap_counts(spans[0]);
  for (uint32_t b = 0; b < nb; ++b) {
    size_t count = first_counts[b];
    for (const PoolPairs& pairs : later_pools) count += pairs.count(b);
    block_conflicts[b].reserve(count);
  }
  write_first_pool(spans[0], block_conflicts);
  for (uint32_t b = 0; b < nb; ++b) {
    for (const PoolPairs& pairs : later_pools) append_pairs(pairs, b, block_conflicts[b]);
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
  // Every placed spec has a block: walking the specs in order and finding
  // each block by hash is cheaper than finding each spec in the tree.
  for (const auto& [id, spec] : specs) {
    usage.emplace(id, AllocationManager::BlockUsage{spec.checkpoint_id, block_of.at(id)});
  }
  auto handler = std::make_shared<ConflictHandler>(std::move(block_conflicts), blocks.size());
  return AllocationManager(pools, std::move(handler), std::move(blocks), std::move(usage));
}

}  // namespace kivo::mox_api::layeralloc
