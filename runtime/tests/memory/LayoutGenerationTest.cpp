// Layout generations: one block holding a schedule's layouts, rebuilt when
// dimensions change.
#include <gtest/gtest.h>

#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/layout/LayoutGeneration"

namespace kivo::runtime::memory_test {
namespace {

// Slots: 0-1 a logical shape [rows, 8], 2-3 the shard shape [rows, 4], 4-5
// and 6-7 the offsets [0, 0] and [0, 4]; two shards in pools 0 and 1.
std::shared_ptr<LayoutGenerationSpec> TwoShardSpec() {
  auto spec = std::make_shared<LayoutGenerationSpec>();
  spec->value_count = 8;
  spec->pool_slot_count = 2;
  spec->offset_span_count = 2;
  // Both shard layouts read their shape from slots 2 and 3, so one change there resizes both
  // shards.
  spec->contiguous_layouts = {{2, 2, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}, {2, 2, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  TensorLayoutSpec tensor;
  tensor.shape_slot = 0;
  tensor.rank = 2;
  tensor.dtype = TENSOR_DTYPE_FP32;
  // Shards are found by position: the first index and the count select contiguous_layouts 0 and 1.
  // Offset spans and pool slots also start from a first index, so a second tensor could use later
  // entries.
  tensor.first_shard_layout = 0;
  tensor.shard_count = 2;
  // One starting slot per shard; each offset takes as many values as the tensor has dimensions.
  tensor.offset_slots = {4, 6};
  tensor.first_offset_span = 0;
  tensor.first_pool_slot = 0;
  tensor.name = "activations";
  spec->tensor_layouts = {tensor};
  return spec;
}

void Fill(MutableLayoutGeneration& generation, uint64_t rows) {
  // The order follows the slot plan above. The row count appears twice, in slot 0 for the logical
  // shape and in slot 2 for the shards, and the two must agree.
  const uint64_t values[] = {rows, 8, rows, 4, 0, 0, 0, 4};
  for (size_t i = 0; i < std::size(values); ++i) generation.value(i) = values[i];
  generation.pool(0) = Ddr(0);
  generation.pool(1) = Ddr(1);
}

TEST(LayoutGenerationTest, FinalizeBuildsTheLayoutsInTheBlock) {
  auto spec = TwoShardSpec();
  MutableLayoutGeneration fresh = spec->instantiate();
  Fill(fresh, 3);
  // Finalizing consumes the mutable generation, so it is moved in and not used again.
  auto generation = MutableLayoutGeneration::finalize(std::move(fresh));
  ASSERT_TRUE(generation.is_ok()) << Message(generation);
  ASSERT_EQ(generation->tensor_layout_count(), 1u);
  const TensorLayout& layout = generation->tensor_layout(0);
  EXPECT_EQ(layout.logical_layout.shape[0], 3u);
  EXPECT_EQ(layout.logical_layout.shape[1], 8u);
  ASSERT_EQ(layout.shard_count(), 2u);
  EXPECT_EQ(layout.shard_offsets[1][1], 4u);
  EXPECT_EQ(layout.shard_pools[1], Ddr(1));
  // A shard is 3 rows by 4 columns of 4-byte elements, which is 48 bytes.
  EXPECT_EQ(layout.shard_layouts[0].byte_size(), 48u);
  // The views point into the generation's own slots.
  EXPECT_EQ(layout.logical_layout.shape.data(), generation->values().data());
  // The address is compared, not the contents: the generation shares the caller's spec and does
  // not copy it.
  EXPECT_EQ(&generation->spec(), spec.get());
}

TEST(LayoutGenerationTest, MutableCopyRebuildsWithNewDimensions) {
  auto spec = TwoShardSpec();
  MutableLayoutGeneration fresh = spec->instantiate();
  Fill(fresh, 3);
  LayoutGeneration first = *MutableLayoutGeneration::finalize(std::move(fresh));
  first.tensor_layout(0).shard_layouts[0].byte_size();  // a filled cache does not carry over

  MutableLayoutGeneration copy = first.mutable_copy();
  EXPECT_EQ(copy.value(0), 3u);
  // Both row slots have to change. Setting slot 0 alone would leave shards of 3 rows in a tensor
  // of 5.
  copy.value(0) = 5;
  copy.value(2) = 5;
  LayoutGeneration second = *MutableLayoutGeneration::finalize(std::move(copy));
  EXPECT_EQ(second.tensor_layout(0).logical_layout.shape[0], 5u);
  // The copy has its own slots, so writing to it leaves the first generation as it was.
  EXPECT_EQ(first.tensor_layout(0).logical_layout.shape[0], 3u);
  EXPECT_EQ(&second.spec(), &first.spec());
  // The first generation had already cached 48 bytes for this shard. Carrying that over would be
  // wrong, as 5 * 4 * 4 is 80, so the rebuilt layout starts without a size and computes it on
  // request.
  EXPECT_EQ(second.tensor_layout(0).shard_layouts[0].size_in_bytes.load(), kSizeNotComputed);
  EXPECT_EQ(second.tensor_layout(0).shard_layouts[0].byte_size(), 80u);

  // A layout handed out keeps the whole generation, and it the spec.
  std::weak_ptr<LayoutGenerationSpec> watch = spec;
  std::shared_ptr<const TensorLayout> kept = second.layout(0);
  spec.reset();
  // Replacing both generations with empty ones leaves kept as the only thing that can still hold
  // the spec. Dropping kept must then release everything.
  first = LayoutGeneration();
  second = LayoutGeneration();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(kept->shard_pools[0], Ddr(0));
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(LayoutGenerationTest, InvalidLayoutFailsTheFinalize) {
  auto spec = TwoShardSpec();
  TensorLayoutSpec empty;  // no shards at all: nothing to check against
  empty.shape_slot = 0;
  empty.rank = 2;
  // Inserting at the front moves the indexes: the empty layout is 0, the original is 1, and the
  // copy added next is 2.
  spec->tensor_layouts.insert(spec->tensor_layouts.begin(), empty);
  spec->tensor_layouts.push_back(spec->tensor_layouts[1]);
  // Only the copy is renamed, so an error message shows which of the two layouts failed.
  spec->tensor_layouts[2].name = "late";

  MutableLayoutGeneration good = spec->instantiate();
  Fill(good, 3);
  auto fine = MutableLayoutGeneration::finalize(std::move(good));
  ASSERT_TRUE(fine.is_ok());
  EXPECT_EQ(fine->tensor_layout(0).shard_count(), 0u);

  // Shards wider than the logical tensor: the second layout is refused.
  MutableLayoutGeneration bad = fine->mutable_copy();
  // Slot 3 is the shard width. With 6 columns, shard 0 covers 0 to 6 and still fits, while shard 1
  // starts at 4 and reaches 10 in a tensor 8 wide.
  bad.value(3) = 6;
  auto refused = MutableLayoutGeneration::finalize(std::move(bad));
  ASSERT_FALSE(refused.is_ok());
  // Layouts 1 and 2 read the same slots and are equally invalid. The message names the earlier
  // one, so checking goes in order and stops at the first failure.
  EXPECT_PRED2(StartsWith, Message(refused),
               "Attempted to create a TensorLayout for \"activations\" with an out-of-bounds shard! On dimension 1, "
               "the TensorLayout has size 8 but shard 1 extends from 4 to 10");
  EXPECT_EQ(fine->tensor_layout(2).logical_layout.shape[0], 3u);  // the old generation stands

  // A spec may describe slots without any layouts. Finalizing still succeeds and keeps the values
  // and pools readable.
  auto bare = std::make_shared<LayoutGenerationSpec>();
  bare->value_count = 2;
  bare->pool_slot_count = 1;
  MutableLayoutGeneration slots = bare->instantiate();
  // Only slot 1 is written, and only slot 1 is read back below.
  slots.value(1) = 42;
  auto only_slots = MutableLayoutGeneration::finalize(std::move(slots));
  ASSERT_TRUE(only_slots.is_ok());
  EXPECT_EQ(only_slots->tensor_layout_count(), 0u);
  EXPECT_EQ(only_slots->values()[1], 42u);
  EXPECT_EQ(only_slots->pools().size(), 1u);
}

TEST(LayoutGenerationTest, SlotsOutsideTheSpecEndTheProcess) {
  auto run = qv::testing::RunInChild([] {
    auto spec = TwoShardSpec();
    MutableLayoutGeneration generation = spec->instantiate();
    // The spec has slots 0 to 7, so 8 is the first index past the end. The access ends the
    // process, which is why it runs in a child.
    generation.value(8) = 1;
  });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_PRED2(StartsWith, run.err, "fatal error: bounds check failed: accessed element 8 in span of size 8\n");

  run = qv::testing::RunInChild([] {
    auto spec = TwoShardSpec();
    // With rank 2 this layout needs slots 7 and 8, and slot 8 does not exist. Here the wrong index
    // is in the spec itself, and the check covers the whole range, not just its first slot.
    spec->contiguous_layouts[1].shape_slot = 7;  // two values from slot 7 of 8
    MutableLayoutGeneration generation = spec->instantiate();
    (void)MutableLayoutGeneration::finalize(std::move(generation));
  });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_PRED2(StartsWith, run.err, "fatal error: bounds check failed: accessed range [7, 9] (2 elements) in span of size 8\n");
}

}  // namespace
}  // namespace kivo::runtime::memory_test
