/*
 * Describes several tensors placed at byte offsets inside one region of a given size.
 * make_group_layout checks the members in order and returns the first violation as an error, or
 * else a group whose members are single whole shards in one memory pool, at rising offsets and
 * within the size. pool relies on that shared pool and reads only the first member. The two
 * formatters print a group and its members for diagnostics.
 */
#include "runtime/src/lib/layout/GroupLayout"

#include <algorithm>

namespace kivo::runtime {

namespace {

// A member layout that is exactly one shard covering the whole logical shape.
bool is_whole_single_shard(const TensorLayout& layout) {
  // This test must come first, since the next line indexes shard 0. The four-iterator comparison
  // below also compares ranks, so {4, 8} does not match {4, 8, 1}.
  if (layout.shard_count() != 1) return false;
  const qv::span<const uint64_t> shard = layout.shard_layouts[0].shape;
  const qv::span<const uint64_t> logical = layout.logical_layout.shape;
  return std::equal(shard.begin(), shard.end(), logical.begin(), logical.end());
}

}  // namespace

qv::Result<GroupLayout> GroupLayout::make_group_layout(uint64_t size, std::vector<SubTensor> sub_tensors) {
  if (sub_tensors.empty()) return qv::Error("GroupLayout must have at least one SubTensor");
  for (size_t i = 0; i < sub_tensors.size(); ++i) {
    const SubTensor& member = sub_tensors[i];
    if (i > 0 && member.offset <= sub_tensors[i - 1].offset) {
      return qv::Error(
          "Tried to create a GroupLayout where SubTensor {} has offset {} and SubTensor {} has offset {}. Each "
          "SubTensor's offset must be strictly larger than the preceding SubTensor's offset!",
          i - 1, sub_tensors[i - 1].offset, i, member.offset);
    }
    // The null check has to precede every use of the layout below. As the loop starts at member 0,
    // that member has already passed it when later ones compare their pool with its pool.
    if (member.layout == nullptr) return qv::Error("Tried to create a GroupLayout with a null SubTensor layout!");
    if (!is_whole_single_shard(*member.layout)) {
      return qv::Error("Tried to create a GroupLayout with a discontiguous SubTensor layout: {}", *member.layout);
    }
    const dbn_api::MemoryPool& pool = member.layout->shard_pools[0];
    const dbn_api::MemoryPool& first_pool = sub_tensors[0].layout->shard_pools[0];
    if (i > 0 && pool != first_pool) {
      return qv::Error("Tried to create a GroupLayouts where SubTensors have different MemoryPools! Saw pools {} and {}",
                       first_pool.to_string(), pool.to_string());
    }
    const uint64_t bytes = member.layout->shard_layouts[0].byte_size();
    // Testing bytes against size first keeps the subtraction from going below zero, and comparing
    // this way avoids a sum that could wrap. With size 100 and 40 bytes, offset 60 fits exactly
    // and 61 is refused.
    if (bytes > size || member.offset > size - bytes) {
      return qv::Error(
          "Tried to create a GroupLayout with an out of bounds SubTensor. SubTensor {} extends from offset {} to {}, "
          "but GroupLayout only has size {}!",
          i, member.offset, member.offset + bytes, size);
    }
  }
  return GroupLayout{size, std::move(sub_tensors)};
}

qv::Result<dbn_api::MemoryPool> GroupLayout::pool() const {
  // make_group_layout never returns a group that fails these tests; they cover one built without
  // it, such as an empty group.
  if (sub_tensors.empty() || sub_tensors[0].layout == nullptr || sub_tensors[0].layout->shard_count() == 0) {
    return qv::Error("GroupLayout must have at least one SubTensor");
  }
  return sub_tensors[0].layout->shard_pools[0];
}

void QvDebugFmt(qv::Formatter<>& f, const GroupLayout& group) {
  qv::Formatter<>::Block block(f, qv::FormatBlockConfig::record("GroupLayout"));
  block.field("size", group.size).field("sub_tensors", group.sub_tensors);
}

void QvDebugFmt(qv::Formatter<qv::TypeMap<qv::CompactFormat const*>>& f, const GroupLayout::SubTensor& member) {
  using F = qv::Formatter<qv::TypeMap<qv::CompactFormat const*>>;
  F::Block block(f, qv::FormatBlockConfig::record("SubTensor"));
  // Prints only whether a layout is present, so a member with a null layout can be printed too.
  block.field("offset", member.offset).field("layout", member.layout != nullptr);
}

}  // namespace kivo::runtime
