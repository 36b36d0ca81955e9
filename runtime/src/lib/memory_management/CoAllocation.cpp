/*
 * Packs many tensors into a few large chunks of memory. The builder keeps one chunk per pool and
 * id, grows it as space is reserved, and records regions as a chunk, an offset and a size. build
 * turns that into a layout, and the spec inside it later makes one real allocation per chunk.
 * Sizes that would overflow stick at the maximum instead of wrapping to a small chunk.
 */
#include "runtime/src/lib/memory_management/CoAllocation"

#include <map>

#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/memory_management/KivoAllocator"
#include "runtime/src/lib/memory_management/internal/Align"

namespace kivo::runtime {

namespace {

// Rounded up to 512, or the largest representable size when rounding would
// wrap; such a chunk can never be allocated.
uint64_t round_up_saturating(uint64_t size) {
  // For example, 513 becomes 1024.
  uint64_t rounded = 0;
  return align_internal::round_up_512(size, rounded) ? rounded : UINT64_MAX;
}

}  // namespace

// Makes this spec large enough for both: a key in both takes the larger size, and a key in one is
// kept. {A: 512} with {A: 1024, B: 512} gives {A: 1024, B: 512}. The chunks are rebuilt in key
// order, so earlier chunk indices may no longer hold.
void CoAllocationSpec::enlarge(const CoAllocationSpec& other) {
  std::map<PoolWithId, uint64_t> sizes;
  for (const ChunkInfo& chunk : chunks) sizes[chunk.pool_and_id] = chunk.size;
  for (const ChunkInfo& chunk : other.chunks) {
    // A missing key starts at 0, so it takes the other spec's size.
    uint64_t& size = sizes[chunk.pool_and_id];
    size = std::max(size, chunk.size);
  }
  chunks.clear();
  chunks.reserve(sizes.size());
  for (const auto& [key, size] : sizes) chunks.push_back({key, size});
}

// Makes one allocation per chunk, in order. If one fails, the coallocation is dropped along with
// its hold on the earlier ones.
qv::Result<std::shared_ptr<const CoAllocation>> CoAllocationSpec::allocate(KivoAllocator& allocator) const {
  auto coallocation = std::make_shared<CoAllocation>();
  coallocation->allocations.reserve(chunks.size());
  coallocation->chunk_index.reserve(chunks.size());
  for (const ChunkInfo& chunk : chunks) {
    auto allocation = allocator.allocate(chunk.pool_and_id.first, chunk.size);
    if (!allocation.is_ok()) {
      return std::move(allocation).take_error().and_then("Failed to allocate coallocation chunk");
    }
    // The current count is the index the allocation gets in the push_back below.
    const bool inserted = coallocation->chunk_index.emplace(chunk.pool_and_id, coallocation->allocations.size()).second;
    KIVO_ASSERT(inserted, "broken CoAllocation invariant; same pool_and_id tag used twice");
    coallocation->allocations.push_back(std::move(*allocation));
  }
  return std::shared_ptr<const CoAllocation>(std::move(coallocation));
}

// Returns the chunk for this key, adding an empty one when it is new. The id is the chunk count
// before the push, so chunk_ids and spec.chunks must grow together.
uint32_t CoAllocationLayoutBuilder::find_chunk(const PoolWithId& pool_and_id) {
  auto [it, inserted] = chunk_ids.try_emplace(pool_and_id, static_cast<uint32_t>(spec.chunks.size()));
  if (inserted) spec.chunks.push_back({pool_and_id, 0});
  return it->second;
}

void CoAllocationLayoutBuilder::grow(uint32_t chunk, uint64_t bytes) {
  uint64_t& size = spec.chunks[chunk].size;
  size = bytes > UINT64_MAX - size ? UINT64_MAX : size + bytes;
}

// The region starts at the chunk's old end, which is why it is built before grow. Reserving 100
// and then 600 bytes in an empty chunk gives offsets 0 and 512 and a chunk size of 1536.
CoAllocationRegion CoAllocationLayoutBuilder::reserve_memory(PoolWithId pool_and_id, uint64_t size) {
  const uint64_t rounded = round_up_saturating(size);
  const uint32_t chunk = find_chunk(pool_and_id);
  const CoAllocationRegion region{chunk, spec.chunks[chunk].size, rounded};
  grow(chunk, rounded);
  return region;
}

// Pads the pool's chunk with id 0, creating it if needed. An empty chunk grows to one full
// alignment rather than staying at 0. A size of 1536 with alignment 1000 has remainder 536, so 464
// is added to reach 2000.
void CoAllocationLayoutBuilder::round_up(dbn_api::MemoryPool pool, uint64_t alignment) {
  const uint32_t chunk = find_chunk({pool, 0});
  if (alignment == 0) return;  // no multiple to round to
  uint64_t& size = spec.chunks[chunk].size;
  if (size == 0) {
    size = alignment;
    return;
  }
  const uint64_t remainder = size % alignment;
  if (remainder != 0) size = alignment - remainder > UINT64_MAX - size ? UINT64_MAX : size + (alignment - remainder);
}

// Records a region inside space that is already reserved; it does not grow the chunk or look for
// overlaps. The bounds test subtracts so that offs + size cannot wrap.
qv::Result<uint32_t> CoAllocationLayoutBuilder::add_region(CoAllocationRegion region) {
  if (region.chunk_id >= spec.chunks.size()) return qv::Error("invalid chunk_id {}", region.chunk_id);
  const uint64_t chunk_size = spec.chunks[region.chunk_id].size;
  if (region.size > chunk_size || region.offs > chunk_size - region.size) {
    return qv::Error("invalid chunk region (offs + size > chunk_size)");
  }
  regions.push_back(region);
  return static_cast<uint32_t>(regions.size() - 1);
}

qv::Result<uint32_t> CoAllocationLayoutBuilder::add_tensor(const TensorLayout& layout) {
  if (layout.shard_count() != 1) return qv::Error("TensorLayout was expected to have a single shard");
  return add_region(reserve_memory({layout.shard_pools[0], 0}, layout.shard_layouts[0].byte_size()));
}

// Reserves one block for the whole group and places each member at its own offset inside it.
// Everything that can return an error is checked before find_chunk, so a refused group leaves the
// builder unchanged.
qv::Result<std::vector<uint32_t>> CoAllocationLayoutBuilder::add_group(const GroupLayout& group) {
  auto pool = group.pool();
  if (!pool.is_ok()) return std::move(pool).take_error();
  for (const GroupLayout::SubTensor& member : group.sub_tensors) {
    if (member.layout == nullptr) return qv::Error("Tried to create a GroupLayout with a null SubTensor layout!");
    if (member.layout->shard_count() == 0) {
      return qv::Error("Tried to create a GroupLayout with a discontiguous SubTensor layout: {}", *member.layout);
    }
  }
  const uint32_t chunk = find_chunk({*pool, 0});
  const uint64_t base = spec.chunks[chunk].size;
  grow(chunk, round_up_saturating(group.size));
  std::vector<uint32_t> ids;
  ids.reserve(group.sub_tensors.size());
  for (const GroupLayout::SubTensor& member : group.sub_tensors) {
    // Members keep their exact byte size; only the group as a whole is rounded. Each must end
    // within the reserved block, or the assert below fails.
    auto id = add_region({chunk, base + member.offset, member.layout->shard_layouts[0].byte_size()});
    KIVO_ASSERT(id.is_ok(), "add_region failed unexpectedly");
    ids.push_back(*id);
  }
  return ids;
}

// Callable only on an rvalue, since it moves the contents out. The ids are cleared because they
// index the chunks that were moved.
std::shared_ptr<const CoAllocationLayout> CoAllocationLayoutBuilder::build() && {
  auto layout = std::make_shared<CoAllocationLayout>();
  layout->regions = std::move(regions);
  layout->spec = std::move(spec);
  chunk_ids.clear();
  return layout;
}

}  // namespace kivo::runtime
