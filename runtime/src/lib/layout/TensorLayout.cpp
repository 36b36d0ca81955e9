/*
 * Checks, builds, compares and serializes tensor layouts: a logical layout plus parallel lists of
 * shard layouts, offsets and pools, where index i names the same shard in each list.
 * create_tensor_layout does the checking but stores only views of the caller's lists.
 * sharded_layout first copies its input into storage that lives with the layout and then runs that
 * check. contiguous_layout and deserialize both go through sharded_layout, so a layout read from
 * bytes meets the same rules as one built in memory.
 */
#include "runtime/src/lib/layout/TensorLayout"

#include <algorithm>
#include <string>

#include "runtime/src/lib/support/ByteIO"

namespace kivo::runtime {

using dbn_api::MemoryPool;

namespace {

std::string describe(std::string_view name) {
  if (name.empty()) return "a TensorLayout";
  return "a TensorLayout for \"" + std::string(name) + "\"";
}

// The storage of a layout made by sharded_layout: private copies of every
// shape, offset list and pool, and the views the layout refers to.
struct SubContainer {
  // The spans in shard_layouts point into the buffers of these inner vectors, so a shape must not
  // be resized once its layout has been made.
  std::vector<std::vector<uint64_t>> shard_shapes;
  std::vector<std::vector<uint64_t>> shard_offset_values;
  std::vector<uint64_t> logical_shape;
  std::vector<ContiguousTensorLayout> shard_layouts;
  // Views of shard_offset_values, kept as a list of their own because the layout takes a span of
  // spans.
  std::vector<qv::span<const uint64_t>> shard_offsets;
  std::vector<MemoryPool> shard_pools;
};

// One allocation holds the storage and the layout; the shared pointer handed
// out points at the layout and owns the whole.
struct FullContainer {
  // Held by pointer so that handing over the storage does not move it: views taken beforehand stay
  // valid.
  std::unique_ptr<SubContainer> sub;
  TensorLayout layout;
};

}  // namespace

// Fills *out with views and then checks them, so the lists passed in must outlive *out. After an
// error *out may already be filled with the rejected values and must not be used. Shards must lie
// inside the logical shape and be sorted by offsets, then by layout, then by pool. Shards need not
// cover the logical shape, and overlaps are not rejected.
qv::Result<void> TensorLayout::create_tensor_layout(TensorLayout* out, ContiguousTensorLayout logical_layout,
                                                    qv::span<const ContiguousTensorLayout> shard_layouts,
                                                    qv::span<const qv::span<const uint64_t>> shard_offsets,
                                                    qv::span<const MemoryPool> shard_pools, std::string_view name) {
  // The loop below indexes all the lists with one counter, so their lengths are settled first.
  if (shard_layouts.size() != shard_offsets.size()) {
    return qv::Error(
        "Attempted to create {} with {} shard layouts and {} shard offsets. These two lists must have the same "
        "size!",
        describe(name), shard_layouts.size(), shard_offsets.size());
  }
  if (shard_layouts.size() != shard_pools.size()) {
    return qv::Error(
        "Attempted to create {} with {} shard layouts and {} shard pools. These two lists must have the same size!",
        describe(name), shard_layouts.size(), shard_pools.size());
  }
  // Assigned before the shard checks because their messages print *out.
  out->logical_layout = logical_layout;
  out->shard_layouts = shard_layouts;
  out->shard_offsets = shard_offsets;
  out->shard_pools = shard_pools;

  const size_t rank = logical_layout.rank();
  // Every shard has the logical rank, so the logical one bounds them all.
  if (rank > kMaxTensorRank) {
    return qv::Error("Attempted to create {} with {} logical dimensions, more than the {} a TensorLayout can have!",
                     describe(name), rank, kMaxTensorRank);
  }
  for (size_t i = 0; i < shard_layouts.size(); ++i) {
    const ContiguousTensorLayout& shard = shard_layouts[i];
    const qv::span<const uint64_t> offsets = shard_offsets[i];
    // The rank and offset count must match before the extent loop, which reads shard.shape[d] and
    // offsets[d] for each logical dimension.
    if (shard.rank() != rank) {
      return qv::Error(
          "Attempted to create {} with {} logical dimensions, but shard {} was given {} physical dimensions. All "
          "logical and physical shapes in a TensorLayout must have the same number of dimensions!\n{}",
          describe(name), rank, i, shard.rank(), *out);
    }
    if (offsets.size() != rank) {
      return qv::Error(
          "Attempted to create {} with {} logical dimensions, but shard {} was given {} offsets. Each shard must "
          "have exactly one offset per logical dimension!\n{}",
          describe(name), rank, i, offsets.size(), *out);
    }
    for (size_t d = 0; d < rank; ++d) {
      const uint64_t logical_extent = logical_layout.shape[d];
      // Compared without forming the sum, which could wrap.
      if (shard.shape[d] > logical_extent || offsets[d] > logical_extent - shard.shape[d]) {
        return qv::Error(
            "Attempted to create {} with an out-of-bounds shard! On dimension {}, the TensorLayout has size {} but "
            "shard {} extends from {} to {} -- going past the end of the logical TensorLayout!\n{}",
            describe(name), d, logical_extent, i, offsets[d], offsets[d] + shard.shape[d], *out);
      }
    }
    // The first shard has no predecessor. Comparing each later shard with its neighbour is enough
    // to show that the whole list is sorted.
    if (i == 0) continue;

    const qv::span<const uint64_t> previous_offsets = shard_offsets[i - 1];
    auto by_offsets = std::lexicographical_compare_three_way(offsets.begin(), offsets.end(),
                                                             previous_offsets.begin(), previous_offsets.end());
    // Offsets are the first sort key: {0, 4} followed by {0, 0} fails on dimension 1. A strictly
    // greater key settles the order, so layouts are compared only when offsets are equal, and
    // pools only when layouts are equal too.
    if (by_offsets < 0) {
      return qv::Error(
          "Attempted to create {} with incorrectly ordered shards. Shard {} has offsets {} while shard {} has "
          "offsets {}. Shards must be sorted (lexicographically) by offsets!",
          describe(name), i - 1, previous_offsets, i, offsets);
    }
    if (by_offsets > 0) continue;

    const ContiguousTensorLayout& previous = shard_layouts[i - 1];
    auto by_layout = shard <=> previous;
    if (by_layout < 0) {
      return qv::Error(
          "Attempted to create {} with incorrectly ordered shards. Shard {} has {} while shard {} has {} and these "
          "shards have the same offsets. Shards with the same offsets must be sorted (lexicographically) by "
          "ContiguousTensorLayout!",
          describe(name), i - 1, previous.shape, i, shard.shape);
    }
    if (by_layout > 0) continue;

    // Only a smaller pool is an error, so shards that agree in offsets, layout and pool are
    // accepted as duplicates.
    if (shard_pools[i] < shard_pools[i - 1]) {
      return qv::Error(
          "Attempted to create {} with incorrectly ordered shards. Shard {} has {} while shard {} has {} and these "
          "shards have the same offsets and ContiguousTensorLayout. Shards with the same offsets and "
          "ContiguousTensorLayout must be sorted by MemoryPool!",
          describe(name), i - 1, shard_pools[i - 1].to_string(), i, shard_pools[i].to_string());
    }
  }
  return {};
}

// Copies every input list, so the arguments may be destroyed once this returns. The result shares
// ownership of the copies with the layout that views them.
qv::Result<std::shared_ptr<TensorLayout>> TensorLayout::sharded_layout(
    qv::span<const uint64_t> shape, tensor_dtype_t dtype, tensor_morder_t layout, qv::span<const ShardSpec> shards,
    qv::span<const qv::span<const uint64_t>> shard_offsets, qv::span<const MemoryPool> shard_pools) {
  // Checked here as well as in create_tensor_layout, because the copy loop reads shard_offsets[i]
  // before that call is made. The pools are copied as a whole, so their count can wait for it.
  if (shards.size() != shard_offsets.size()) {
    return qv::Error(
        "Attempted to create a TensorLayout with {} shard layouts and {} shard offsets. These two lists must have "
        "the same size!",
        shards.size(), shard_offsets.size());
  }
  auto sub = std::make_unique<SubContainer>();
  sub->logical_shape.assign(shape.begin(), shape.end());
  sub->shard_shapes.reserve(shards.size());
  sub->shard_offset_values.reserve(shards.size());
  sub->shard_layouts.reserve(shards.size());
  sub->shard_offsets.reserve(shards.size());
  for (size_t i = 0; i < shards.size(); ++i) {
    const auto& [shard_shape, shard_dtype, shard_order] = shards[i];
    const std::vector<uint64_t>& copied_shape = sub->shard_shapes.emplace_back(shard_shape.begin(), shard_shape.end());
    // The layout must view the copied shape, not the caller's, which may be gone after the return.
    sub->shard_layouts.emplace_back(qv::span<const uint64_t>(copied_shape), shard_dtype, shard_order);
    const std::vector<uint64_t>& copied_offsets =
        sub->shard_offset_values.emplace_back(shard_offsets[i].begin(), shard_offsets[i].end());
    sub->shard_offsets.emplace_back(copied_offsets);
  }
  sub->shard_pools.assign(shard_pools.begin(), shard_pools.end());

  auto full = std::make_shared<FullContainer>();
  auto checked = create_tensor_layout(
      &full->layout, ContiguousTensorLayout(qv::span<const uint64_t>(sub->logical_shape), dtype, layout),
      sub->shard_layouts, sub->shard_offsets, sub->shard_pools, {});
  // On failure the containers are freed here, so a half-checked layout does not reach the caller.
  if (!checked.is_ok()) return std::move(checked).take_error();
  // Only the pointer moves; the SubContainer keeps its address, and with it the spans already
  // stored in full->layout.
  full->sub = std::move(sub);
  return std::shared_ptr<TensorLayout>(full, &full->layout);
}

// Describes an unsplit tensor as one shard with the logical shape at offset zero: shape {2, 3}
// gives a shard {2, 3} with offsets {0, 0}. The result is dereferenced without a test, so the rank
// must not exceed kMaxTensorRank, the one check such a shard can fail.
std::shared_ptr<TensorLayout> TensorLayout::contiguous_layout(qv::span<const uint64_t> shape, tensor_dtype_t dtype,
                                                              tensor_morder_t layout, MemoryPool pool) {
  // These locals need to last only until sharded_layout has copied them.
  const std::vector<uint64_t> zeros(shape.size(), 0);
  const ShardSpec shard{shape, dtype, layout};
  const qv::span<const uint64_t> offsets(zeros);
  return *sharded_layout(shape, dtype, layout, qv::span<const ShardSpec>(&shard, 1),
                         qv::span<const qv::span<const uint64_t>>(&offsets, 1),
                         qv::span<const MemoryPool>(&pool, 1));
}

// Appends the logical layout, a 32-bit shard count, then for each shard its layout, offsets and
// pool. No offset count is written, since it equals the logical rank. deserialize reads in this
// same order, so the two must change together.
void TensorLayout::serialize(std::vector<std::byte>& out) const {
  logical_layout.serialize(out);
  byte_io::put_u32(out, static_cast<uint32_t>(shard_layouts.size()));
  for (size_t i = 0; i < shard_layouts.size(); ++i) {
    shard_layouts[i].serialize(out);
    for (uint64_t offset : shard_offsets[i]) byte_io::put_u64(out, offset);
    shard_pools[i].serialize(out);
  }
}

// Reads through a private cursor and moves offset only on success, so after an error the caller's
// offset is unchanged. Bytes that follow the layout are left for the caller.
qv::Result<std::shared_ptr<TensorLayout>> TensorLayout::deserialize(qv::span<const std::byte> data, size_t& offset) {
  size_t cursor = offset;
  auto logical = ContiguousTensorLayout::deserialize(data, cursor);
  if (!logical.is_ok()) return std::move(logical).take_error();
  const size_t rank = (*logical)->rank();
  if (auto ok = byte_io::need(data, cursor, 4, "TensorLayout"); !ok.is_ok()) return std::move(ok).take_error();
  const uint32_t count = byte_io::get_u32(data, cursor);

  // These lists are not reserved from count, which so far is just a number in the data. They grow
  // only as shards are actually read, so an oversized count runs out of bytes first.
  std::vector<std::shared_ptr<const ContiguousTensorLayout>> shard_layouts;
  std::vector<std::vector<uint64_t>> offset_values;
  std::vector<MemoryPool> pools;
  for (uint32_t i = 0; i < count; ++i) {
    auto shard = ContiguousTensorLayout::deserialize(data, cursor);
    if (!shard.is_ok()) return std::move(shard).take_error();
    // Checks the offsets and the pool together; rank 2 asks for 2 * 8 + 6 = 22 bytes. The pool
    // reader gets a bare pointer without a length, so its bounds are settled here.
    if (auto ok = byte_io::need(data, cursor, uint64_t{rank} * 8 + 6, "TensorLayout"); !ok.is_ok()) {
      return std::move(ok).take_error();
    }
    // Sized by the logical rank, whatever rank the shard has; a mismatch is reported later by
    // create_tensor_layout.
    std::vector<uint64_t>& offsets = offset_values.emplace_back(rank);
    for (uint64_t& value : offsets) value = byte_io::get_u64(data, cursor);
    pools.push_back(MemoryPool::deserialize(data.data(), cursor));
    shard_layouts.push_back(std::move(*shard));
  }

  // The specs and views borrow from shard_layouts and offset_values, which stay alive until
  // sharded_layout has made its copies.
  std::vector<ShardSpec> shards;
  std::vector<qv::span<const uint64_t>> offset_views;
  shards.reserve(count);
  offset_views.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    shards.emplace_back(shard_layouts[i]->shape, shard_layouts[i]->dtype, shard_layouts[i]->layout);
    offset_views.emplace_back(offset_values[i]);
  }
  auto layout = sharded_layout((*logical)->shape, (*logical)->dtype, (*logical)->layout, shards, offset_views, pools);
  if (layout.is_ok()) offset = cursor;
  return layout;
}

// Compares contents rather than addresses, so two layouts with separate storage can be equal.
// Passing both ends to std::equal makes lists of different lengths unequal instead of reading past
// the shorter one.
bool TensorLayout::operator==(const TensorLayout& other) const {
  if (!(logical_layout == other.logical_layout)) return false;
  if (!std::equal(shard_layouts.begin(), shard_layouts.end(), other.shard_layouts.begin(), other.shard_layouts.end())) {
    return false;
  }
  auto same_offsets = [](qv::span<const uint64_t> a, qv::span<const uint64_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (!std::equal(shard_offsets.begin(), shard_offsets.end(), other.shard_offsets.begin(), other.shard_offsets.end(),
                  same_offsets)) {
    return false;
  }
  return std::equal(shard_pools.begin(), shard_pools.end(), other.shard_pools.begin(), other.shard_pools.end());
}

void QvDebugFmt(qv::Formatter<>& f, const TensorLayout& layout) {
  qv::Formatter<>::Block block(f, qv::FormatBlockConfig::record("TensorLayout"));
  block.field("logical_layout", layout.logical_layout)
      .field("shard_layouts", layout.shard_layouts)
      .field("shard_offsets", layout.shard_offsets)
      .field("shard_pools", layout.shard_pools);
}

}  // namespace kivo::runtime
