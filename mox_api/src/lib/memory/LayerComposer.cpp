#include "mox_api/src/lib/memory/LayerComposer"

#include <algorithm>

#include "kivo/dbn_api/MemoryPool"
#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api::layeralloc {
namespace {

using Spec = LayerComposer::AllocationSpec;

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The order in which a layer packs its data from the top; `first` is the
// data id's first request in the layer's DataRequest list.
struct BlockSorting {
  uint64_t key = 0;
  allocation_id_t id = 0;
  uint32_t first = 0;
};

// One data request of a layer, `position` in the layer's placement order.
struct DataRequest {
  uint64_t data_id = 0;
  uint32_t position = 0;
  const LayerComposer::AllocationSpec* spec = nullptr;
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
  for (const LayerAllocationBuilder::OrderedGroup& ordered : builder.priority_order()) {
    std::vector<Spec> group_specs;
    if (!make_specs(*ordered.group, pool_index, group_specs)) {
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
  out.reserve(group.allocations.size());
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

namespace {

// The layer's data requests grouped by data id, each id's requests in
// placement order.
std::vector<DataRequest> data_requests_of(const LayerComposer::AllocationLayer& layer,
                                          const std::map<allocation_id_t, Spec>& specs) {
  std::vector<DataRequest> requests;
  requests.reserve(layer.data_allocation_ids.size());
  for (allocation_id_t id : layer.data_allocation_ids) {
    const Spec& spec = specs.at(id);
    requests.push_back({spec.data_id, static_cast<uint32_t>(requests.size()), &spec});
  }
  std::sort(requests.begin(), requests.end(), [](const DataRequest& a, const DataRequest& b) {
    return a.data_id != b.data_id ? a.data_id < b.data_id : a.position < b.position;
  });
  return requests;
}

bool repeats_data_id(const std::vector<DataRequest>& requests, size_t i) {
  return i != 0 && requests[i].data_id == requests[i - 1].data_id;
}

// One block per data id, packed in this order: the first request of an id
// gives its block's size and key.
std::vector<BlockSorting> packing_order(const std::vector<DataRequest>& requests, uint32_t layer) {
  std::vector<BlockSorting> order;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (repeats_data_id(requests, i)) continue;
    order.push_back({data_sort_key(*requests[i].spec, layer), requests[i].spec->id, static_cast<uint32_t>(i)});
  }
  std::sort(order.begin(), order.end(), [](const BlockSorting& a, const BlockSorting& b) {
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  });
  return order;
}

}  // namespace

void LayerComposer::assign_data_addresses(uint32_t layer_index) {
  const AllocationLayer& layer = layers[layer_index];
  const size_t n = pools.chunks.size();
  std::vector<uint64_t> top(n);
  std::vector<uint64_t> slack(n);
  for (size_t p = 0; p < n; ++p) {
    top[p] = pools.chunks[p].size;
    slack[p] = saturating_sub(top[p], saturating_add(layer.usage[p].first, layer.usage[p].second));
  }
  const std::vector<DataRequest> requests = data_requests_of(layer, specs);
  std::vector<uint32_t> block_of_request(requests.size(), 0);
  for (const BlockSorting& entry : packing_order(requests, layer_index)) {
    const Spec& spec = *requests[entry.first].spec;
    for (size_t p = 0; p < n; ++p) top[p] = saturating_sub(top[p], spec.sizes[p]);
    block_of_request[entry.first] = new_block(top, spec.sizes, layer_index);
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
  // Later requests of an id share the block of its first.
  for (size_t i = 0; i < requests.size(); ++i) {
    if (repeats_data_id(requests, i)) block_of_request[i] = block_of_request[i - 1];
    block_of[requests[i].spec->id] = block_of_request[i];
  }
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

// One pool's sweep: a start and an end per block with bytes there, in
// address order with ends before starts at one address (touching blocks
// never meet). `tag` is the block index, with kSweepStart added for a
// start; the index breaks the remaining ties, so the lists come out the
// same every run.
constexpr uint64_t kSweepStart = uint64_t{1} << 32;

struct SweepEvent {
  uint64_t address = 0;
  uint64_t tag = 0;

  uint32_t block() const { return static_cast<uint32_t>(tag); }
  bool is_start() const { return (tag & kSweepStart) != 0; }
  bool operator<(const SweepEvent& other) const {
    return address != other.address ? address < other.address : tag < other.tag;
  }
};

std::vector<SweepEvent> sweep_events(const std::vector<Span>& spans) {
  std::vector<SweepEvent> events;
  events.reserve(2 * spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].empty()) continue;
    events.push_back({spans[i].start, kSweepStart | i});
    events.push_back({spans[i].end, i});
  }
  std::sort(events.begin(), events.end());
  return events;
}

// The blocks open at the sweep position, in no particular order; `also`
// keeps one value per open block beside its index.
template <typename Also>
struct OpenBlocks {
  std::vector<uint32_t> ids;
  std::vector<Also> also;
  std::vector<uint32_t> slot;  // per block: its position while open

  explicit OpenBlocks(size_t nb) : slot(nb, 0) {
    ids.reserve(nb);
    also.reserve(nb);
  }
  void open(uint32_t id, Also value) {
    slot[id] = static_cast<uint32_t>(ids.size());
    ids.push_back(id);
    also.push_back(value);
  }
  // The last open block takes the closing block's position.
  void close(uint32_t id) {
    const uint32_t at = slot[id];
    ids[at] = ids.back();
    also[at] = also.back();
    slot[ids[at]] = at;
    ids.pop_back();
    also.pop_back();
  }
};

// Per block, how many blocks overlap it in the first pool: those open at
// its start and those starting while it is open. The lists are sized from
// these before the sweep writes them.
std::vector<uint32_t> first_pool_counts(const std::vector<SweepEvent>& events, size_t nb) {
  std::vector<uint32_t> counts(nb, 0), started_before(nb, 0);
  uint32_t open = 0, started = 0;
  for (const SweepEvent& e : events) {
    const uint32_t b = e.block();
    if (e.is_start()) {
      counts[b] = open++;
      started_before[b] = ++started;
    } else {
      counts[b] += started - started_before[b];
      --open;
    }
  }
  return counts;
}

// The first pool's pairs, which are most of them, written straight into
// the lists: a block's partners are those open at its start, appended
// there, and those whose starts the sweep meets while it is open, a run of
// consecutive entries of `starts` appended at its end.
void write_first_pool(const std::vector<SweepEvent>& events, std::vector<std::vector<uint32_t>>& lists) {
  OpenBlocks<bool> open(lists.size());
  std::vector<uint32_t> starts;
  starts.reserve(lists.size());
  std::vector<uint32_t> run_from(lists.size(), 0);
  for (const SweepEvent& e : events) {
    const uint32_t b = e.block();
    std::vector<uint32_t>& list = lists[b];
    if (e.is_start()) {
      list.insert(list.end(), open.ids.begin(), open.ids.end());
      open.open(b, false);
      run_from[b] = static_cast<uint32_t>(starts.size() + 1);
      starts.push_back(b);
    } else {
      list.insert(list.end(), starts.begin() + run_from[b], starts.end());
      open.close(b);
    }
  }
}

// True when blocks `a` and `b` overlap in a pool in [from, to): that pool
// lists the pair already.
inline bool listed_in(const std::vector<std::vector<Span>>& spans, size_t from, size_t to, uint32_t a, uint32_t b) {
  for (size_t q = from; q < to; ++q) {
    if (spans[q][a].overlaps(spans[q][b])) return true;
  }
  return false;
}

// Whether blocks `a` and `b` of pool p are new there: they overlap in no
// earlier pool. The first pool's spans of the candidates sit beside them, so
// that this test, which nearly every candidate fails, runs without branches
// over contiguous memory into `unlisted`; the few left are tested against the
// pools in between. Returns how many of `unlisted` are new.
size_t new_partners(const std::vector<std::vector<Span>>& spans, size_t p, uint32_t block, const uint32_t* ids,
                    const Span* first, size_t count, uint32_t* unlisted) {
  const Span mine = spans[0][block];
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    unlisted[kept] = ids[i];
    kept += static_cast<size_t>((first[i].end <= mine.start) | (mine.end <= first[i].start));
  }
  if (p == 1) return kept;
  size_t left = 0;
  for (size_t i = 0; i < kept; ++i) {
    if (!listed_in(spans, 1, p, block, unlisted[i])) unlisted[left++] = unlisted[i];
  }
  return left;
}

// The pairs pool p adds to those of earlier pools. Its sweep meets a pair
// at the start of the block that starts later, with the other open: `runs`
// keeps those partners of each block in sweep order. The other side of the
// pairs is the same runs regrouped by partner (few pairs, in a buffer that
// stays in cache), so that both sides go into the lists front to back.
struct LaterPairs {
  struct Run {
    uint32_t block = 0;
    uint32_t from = 0, to = 0;  // in `partners`
  };
  std::vector<uint32_t> partners;
  std::vector<Run> runs;

  LaterPairs(const std::vector<std::vector<Span>>& spans, size_t p) {
    const size_t nb = spans[p].size();
    OpenBlocks<Span> open(nb);
    std::vector<uint32_t> unlisted(nb);
    for (const SweepEvent& e : sweep_events(spans[p])) {
      const uint32_t b = e.block();
      if (!e.is_start()) {
        open.close(b);
        continue;
      }
      const size_t kept =
          new_partners(spans, p, b, open.ids.data(), open.also.data(), open.ids.size(), unlisted.data());
      if (kept != 0) {
        const auto from = static_cast<uint32_t>(partners.size());
        partners.insert(partners.end(), unlisted.begin(), unlisted.begin() + static_cast<ptrdiff_t>(kept));
        runs.push_back({b, from, static_cast<uint32_t>(partners.size())});
      }
      open.open(b, spans[0][b]);
    }
  }

  // Adds both sides of every pair to `counts`.
  void count(std::vector<uint32_t>& counts) const {
    for (const Run& run : runs) counts[run.block] += run.to - run.from;
    for (uint32_t other : partners) ++counts[other];
  }

  void append_to(std::vector<std::vector<uint32_t>>& lists) const {
    for (const Run& run : runs) {
      lists[run.block].insert(lists[run.block].end(), partners.begin() + run.from, partners.begin() + run.to);
    }
    // Per partner, where its blocks go in `regrouped`: after those of the
    // partners before it.
    std::vector<uint32_t> next(lists.size() + 1, 0);
    for (uint32_t other : partners) ++next[other + 1];
    for (size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
    std::vector<uint32_t> regrouped(partners.size());
    for (const Run& run : runs) {
      for (uint32_t i = run.from; i < run.to; ++i) regrouped[next[partners[i]]++] = run.block;
    }
    // `next` now holds where each partner's blocks end.
    uint32_t from = 0;
    for (size_t b = 0; b < lists.size(); ++b) {
      lists[b].insert(lists[b].end(), regrouped.begin() + from, regrouped.begin() + next[b]);
      from = next[b];
    }
  }
};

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
  std::vector<LaterPairs> later_pools;
  later_pools.reserve(spans.size() - 1);
  for (size_t p = 1; p < spans.size(); ++p) later_pools.emplace_back(spans, p);
  const std::vector<SweepEvent> first_events = sweep_events(spans[0]);
  std::vector<uint32_t> counts = first_pool_counts(first_events, nb);
  for (const LaterPairs& pairs : later_pools) pairs.count(counts);
  for (uint32_t b = 0; b < nb; ++b) block_conflicts[b].reserve(counts[b]);
  write_first_pool(first_events, block_conflicts);
  for (const LaterPairs& pairs : later_pools) pairs.append_to(block_conflicts);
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
