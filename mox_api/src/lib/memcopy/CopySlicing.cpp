/*
 * Works out how HBM chunks are copied between HBM and DDR in slices, each pool's slice being split
 * over four streams. create checks the chunks, takes the slice count and stream cap from the
 * largest one, and fills a PoolInfo for each vsnode and HBM pool. Specs, host attributes and plans
 * are all derived from those entries, so their sizes agree. A stream with blocks goes into the
 * slice plan; one marked empty goes into the scratch plan with a small placeholder count.
 * derive_slice_allocation then cuts one slice's window out of a full allocation, under the keys
 * the slice plan uses.
 */
#include "kivo/mox_api/CopySlicing"

#include <algorithm>
#include <map>
#include <utility>

#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/strings/FormatAdapters"
#include "runtime/src/lib/KivoSchedule"

namespace kivo::mox_api {

using dbn_api::MemoryLocation;
using dbn_api::MemoryPool;
using runtime::CoAllocationPlan;
using runtime::PoolWithId;

namespace {

constexpr uint32_t kStreamQuantum = 16;       // blocks; streams 1 to 3 hold multiples of it
constexpr uint32_t kMaxStreamBlocks = 2097152;  // 1 GiB of blocks
// The largest block count for which B + kMaxSliceBlocks - 1 stays in 32 bits:
// past it the slice count wraps and the slices cover only part of a chunk.
constexpr uint64_t kMaxChunkBlocks = 0xFFFFFFFFull - (CopySlicing::kMaxSliceBlocks - 1);

std::string chunk_text(const PoolWithId& key) {
  return qv::format("{} tag {}", key.first.to_string(), static_cast<unsigned>(key.second));
}

// The refusals that keep every counted block covered by the streams.
qv::Result<void> check_coverable(const PoolWithId& key, uint64_t size, unsigned num_vsnodes,
                                 unsigned num_hbm_pools) {
  // create looks chunks up by hbm_key, which has tag 0, and only for pools within both counts. A
  // chunk under another key would be left out of the copy without any error, so it is refused
  // here.
  if (key.second != 0 || key.first.vsnode_id >= num_vsnodes || key.first.hbm_pool_id >= num_hbm_pools) {
    return qv::Error("HBM chunk {} is not covered by the memory-copy streams ({} vsnodes, {} HBM pools, tag 0)",
                     chunk_text(key), num_vsnodes, num_hbm_pools);
  }
  // Compared in 64 bits, before create narrows the count to 32.
  if (size / CopySlicing::BLOCK_SIZE > kMaxChunkBlocks) {
    return qv::Error("HBM chunk {} of {} bytes is too large for the memory-copy streams (at most {} blocks)",
                     chunk_text(key), size, kMaxChunkBlocks);
  }
  return {};
}

// The HBM chunks of `spec` by key, each checked.
qv::Result<std::map<PoolWithId, uint64_t>> get_validated_hbm_chunks(const runtime::CoAllocationSpec& spec,
                                                                    unsigned num_vsnodes,
                                                                    unsigned num_hbm_pools) {
  std::map<PoolWithId, uint64_t> chunks;
  for (const auto& chunk : spec.chunks) {
    if (chunk.pool_and_id.first.location != MemoryLocation::kHBM) continue;
    // emplace keeps the first size, so without this refusal the second chunk's size would be lost.
    if (!chunks.emplace(chunk.pool_and_id, chunk.size).second) {
      return qv::Error("The same HBM pool is specified twice in the plan");
    }
    // Later code counts in whole blocks; the division would drop the bytes of a partial block at
    // the end.
    if (chunk.size % CopySlicing::BLOCK_SIZE != 0) {
      return qv::Error("Chunks must be BLOCK_SIZE ({}) aligned", CopySlicing::BLOCK_SIZE);
    }
    QV_TRY(check_coverable(chunk.pool_and_id, chunk.size, num_vsnodes, num_hbm_pools));
  }
  return chunks;
}

// A division rounded up, with a floor of one slice. With no blocks, rounded is kMaxSliceBlocks - 1
// and the plain quotient would be 0, by which stream_cap and assign_streams would then divide. One
// block more than kMaxSliceBlocks gives 2.
uint32_t slice_count(uint32_t largest_blocks) {
  const uint32_t rounded = largest_blocks + (CopySlicing::kMaxSliceBlocks - 1);
  return rounded >= CopySlicing::kMaxSliceBlocks ? rounded / CopySlicing::kMaxSliceBlocks : 1;
}

// The largest per-stream block count, shared by every pool: about a third of
// the largest slice, a multiple of 16 between 16 and 2,097,152.
uint32_t stream_cap(uint32_t largest_blocks, uint32_t num_slices) {
  const uint32_t per_slice = (largest_blocks + num_slices - 1) / num_slices;
  // Limited to kMaxStreamBlocks - 17 so that adding 17 below lands on kMaxStreamBlocks at most.
  const uint32_t third = std::min<uint32_t>(per_slice / 3, kMaxStreamBlocks - 17);
  // Adding 17 before rounding down gives at least 16, and at least third + 2, so three capped
  // streams can hold the slice as long as the limit above does not apply. For 100 blocks per
  // slice, third is 33 and the cap is 50 / 16 * 16 = 48.
  return (third + 17) / kStreamQuantum * kStreamQuantum;
}

// Splits one pool's slice over the four streams (head, then three capped
// multiples of 16, each kept at least 16 while blocks remain for it).
void assign_streams(CopySlicing::PoolInfo& info, uint32_t num_blocks, uint32_t num_slices, uint32_t cap) {
  info.num_blocks = num_blocks;
  // Rounded up, so that num_slices windows of this size reach the pool's last block: 100 blocks in
  // 3 slices give 34 per slice. derive_slice_allocation deals with the excess.
  info.blocks_per_slice = (num_blocks - 1 + num_slices) / num_slices;
  info.stream_empty = {};
  if (num_blocks == 0) {
    info.blocks_per_slice = 0;
    // The head's placeholder is 1 block; the loop at the end gives the other three 16 each, so a
    // pool without blocks has all four streams marked empty yet no count of zero.
    info.stream_blocks = {1, 0, 0, 0};
    info.stream_empty[0] = true;
  } else {
    const uint32_t p = info.blocks_per_slice;
    // The head takes the remainder modulo 16, or a full 16 when there is none. It is thus never
    // zero, and what is left for streams 1 to 3 is a multiple of 16.
    info.stream_blocks[0] = p % kStreamQuantum == 0 ? kStreamQuantum : p % kStreamQuantum;
  }
  const uint32_t rest = num_blocks == 0 ? 0 : info.blocks_per_slice - info.stream_blocks[0];
  // r1, r2 and r3 hand out the rest in quanta of 16, first come first served. Stream 1 then leaves
  // r2 and r3 free, and stream 2 leaves r3 free, so a large early stream cannot starve a later
  // one.
  const uint32_t r1 = std::min(rest, kStreamQuantum);
  const uint32_t r2 = std::min(rest - r1, kStreamQuantum);
  const uint32_t r3 = std::min(rest - r1 - r2, kStreamQuantum);
  auto& s = info.stream_blocks;
  // With 100 blocks per slice and a cap of 48, the head has 4 and the rest is 96: stream 1 takes
  // min(48, 64) = 48, stream 2 min(48, 32) = 32 and stream 3 the last 16.
  s[1] = std::min(cap, rest - r2 - r3);
  s[2] = std::min(cap, rest - s[1] - r3);
  // Without this check, the min below would cut off the surplus and those blocks would not be
  // copied.
  if (rest - s[1] - s[2] > cap) log_internal::throw_error("Remaining blocks after stream assignment!");
  s[3] = std::min(cap, rest - s[1] - s[2]);
  for (unsigned stream = 1; stream < 4; ++stream) {
    // The count becomes nonzero only after the real shares are settled. From here on stream_empty,
    // not the count, tells whether a stream carries blocks of the pool.
    if (s[stream] == 0) {
      s[stream] = kStreamQuantum;
      info.stream_empty[stream] = true;
    }
  }
}

const char* side_word(CopySlicing::PlanType side) { return side == CopySlicing::kHbm ? "hbm" : "ddr"; }

// The one physical tensor of `name`; `none_ok` accepts a missing tensor.
qv::Result<qv::optional<runtime::physical_tensor_id_t>> single_physical_tensor(runtime::KivoSchedule& schedule,
                                                                               const std::string& name,
                                                                               bool none_ok) {
  // With none_ok a missing tensor gives an empty optional; several tensors are an error either
  // way.
  auto ids = schedule.component_physical_tensors(name);
  if (ids.empty() && none_ok) return qv::optional<runtime::physical_tensor_id_t>();
  if (ids.size() != 1) return qv::Error("Expected single physical tensor for {} (got {})", name, ids.size());
  return qv::optional<runtime::physical_tensor_id_t>(ids.front());
}

}  // namespace

// Leaves the pool entries for create to fill. The product is widened first, so it is computed as
// size_t.
CopySlicing::CopySlicing(unsigned num_vsnodes, unsigned char num_hbm_pools, unsigned num_slices)
    : num_vsnodes(num_vsnodes),
      num_hbm_pools(num_hbm_pools),
      num_slices(num_slices),
      pools(static_cast<size_t>(num_vsnodes) * num_hbm_pools) {}

qv::Result<CopySlicing> CopySlicing::create(unsigned num_vsnodes, unsigned char num_hbm_pools,
                                            const runtime::CoAllocationSpec& spec) {
  QV_ASSIGN_OR_RETURN(auto chunks, get_validated_hbm_chunks(spec, num_vsnodes, num_hbm_pools));
  uint64_t largest = 0;
  for (const auto& [key, size] : chunks) largest = std::max(largest, size / BLOCK_SIZE);
  const auto largest_blocks = static_cast<uint32_t>(largest);  // checked to fit above
  const uint32_t slices = slice_count(largest_blocks);
  const uint32_t cap = stream_cap(largest_blocks, slices);
  CopySlicing slicing(num_vsnodes, num_hbm_pools, slices);
  // Pools without a chunk are filled in too, with 0 blocks, so that each of their streams gets a
  // placeholder. All pools share the slice count and cap of the largest chunk.
  slicing.for_pools([&](unsigned vsnode, unsigned char pool, PoolInfo& info) {
    auto it = chunks.find(hbm_key(vsnode, pool));
    const auto blocks = it == chunks.end() ? 0u : static_cast<uint32_t>(it->second / BLOCK_SIZE);
    assign_streams(info, blocks, slices, cap);
  });
  return slicing;
}

void CopySlicing::for_pools(const std::function<void(unsigned, unsigned char, PoolInfo&)>& fn) {
  for (uint32_t vsnode = 0; vsnode < num_vsnodes; ++vsnode) {
    for (unsigned pool = 0; pool < num_hbm_pools; ++pool) {
      // Entries are stored vsnode by vsnode; both overloads must use the same index.
      fn(vsnode, static_cast<unsigned char>(pool), pools[static_cast<size_t>(vsnode) * num_hbm_pools + pool]);
    }
  }
}

// Stops at the first error and returns it.
qv::Result<void> CopySlicing::for_pools(
    const std::function<qv::Result<void>(unsigned, unsigned char, const PoolInfo&)>& fn) const {
  for (uint32_t vsnode = 0; vsnode < num_vsnodes; ++vsnode) {
    for (unsigned pool = 0; pool < num_hbm_pools; ++pool) {
      QV_TRY(fn(vsnode, static_cast<unsigned char>(pool), pools[static_cast<size_t>(vsnode) * num_hbm_pools + pool]));
    }
  }
  return {};
}

uint64_t CopySlicing::total_size_in_bytes() const {
  uint64_t total = 0;
  for (const auto& info : pools) total += uint64_t{info.num_blocks} * BLOCK_SIZE;
  return total;
}

// Pools without blocks get no chunk, which derive_slice_allocation accepts. The DDR side mirrors
// the HBM sizes, one chunk per HBM pool.
runtime::CoAllocationSpec CopySlicing::create_allocation_spec(PlanType side) const {
  runtime::CoAllocationSpec spec;
  (void)for_pools([&](unsigned vsnode, unsigned char pool, const PoolInfo& info) -> qv::Result<void> {
    if (info.num_blocks != 0) spec.chunks.push_back({side_key(side, vsnode, pool), uint64_t{info.num_blocks} * BLOCK_SIZE});
    return {};
  });
  return spec;
}

runtime::CoAllocationSpec CopySlicing::create_scratch_allocation_spec() const {
  runtime::CoAllocationSpec spec;
  std::vector<bool> has_scratch(num_vsnodes, false);
  (void)for_pools([&](unsigned vsnode, unsigned char, const PoolInfo& info) -> qv::Result<void> {
    const bool any_empty = std::find(info.stream_empty.begin(), info.stream_empty.end(), true) != info.stream_empty.end();
    // One chunk serves the whole vsnode, however many of its streams are empty.
    if (any_empty && !has_scratch[vsnode]) {
      has_scratch[vsnode] = true;
      spec.chunks.push_back({scratch_key(vsnode), kScratchBytes});
    }
    return {};
  });
  return spec;
}

std::unordered_map<std::string, runtime::HostAttribute> CopySlicing::get_host_attributes(
    const std::string& prefix) const {
  std::unordered_map<std::string, runtime::HostAttribute> attributes;
  (void)for_pools([&](unsigned vsnode, unsigned char pool, const PoolInfo& info) -> qv::Result<void> {
    for (unsigned stream = 0; stream < 4; ++stream) {
      // Empty streams are published too, with their placeholder counts of 1 or 16.
      attributes[host_attribute_name(prefix, vsnode, pool, stream)] =
          runtime::HostAttribute::int64(static_cast<int64_t>(info.stream_blocks[stream]));
    }
    return {};
  });
  return attributes;
}

qv::Result<CoAllocationPlan> CopySlicing::create_slice_plan(runtime::KivoSchedule& schedule,
                                                            const std::string& prefix, PlanType side) const {
  runtime::CoAllocationLayoutBuilder builder;
  std::map<runtime::physical_tensor_id_t, runtime::coalloc_region_id_t> tensors;
  QV_TRY(for_pools([&](unsigned vsnode, unsigned char pool, const PoolInfo& info) -> qv::Result<void> {
    for (unsigned stream = 0; stream < 4; ++stream) {
      // create_scratch_plan takes exactly the streams skipped here. The ones left add up to
      // blocks_per_slice, the size of the window derive_slice_allocation cuts for this pool.
      if (info.stream_empty[stream]) continue;
      auto region = builder.reserve_memory(side_key(side, vsnode, pool), uint64_t{info.stream_blocks[stream]} * BLOCK_SIZE);
      QV_ASSIGN_OR_RETURN(auto index, builder.add_region(region));
      QV_ASSIGN_OR_RETURN(auto id, single_physical_tensor(
                                       schedule, tensor_name(prefix, side_word(side), vsnode, pool, stream), false));
      tensors.emplace(*id, index);
    }
    return {};
  }));
  return CoAllocationPlan(std::move(builder).build(), std::move(tensors));
}

qv::Result<CoAllocationPlan> CopySlicing::create_scratch_plan(runtime::KivoSchedule& schedule,
                                                              const std::string& prefix) const {
  runtime::CoAllocationLayoutBuilder builder;
  std::map<uint32_t, runtime::coalloc_region_id_t> scratch_regions;
  std::map<runtime::physical_tensor_id_t, runtime::coalloc_region_id_t> tensors;
  QV_TRY(for_pools([&](unsigned vsnode, unsigned char pool, const PoolInfo& info) -> qv::Result<void> {
    for (unsigned stream = 0; stream < 4; ++stream) {
      if (!info.stream_empty[stream]) continue;
      auto found = scratch_regions.find(vsnode);
      // The region is reserved at the vsnode's first empty stream and reused for the rest, on both
      // the HBM and the DDR side.
      if (found == scratch_regions.end()) {
        QV_ASSIGN_OR_RETURN(auto index, builder.add_region(builder.reserve_memory(scratch_key(vsnode), kScratchBytes)));
        found = scratch_regions.emplace(vsnode, index).first;
      }
      for (PlanType side : {kHbm, kDdr}) {
        QV_ASSIGN_OR_RETURN(auto id, single_physical_tensor(schedule, tensor_name(prefix, side_word(side), vsnode, pool, stream),
                                                            side == kDdr));
        if (id) tensors.emplace(*id, found->second);
      }
    }
    return {};
  }));
  return CoAllocationPlan(std::move(builder).build(), std::move(tensors));
}

qv::Result<std::shared_ptr<runtime::CoAllocation>> CopySlicing::derive_slice_allocation(
    const runtime::CoAllocation& allocation, unsigned slice, PlanType side) const {
  auto result = std::make_shared<runtime::CoAllocation>();
  result->allocations.reserve(allocation.allocations.size());
  QV_TRY(for_pools([&](unsigned vsnode, unsigned char pool, const PoolInfo& info) -> qv::Result<void> {
    const PoolWithId key = side_key(side, vsnode, pool);
    auto it = allocation.chunk_index.find(key);
    if (it == allocation.chunk_index.end()) {
      // A missing chunk is fine only for a pool without blocks, for which create_allocation_spec
      // made none.
      if (info.num_blocks != 0) return qv::Error("derive_slice_allocation: incompatible allocation");
      return {};
    }
    // The start is pulled back so that the window ends inside the chunk, and late slices may
    // overlap earlier ones. With 100 blocks in 3 slices of 34, the starts are 0, 34 and min(68,
    // 66) = 66, so blocks 66 and 67 are covered twice. The subtraction cannot wrap, since
    // blocks_per_slice never exceeds num_blocks.
    const uint64_t first_block =
        std::min<uint64_t>(uint64_t{slice} * info.blocks_per_slice, info.num_blocks - info.blocks_per_slice);
    QV_ASSIGN_OR_RETURN(auto sub, allocation.allocations.at(it->second)->create_suballocation(
                                      first_block * BLOCK_SIZE, uint64_t{info.blocks_per_slice} * BLOCK_SIZE));
    // The index is taken before the push, while the size is still the new entry's position.
    result->chunk_index[key] = result->allocations.size();
    result->allocations.push_back(std::move(sub));
    return {};
  }));
  return result;
}

PoolWithId CopySlicing::hbm_key(unsigned vsnode, unsigned char pool) {
  return {MemoryPool{vsnode, MemoryLocation::kHBM, pool}, 0};
}

// DDR has no pool per HBM pool, so the HBM pool number goes into the tag to keep the chunks of a
// vsnode apart.
PoolWithId CopySlicing::ddr_key(unsigned vsnode, unsigned char pool) {
  return {MemoryPool{vsnode, MemoryLocation::kDDR, 255}, pool};
}

// Equal to ddr_key for pool 0, so the scratch chunk needs a spec and plan apart from those of the
// DDR side.
PoolWithId CopySlicing::scratch_key(unsigned vsnode) { return {MemoryPool{vsnode, MemoryLocation::kDDR, 255}, 0}; }

PoolWithId CopySlicing::side_key(PlanType side, unsigned vsnode, unsigned char pool) {
  return side == kHbm ? hbm_key(vsnode, pool) : ddr_key(vsnode, pool);
}

std::string CopySlicing::host_attribute_name(const std::string& prefix, unsigned vsnode, unsigned char pool,
                                             unsigned stream) {
  return qv::format("{}S_{}_{}_{}", prefix, vsnode, static_cast<unsigned>(pool), stream);
}

// These names must match the schedule's component names exactly, as the plans look tensors up by
// them.
std::string CopySlicing::tensor_name(const std::string& prefix, const char* side_word, unsigned vsnode,
                                     unsigned char pool, unsigned stream) {
  return qv::format("{}{}_{}_{}_{}", prefix, side_word, vsnode, static_cast<unsigned>(pool), stream);
}

}  // namespace kivo::mox_api
