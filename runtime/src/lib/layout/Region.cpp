/*
 * Turns an allocation, a shard or a whole tensor into lists of byte ranges, each list tied to the
 * allocation its offsets count from. Slices for a single shard are in that shard's own
 * coordinates; slices for a tensor are logical and are first shifted into each shard, skipping
 * shards they miss. The byte ranges of shards come from faster_region_list, while the code here
 * validates, localises and marks replicas.
 */
#include "runtime/src/lib/layout/Region"

#include <algorithm>

#include "runtime/src/lib/layout/internal/RegionCompute"

namespace kivo::runtime {

using memory_management::MemoryAllocation;

namespace {

// A tensor made by make_tensor, allocate_tensor or make_remote always has a
// layout; one assembled by hand might not.
qv::Result<void> has_layout(const KivoTensor& tensor) {
  // A tensor with neither layout nor allocations passes, since it is merely empty.
  if (tensor.layout == nullptr && !tensor.allocations.empty()) {
    return qv::Error("Can't create a region list for tensor {}, which has no layout!", tensor);
  }
  return {};
}

// Success also proves the layout is there: a shard in range means there are allocations, and
// has_layout refuses those without a layout. Callers may then dereference it.
qv::Result<void> has_shard(const KivoTensor& tensor, uint32_t shard) {
  if (auto ok = has_layout(tensor); !ok.is_ok()) return std::move(ok).take_error();
  if (shard >= tensor.allocations.size()) {
    return qv::Error("Can't create a region list for shard {} of tensor {}. This tensor only has {} shards!", shard,
                     tensor, tensor.allocations.size());
  }
  return {};
}

}  // namespace

qv::Result<RegionList> RegionList::region_list(std::shared_ptr<const MemoryAllocation> allocation) {
  if (allocation == nullptr) return qv::Error("Can't create a region list from a null MemoryAllocation!");
  // Read before the allocation is moved into the list below.
  const uint64_t size = allocation->size();
  return RegionList{std::move(allocation), {Region{0, size}}, TENSOR_DTYPE_UINT8, false};
}

qv::Result<RegionList> RegionList::region_list(const KivoTensor& tensor, uint32_t shard) {
  // Needed although the overload called below repeats it, because the shard's shape is read first.
  if (auto ok = has_shard(tensor, shard); !ok.is_ok()) return std::move(ok).take_error();
  const std::vector<Slice> slices = full_slices(tensor.layout->shard_layouts[shard].shape);
  return region_list(tensor, shard, slices);
}

qv::Result<RegionList> RegionList::region_list(const KivoTensor& tensor, uint32_t shard,
                                               qv::span<const Slice> slices) {
  if (auto ok = has_shard(tensor, shard); !ok.is_ok()) return std::move(ok).take_error();
  const ContiguousTensorLayout& layout = tensor.layout->shard_layouts[shard];
  auto regions = region_internal::faster_region_list(layout, slices);
  if (!regions.is_ok()) return std::move(regions).take_error();
  return RegionList{tensor.allocations[shard], std::move(*regions), layout.dtype, false};
}

std::vector<RegionList> RegionList::region_list(const KivoTensor& tensor) {
  std::vector<RegionList> lists;
  lists.reserve(tensor.allocations.size());
  for (uint32_t shard = 0; shard < tensor.allocations.size(); ++shard) {
    // This form cannot return an error and unwraps each result untested, so the tensor needs a
    // layout that the region computation supports.
    lists.push_back(*region_list(tensor, shard));
  }
  return lists;
}

namespace {

// A logical slice seen from a shard that starts at `offset` and has `extent`
// elements in that dimension.
Slice localise(const Slice& slice, uint64_t offset, uint64_t extent) {
  Slice local = slice;
  // A slice that begins before the shard enters at its first selected index inside. Start 1 with
  // step 3 selects 1, 4, 7; for a shard at offset 5, 4 % 3 = 1 and 3 - 1 = 2, which is logical 7.
  // The outer remainder turns a full step into 0 when the offset itself is selected.
  local.start = slice.start >= offset ? slice.start - offset : (slice.step - (offset - slice.start) % slice.step) % slice.step;
  // Tested first because stop - offset would wrap. A local stop of 0 makes the caller count the
  // shard as missed.
  if (slice.stop < offset) {
    local.stop = 0;
  } else if (slice.stop - offset < extent) {
    local.stop = slice.stop - offset;
  } else {
    local.stop = extent;
  }
  local.size = extent;
  return local;
}

}  // namespace

qv::Result<std::vector<RegionList>> RegionList::region_list(const KivoTensor& tensor, qv::span<const Slice> slices) {
  if (auto ok = has_layout(tensor); !ok.is_ok()) return std::move(ok).take_error();
  if (tensor.layout == nullptr) return std::vector<RegionList>{};
  if (slices.size() != tensor.layout->logical_layout.rank()) {
    return qv::Error("There should be a slice corresponding to each dimension of the tensor.");
  }
  std::vector<RegionList> lists;
  const TensorLayout& layout = *tensor.layout;
  std::vector<Slice> local(slices.size());
  // SIZE_MAX means that no shard has been listed yet.
  size_t previous = SIZE_MAX;
  for (size_t a = 0; a < tensor.allocations.size(); ++a) {
    const ContiguousTensorLayout& shard = layout.shard_layouts[a];
    const qv::span<const uint64_t> offsets = layout.shard_offsets[a];
    bool misses = false;
    for (size_t i = 0; i < slices.size(); ++i) {
      // Has to precede localise, which divides by the step.
      if (slices[i].step == 0) {
        return qv::Error("Can't create a region list for a slice with step 0: {}", slices[i]);
      }
      local[i] = localise(slices[i], offsets[i], shard.shape[i]);
      // One empty dimension empties the whole selection. The loop still runs on, so a zero step in
      // a later dimension is reported.
      misses = misses || local[i].start >= local[i].stop;
    }
    if (misses) continue;

    auto regions = region_internal::faster_region_list(shard, local);
    if (!regions.is_ok()) return std::move(regions).take_error();
    // A shard counts as a replica when its offsets and layout equal those of the last shard
    // listed. Shards A, A, B give false, true, false; A, B, A gives false throughout.
    bool replica = false;
    if (previous != SIZE_MAX) {
      const qv::span<const uint64_t> previous_offsets = layout.shard_offsets[previous];
      replica = std::equal(offsets.begin(), offsets.end(), previous_offsets.begin(), previous_offsets.end()) &&
                shard == layout.shard_layouts[previous];
    }
    lists.push_back(RegionList{tensor.allocations[a], std::move(*regions), shard.dtype, replica});
    previous = a;
  }
  return lists;
}

}  // namespace kivo::runtime
