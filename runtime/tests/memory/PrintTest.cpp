// The printed forms of pools, layouts, groups and tensors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/ScratchAllocationKind"
#include "runtime/src/lib/layout/GroupLayout"
#include "runtime/src/lib/layout/KivoTensor"
#include "runtime/src/lib/layout/Region"
#include "runtime/src/lib/memory_management/BlockAllocator"
#include "runtime/src/lib/layout/TensorLayout"

namespace kivo::runtime::memory_test {
namespace {

using Shape = std::vector<uint64_t>;

// Pins the exact text that layouts, pools, groups, tensors and small enums print as, in the form
// with one field per line and in the compact one-line form. Objects are built, their size caches
// filled where a real number is wanted, and the output is compared with literal strings, so a
// change of indentation, comma or field order fails a test. Lists have three shapes: empty, a
// single element opened on the line of the field, and several elements on lines of their own.
// Printing only reads its object, so a size must be computed beforehand to show up.
const Shape k4x6 = {4, 6};

// How a layout of a 4x6 fp32 row-major tensor begins, however it is sharded.
const std::string kLayout4x6Head =
    "TensorLayout {\n"
    "    logical_layout: ContiguousTensorLayout {\n"
    "        shape: [4, 6],\n"
    "        dtype: TENSOR_DTYPE_FP32,\n"
    "        layout: TENSOR_MORDER_RM,\n"
    "        size_in_bytes: 96,\n"
    "    },\n";

// The 96 passed to the constructor is 4 * 6 * 4; it is printed as given. The extents stay on one
// line in both forms.
TEST(PrintTest, ContiguousLayoutAndPool) {
  const ContiguousTensorLayout layout(k4x6, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, 96);
  EXPECT_EQ(qv::format(layout),
            "ContiguousTensorLayout {\n"
            "    shape: [4, 6],\n"
            "    dtype: TENSOR_DTYPE_FP32,\n"
            "    layout: TENSOR_MORDER_RM,\n"
            "    size_in_bytes: 96,\n"
            "}");
  EXPECT_EQ(qv::format_compact(layout),
            "ContiguousTensorLayout { shape: [4, 6], dtype: TENSOR_DTYPE_FP32, layout: TENSOR_MORDER_RM, "
            "size_in_bytes: 96 }");
  // Printing never computes the size.
  const ContiguousTensorLayout unset(k4x6, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM);
  // 18446744073709551615 is 2^64 - 1, the marker for a size not computed yet. It is printed as a
  // plain number, and the next check shows that the cache is still unset afterwards.
  EXPECT_NE(qv::format_compact(unset).find("size_in_bytes: 18446744073709551615 }"), std::string::npos);
  EXPECT_EQ(unset.size_in_bytes.load(), kSizeNotComputed);

  EXPECT_EQ(qv::format(Hbm(0, 1)),
            "MemoryPool {\n"
            "    vsnode_id: 0,\n"
            "    location: kHBM,\n"
            "    hbm_pool_id: 1,\n"
            "}");
  EXPECT_EQ(qv::format_compact(Hbm(0, 1)), "MemoryPool { vsnode_id: 0, location: kHBM, hbm_pool_id: 1 }");
  // A value without an enumerator prints as the type name with the number in parentheses, so
  // logging a corrupt or newer value still gives readable text.
  EXPECT_EQ(qv::format("{}", static_cast<tensor_dtype_t>(200)), "tensor_dtype_t(200)");
  EXPECT_EQ(qv::format("{}", static_cast<tensor_morder_t>(12)), "tensor_morder_t(12)");
  EXPECT_EQ(qv::format("{}", static_cast<MemoryLocation>(7)), "MemoryLocation(7)");
  EXPECT_EQ(qv::format("{}", memory_management::BlockAllocatorType::kFirstFitBlockAllocator),
            "kFirstFitBlockAllocator");
  // These two names print without the leading k, unlike the allocator type just above.
  EXPECT_EQ(qv::format("{} {}", ScratchAllocationKind::kHBM, ScratchAllocationKind::kNonHBM), "HBM NonHBM");
}

// A list with one element starts it on the line of the field and closes with the bracket right
// after the brace, while the element's own fields are indented by twelve spaces.
TEST(PrintTest, SingleShardTensorLayout) {
  auto layout = TensorLayout::contiguous_layout(k4x6, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, Hbm(0, 0));
  // The logical layout and the shard layout each keep their own cache, so both have to be filled;
  // otherwise one of the two would print the marker instead of 96.
  layout->logical_layout.byte_size();
  layout->shard_layouts[0].byte_size();
  EXPECT_EQ(qv::format(*layout),
            kLayout4x6Head +
            "    shard_layouts: [ContiguousTensorLayout {\n"
            "            shape: [4, 6],\n"
            "            dtype: TENSOR_DTYPE_FP32,\n"
            "            layout: TENSOR_MORDER_RM,\n"
            "            size_in_bytes: 96,\n"
            "        }],\n"
            "    shard_offsets: [[0, 0]],\n"
            "    shard_pools: [MemoryPool {\n"
            "            vsnode_id: 0,\n"
            "            location: kHBM,\n"
            "            hbm_pool_id: 0,\n"
            "        }],\n"
            "}");
  // Plain only: a compact request still prints the record one field per line.
  EXPECT_EQ(qv::format_compact(*layout), qv::format(*layout));
}

// With two elements, each starts on its own line, indented by eight spaces and followed by a
// comma. The offsets of a single shard still fit on one line.
TEST(PrintTest, TwoShardTensorLayoutAndEmptyOne) {
  // The tensor is cut into upper and lower halves of 2 rows, starting at rows 0 and 2. That order
  // is required, since shards must be sorted by their offsets.
  const Shape half = {2, 6}, top = {0, 0}, bottom = {2, 0};
  const TensorLayout::ShardSpec shards[] = {{half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                            {half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  const qv::span<const uint64_t> offsets[] = {top, bottom};
  const MemoryPool pools[] = {Hbm(0, 0), Hbm(1, 0)};
  auto layout = *TensorLayout::sharded_layout(k4x6, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, shards, offsets, pools);
  layout->logical_layout.byte_size();
  // Each half must have its own size computed to print 2 * 6 * 4 = 48; the size of the logical
  // layout is not passed on to the shards.
  for (const auto& shard : layout->shard_layouts) shard.byte_size();
  EXPECT_EQ(qv::format(*layout),
            kLayout4x6Head +
            "    shard_layouts: [\n"
            "        ContiguousTensorLayout {\n"
            "            shape: [2, 6],\n"
            "            dtype: TENSOR_DTYPE_FP32,\n"
            "            layout: TENSOR_MORDER_RM,\n"
            "            size_in_bytes: 48,\n"
            "        },\n"
            "        ContiguousTensorLayout {\n"
            "            shape: [2, 6],\n"
            "            dtype: TENSOR_DTYPE_FP32,\n"
            "            layout: TENSOR_MORDER_RM,\n"
            "            size_in_bytes: 48,\n"
            "        },\n"
            "    ],\n"
            "    shard_offsets: [\n"
            "        [0, 0],\n"
            "        [2, 0],\n"
            "    ],\n"
            "    shard_pools: [\n"
            "        MemoryPool {\n"
            "            vsnode_id: 0,\n"
            "            location: kHBM,\n"
            "            hbm_pool_id: 0,\n"
            "        },\n"
            "        MemoryPool {\n"
            "            vsnode_id: 1,\n"
            "            location: kHBM,\n"
            "            hbm_pool_id: 0,\n"
            "        },\n"
            "    ],\n"
            "}");

  // A layout without shards is accepted, and its three lists print as empty brackets on the line
  // of the field.
  auto empty = *TensorLayout::sharded_layout(k4x6, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, {}, {}, {});
  EXPECT_NE(qv::format(*empty).find("    shard_layouts: [],\n    shard_offsets: [],\n    shard_pools: [],\n}"),
            std::string::npos);
}

// A member's layout is printed just as true or false, for whether the pointer is set, so the text
// of a group stays short however large its layouts are.
TEST(PrintTest, Groups) {
  auto member = std::shared_ptr<const TensorLayout>(
      TensorLayout::contiguous_layout(Shape{8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, Ddr(0)));
  // Built directly rather than through make_group_layout, since the print tests need no checks.
  // Both members can share one layout.
  const GroupLayout two{1024, {{0, member}, {512, member}}};
  EXPECT_EQ(qv::format(two),
            "GroupLayout {\n"
            "    size: 1024,\n"
            "    sub_tensors: [\n"
            "        SubTensor {\n"
            "            offset: 0,\n"
            "            layout: true,\n"
            "        },\n"
            "        SubTensor {\n"
            "            offset: 512,\n"
            "            layout: true,\n"
            "        },\n"
            "    ],\n"
            "}");
  // The factory would refuse a null layout; building the group directly allows it, to show the
  // false form together with the single-element list.
  const GroupLayout one{512, {{0, nullptr}}};
  EXPECT_EQ(qv::format(one),
            "GroupLayout {\n"
            "    size: 512,\n"
            "    sub_tensors: [SubTensor {\n"
            "            offset: 0,\n"
            "            layout: false,\n"
            "        }],\n"
            "}");
}

TEST(PrintTest, TensorsSlicesAndRegions) {
  // A default tensor has no layout and no allocations, and printing it must cope with both.
  KivoTensor empty;
  EXPECT_EQ(qv::format(empty), "KivoTensor {\n    layout: false,\n    allocations: [],\n}");
  // A missing allocation shows as nullptr inside the list, whereas the layout pointer is reduced
  // to true or false.
  KivoTensor with_null{TensorLayout::contiguous_layout(k4x6, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, Ddr(0)), {nullptr}};
  EXPECT_EQ(qv::format(with_null), "KivoTensor {\n    layout: true,\n    allocations: [nullptr],\n}");
  // The values differ enough to tell the fields apart: the step is 2 and the last field is the
  // squeeze flag. The size is printed as stored, not worked out from start, stop and step.
  EXPECT_EQ(qv::format_compact(Slice{0, 4, 2, 4, true}), "Slice { start: 0, stop: 4, step: 2, size: 4, squeeze: true }");
  EXPECT_EQ(qv::format_compact(Region{32, 64}), "Region { offset: 32, size: 64 }");
}

}  // namespace
}  // namespace kivo::runtime::memory_test
