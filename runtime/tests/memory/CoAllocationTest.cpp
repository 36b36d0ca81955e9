// Co-allocation specs, their allocation, and the layout builder.
#include <gtest/gtest.h>

#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/memory_management/CoAllocation"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::memory_test {
namespace {

using memory_management::BlockAllocatorType;
using Chunks = std::vector<CoAllocationSpec::ChunkInfo>;
using Shape = std::vector<uint64_t>;

class CoAllocationTest : public ::testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so allocator_ already exists when
  // this is called.
  void SetUp() override { UseChip(); }

  const MemoryPool p_ = Ddr(0);
  const MemoryPool q_ = Hbm(0, 1);  // orders after p_
  // This member has to stay below p_ and q_, because its initializer reads them and members are
  // initialized in declaration order. p_ gets 8192 bytes at 1 MiB and q_ gets 4096 at 4 MiB, so an
  // 8192-byte chunk cannot fit in q_.
  KivoAllocator allocator_{BlockAllocatorType::kFirstFitBlockAllocator,
                           {{p_, {Segment(1 << 20, 8192, 0, p_)}}, {q_, {Segment(1 << 22, 4096, 0, q_)}}}};
};

TEST_F(CoAllocationTest, EnlargeKeepsTheLargerSizePerChunkInKeyOrder) {
  CoAllocationSpec spec{{{{p_, 0}, 100}, {{p_, 1}, 50}}};
  // Chunk {p_, 0} is in both specs and takes the larger of 100 and 300. The other two are in one
  // spec each and are kept as they are. The result is sorted although the argument lists q_ first.
  spec.enlarge(CoAllocationSpec{{{{q_, 0}, 10}, {{p_, 0}, 300}}});
  EXPECT_EQ(spec.chunks, (Chunks{{{p_, 0}, 300}, {{p_, 1}, 50}, {{q_, 0}, 10}}));
  CoAllocationSpec repeated{{{{q_, 0}, 10}, {{p_, 0}, 100}, {{q_, 0}, 5}}};  // the last of a repeated key counts
  // Enlarging by an empty spec still merges repeated keys and sorts. The larger-size rule does not
  // apply within one spec: q_ appears with 10 and then 5, and 5 is kept.
  repeated.enlarge({});
  EXPECT_EQ(repeated.chunks, (Chunks{{{p_, 0}, 100}, {{q_, 0}, 5}}));
}

TEST_F(CoAllocationTest, AllocateGivesOneRangePerChunk) {
  auto empty = CoAllocationSpec{}.allocate(allocator_);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE((*empty)->allocations.empty());
  EXPECT_TRUE((*empty)->chunk_index.empty());

  // The keys are deliberately out of order. Allocation follows the order of the spec, so
  // chunk_index maps each key to its position here, not to its sorted place.
  const CoAllocationSpec spec{{{{p_, 1}, 1000}, {{p_, 0}, 512}, {{q_, 0}, 1}}};
  {
    auto coallocation = spec.allocate(allocator_);
    ASSERT_TRUE(coallocation.is_ok());
    const CoAllocation& c = **coallocation;
    ASSERT_EQ(c.allocations.size(), 3u);
    EXPECT_EQ(c.chunk_index.at({p_, 1}), 0u);
    EXPECT_EQ(c.chunk_index.at({p_, 0}), 1u);
    EXPECT_EQ(c.chunk_index.at({q_, 0}), 2u);
    EXPECT_EQ(c.allocations[0]->size(), 1024u);
    EXPECT_EQ(c.allocations[1]->address(), c.allocations[0]->address() + 1024);  // tags are separate ranges
    EXPECT_EQ(c.allocations[2]->pool(), q_);
    // Chunk sizes are rounded up to 512-byte granules: 1000 becomes 1024 and 512 stays, which
    // makes 1536 for p_. The q_ chunk counts towards its own pool.
    EXPECT_EQ(allocator_.total_bytes_allocated(p_), 1536u);
  }
  // Leaving the block destroyed the co-allocation, and that alone gave its ranges back.
  EXPECT_EQ(allocator_.total_bytes_allocated(p_), 0u);

  // A chunk that does not fit: nothing stays allocated.
  const CoAllocationSpec too_big{{{{p_, 0}, 512}, {{q_, 0}, 8192}}};
  // The p_ chunk fits and comes first in the spec, so it has to be released again once the q_
  // chunk fails. The counter check on p_ below covers this.
  auto failed = too_big.allocate(allocator_);
  ASSERT_FALSE(failed.is_ok());
  const auto messages = Messages(*failed.error());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to allocate coallocation chunk");
  EXPECT_EQ(find_oom_error(*failed.error())->size, 8192u);
  EXPECT_EQ(allocator_.total_bytes_allocated(p_), 0u);

  // The assertion ends the process, so the call runs in a child. Both chunks carry the key {p_,
  // 0}, and chunk_index can hold just one position per key.
  const auto run = qv::testing::RunInChild([&] { (void)CoAllocationSpec{{{{p_, 0}, 1}, {{p_, 0}, 1}}}.allocate(allocator_); });
  EXPECT_EQ(run.exit_code, 1);
  const std::string head = "[kivo_runtime] [error]: Assert failed: [runtime/src/lib/memory_management/CoAllocation.cpp:";
  // Only the start and the end of the output are compared. The source line number between them is
  // left out, so edits that move the assertion do not break the test.
  EXPECT_PRED2(StartsWith, run.err, head);
  EXPECT_TRUE(run.err.ends_with("] inserted\n" + ErrorLine("broken CoAllocation invariant; same pool_and_id tag used twice")))
      << run.err;
}

TEST_F(CoAllocationTest, BuilderReservesAndRounds) {
  CoAllocationLayoutBuilder builder;
  // A region reads chunk id, offset, size. The first reservation for a pool opens a chunk, and the
  // single byte is rounded up to 512. A bare pool means tag 0, as the built spec shows.
  EXPECT_EQ(builder.reserve_memory(p_, 1), (CoAllocationRegion{0, 0, 512}));
  // Reserving nothing is allowed and returns the chunk's current end, 512, without growing it.
  EXPECT_EQ(builder.reserve_memory(p_, 0), (CoAllocationRegion{0, 512, 0}));
  // Another tag on the same pool is another chunk, so offsets start from 0 again; 513 is rounded
  // up to 1024.
  EXPECT_EQ(builder.reserve_memory({p_, 3}, 513), (CoAllocationRegion{1, 0, 1024}));

  EXPECT_EQ(*builder.add_region({0, 0, 512}), 0u);  // ends exactly at the chunk's end
  // 1 + 512 is 513, one byte past the 512 reserved so far.
  EXPECT_EQ(Message(builder.add_region({0, 1, 512})), "invalid chunk region (offs + size > chunk_size)");
  // The plain sum would wrap to 1 and pass as in range, so the bounds check has to hold up against
  // overflow.
  EXPECT_EQ(Message(builder.add_region({0, UINT64_MAX, 2})), "invalid chunk region (offs + size > chunk_size)");
  // Only chunks 0 and 1 exist. The chunk id is checked even for a region of size zero.
  EXPECT_EQ(Message(builder.add_region({2, 0, 0})), "invalid chunk_id 2");
  // 1000 + 24 ends exactly at 1024, and an offset need not be a multiple of 512. The returned
  // index is 1 because the refused regions above took none.
  EXPECT_EQ(*builder.add_region({1, 1000, 24}), 1u);

  builder.round_up(q_, 4096);  // a new chunk becomes one alignment long
  builder.round_up(p_, 4096);  // 512 -> 4096
  CoAllocationLayoutBuilder big;
  big.reserve_memory(p_, 8192);
  big.round_up(p_, 4096);  // already a multiple
  EXPECT_EQ(std::move(big).build()->spec.chunks, (Chunks{{{p_, 0}, 8192}}));

  // Building consumes the builder, which is why it is moved and not used afterwards.
  auto layout = std::move(builder).build();
  // Rounding p_ changed tag 0 only; the chunk with tag 3 keeps its 1024 bytes.
  EXPECT_EQ(layout->spec.chunks, (Chunks{{{p_, 0}, 4096}, {{p_, 3}, 1024}, {{q_, 0}, 4096}}));
  // Just the regions passed to add_region are listed. A reservation grows a chunk but does not add
  // a region.
  EXPECT_EQ(layout->regions, (std::vector<CoAllocationRegion>{{0, 0, 512}, {1, 1000, 24}}));

  auto fresh = CoAllocationLayoutBuilder().build();
  EXPECT_TRUE(fresh->regions.empty());
  EXPECT_TRUE(fresh->spec.chunks.empty());
}

TEST_F(CoAllocationTest, BuilderPlacesTensorsAndGroups) {
  CoAllocationLayoutBuilder builder;
  const Shape shape = {2, 3};
  const Shape half = {1, 3}, top = {0, 0}, bottom = {1, 0};
  const TensorLayout::ShardSpec shards[] = {{half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                            {half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
  const qv::span<const uint64_t> offsets[] = {top, bottom};
  const MemoryPool pools[] = {p_, p_};
  // The [2, 3] tensor is split into two [1, 3] rows. Both are in one pool, yet add_tensor still
  // refuses, since it places a tensor as one region.
  auto two = *TensorLayout::sharded_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, shards, offsets, pools);
  EXPECT_EQ(Message(builder.add_tensor(*two)), "TensorLayout was expected to have a single shard");

  auto tensor = TensorLayout::contiguous_layout(shape, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, q_);  // 24 bytes
  EXPECT_EQ(*builder.add_tensor(*tensor), 0u);
  EXPECT_EQ(tensor->shard_layouts[0].size_in_bytes.load(), 24u);  // computed and kept

  auto member = std::shared_ptr<const TensorLayout>(
      TensorLayout::contiguous_layout(Shape{4, 8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, q_));  // 128 bytes
  // The second member starts at 512 and ends at 640, inside the group's 1000 bytes. Both entries
  // share one layout object.
  const GroupLayout group = *GroupLayout::make_group_layout(1000, {{0, member}, {512, member}});
  // Index 0 went to the tensor above, so the group's members get 1 and 2, one region each.
  EXPECT_EQ(*builder.add_group(group), (std::vector<uint32_t>{1, 2}));
  auto layout = std::move(builder).build();
  EXPECT_EQ(layout->spec.chunks, (Chunks{{{q_, 0}, 512 + 1024}}));
  // The tensor's 24 bytes became a region of 512. The group then starts at 512, and member offsets
  // 0 and 512 are added to that. Member regions keep their exact 128 bytes, while the group as a
  // whole takes 1024.
  EXPECT_EQ(layout->regions, (std::vector<CoAllocationRegion>{{0, 0, 512}, {0, 512, 128}, {0, 1024, 128}}));

  CoAllocationLayoutBuilder refusing;
  EXPECT_EQ(Message(refusing.add_group(GroupLayout{})), "GroupLayout must have at least one SubTensor");
}

TEST_F(CoAllocationTest, HugeReservationsFailWhenAllocated) {
  CoAllocationLayoutBuilder builder;
  builder.reserve_memory(p_, 1);
  // Rounding this size up to a multiple of 512 would reach 2^64 and wrap to 0, so the size is held
  // at the maximum instead.
  EXPECT_EQ(builder.reserve_memory(p_, UINT64_MAX - 10).size, UINT64_MAX);
  auto layout = std::move(builder).build();
  EXPECT_EQ(layout->spec.chunks[0].size, UINT64_MAX);  // held at the top, not wrapped to 511
  // The oversized chunk goes all the way to the allocator and fails there as an ordinary
  // out-of-memory error carrying the same size.
  auto failed = layout->spec.allocate(allocator_);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(find_oom_error(*failed.error())->size, UINT64_MAX);
}

}  // namespace
}  // namespace kivo::runtime::memory_test
