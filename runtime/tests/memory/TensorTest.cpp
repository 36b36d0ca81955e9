// Tensors and groups: checked construction, serial form across processes and
// group members.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/layout/KivoTensor"
#include "runtime/src/lib/layout/Region"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::memory_test {
namespace {

using memory_management::BlockAllocatorType;
using memory_management::MemoryAllocation;
using Shape = std::vector<uint64_t>;

class TensorTest : public ::testing::Test {
 protected:
  void SetUp() override { UseChip(); }

  std::shared_ptr<MemoryAllocation> Direct(MemoryPool pool, uint64_t size) {
    // Remote-style ranges: the checks look at pool and size only.
    return MemoryAllocation::make_remote({0x1000, size, pool, 0}, allocator_);
  }

  // Two shards of [2, 6] FP32 (48 bytes each) in Ddr(0) and Ddr(1).
  std::shared_ptr<const TensorLayout> TwoShards() {
    const Shape logical = {4, 6}, half = {2, 6}, top = {0, 0}, bottom = {2, 0};
    const TensorLayout::ShardSpec shards[] = {{half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM},
                                              {half, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM}};
    const qv::span<const uint64_t> offsets[] = {top, bottom};
    const MemoryPool pools[] = {Ddr(0), Ddr(1)};
    return *TensorLayout::sharded_layout(logical, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, shards, offsets, pools);
  }

  KivoAllocator allocator_{BlockAllocatorType::kFirstFitBlockAllocator,
                           {{Ddr(0), {Segment(1 << 20, 1 << 20, 0, Ddr(0))}},
                            {Ddr(1), {Segment(1 << 22, 1 << 20, 0, Ddr(1))}}}};
};

TEST_F(TensorTest, MakeTensorChecksShardByShard) {
  auto layout = TwoShards();
  EXPECT_EQ(Message(KivoTensor::make_tensor(nullptr, {})), "Cannot create KivoTensor with null layout!");
  EXPECT_TRUE(KivoTensor::make_tensor(*TensorLayout::sharded_layout(Shape{4}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, {},
                                                                    {}, {}),
                                      {})
                  .is_ok());
  EXPECT_EQ(Message(KivoTensor::make_tensor(layout, {Direct(Ddr(0), 48)})),
            "KivoTensor must have one allocation for each shard. Given 2 shards and 1 layouts!");
  EXPECT_EQ(Message(KivoTensor::make_tensor(layout, {Direct(Ddr(0), 48), nullptr})),
            "Cannot create KivoTensor with null allocation! Received null allocation for shard 1.");
  // Shard 0's pool is reported though shard 1 has no allocation at all.
  EXPECT_EQ(Message(KivoTensor::make_tensor(layout, {Direct(Ddr(1), 48), nullptr})),
            "Cannot create KivoTensor with an allocation in the wrong MemoryPool. Shard 0 is in MemoryPool { "
            "vsnode_id: 0, location: kDDR, hbm_pool_id: 255 }, but was given an allocation in MemoryPool { vsnode_id: "
            "1, location: kDDR, hbm_pool_id: 255 }!");
  const std::string too_small = Message(KivoTensor::make_tensor(layout, {Direct(Ddr(0), 48), Direct(Ddr(1), 47)}));
  EXPECT_EQ(too_small,  // the check filled the shard's size cache, which the message shows
            qv::format("Cannot create KivoTensor with allocation smaller than layout. Shard 1 has layout {} requiring "
                       "48 bytes, but was given an allocation of size 47!",
                       layout->shard_layouts[1]));
  auto tensor = KivoTensor::make_tensor(layout, {Direct(Ddr(0), 48), Direct(Ddr(1), 4096)});
  ASSERT_TRUE(tensor.is_ok());
  EXPECT_EQ(tensor->layout, layout);
  EXPECT_EQ(tensor->allocations[1]->size(), 4096u);
}

// A tensor of 2^64 bytes must neither fit a small allocation nor get one.
TEST_F(TensorTest, HugeLayoutsFitNoSmallAllocation) {
  const Shape huge = {uint64_t{1} << 32, uint64_t{1} << 32};
  auto layout = std::shared_ptr<const TensorLayout>(
      TensorLayout::contiguous_layout(huge, TENSOR_DTYPE_UINT8, TENSOR_MORDER_RM, Ddr(0)));
  EXPECT_FALSE(KivoTensor::make_tensor(layout, {Direct(Ddr(0), 4096)}).is_ok());
  EXPECT_FALSE(allocator_.allocate_tensor(layout).is_ok());
  EXPECT_EQ(allocator_.total_bytes_allocated(Ddr(0)), 0u);
  auto member = std::shared_ptr<const TensorLayout>(layout);
  EXPECT_FALSE(GroupLayout::make_group_layout(1024, {{0, member}}).is_ok());
}

TEST_F(TensorTest, SerialFormRebuildsARemoteTensor) {
  auto local = *allocator_.allocate_tensor(
      TensorLayout::contiguous_layout(Shape{4, 6}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, Ddr(0)));
  std::vector<std::byte> bytes;
  local.serialize(bytes);
  EXPECT_EQ(bytes.size(), 104u);

  KivoAllocator receiver(BlockAllocatorType::kFirstFitBlockAllocator, {{Ddr(0), {Segment(0, 4096, 0, Ddr(0))}}});
  size_t offset = 0;
  auto serialized = KivoTensor::deserialize(bytes, offset);
  ASSERT_TRUE(serialized.is_ok());
  EXPECT_EQ(offset, 104u);
  {
    auto remote = KivoTensor::make_remote(*serialized, receiver);
    ASSERT_TRUE(remote.is_ok());
    EXPECT_EQ(*remote->layout, *local.layout);
    ASSERT_EQ(remote->allocations.size(), 1u);
    const MemoryAllocation& a = *remote->allocations[0];
    EXPECT_EQ(a.address(), local.allocations[0]->address());
    EXPECT_EQ(a.size(), 512u);
    EXPECT_EQ(a.pool(), Ddr(0));
    EXPECT_EQ(a.allocator_segment_id(), 0u);
    EXPECT_EQ(&a.allocator(), &receiver);
  }
  EXPECT_EQ(receiver.largest_available_block(Ddr(0)), 4096u);  // untouched

  // A record whose allocation count differs from its shard count would move
  // only part of the tensor: refused.
  KivoTensor::Serialized short_one = *serialized;
  short_one.allocations.clear();
  EXPECT_EQ(Message(KivoTensor::make_remote(short_one, receiver)),
            "Cannot create remote KivoTensor with 0 allocations for 1 shards!");
  EXPECT_EQ(Message(KivoTensor::make_remote({}, receiver)), "Cannot create remote KivoTensor with null layout!");
  // An allocation smaller than its shard would let a transfer run past the
  // sender's block; one of exactly the shard's 96 bytes is enough.
  KivoTensor::Serialized sized = *serialized;
  sized.allocations[0].size = 95;
  EXPECT_EQ(Message(KivoTensor::make_remote(sized, receiver)),
            "Cannot create remote KivoTensor with an allocation of 95 bytes for shard 0 of 96 bytes!");
  sized.allocations[0].size = 96;
  EXPECT_TRUE(KivoTensor::make_remote(sized, receiver).is_ok());

  for (size_t length = 0; length < bytes.size(); ++length) {
    size_t at = 0;
    EXPECT_FALSE(KivoTensor::deserialize(qv::span<const std::byte>(bytes.data(), length), at).is_ok()) << length;
    EXPECT_EQ(at, 0u);
  }
  bytes[70] = std::byte{0xFF};  // allocation count 255: more records than bytes
  offset = 0;
  EXPECT_EQ(Message(KivoTensor::deserialize(bytes, offset)),
            "Truncated serialized KivoTensor: 7650 bytes needed at offset 74 of a 104-byte buffer!");
}

// Every byte a transfer of `tensor` touches lies in its shard's allocation,
// and below the top of the address space.
void ExpectRegionsInsideAllocations(const KivoTensor& tensor) {
  for (const RegionList& list : RegionList::region_list(tensor)) {
    const MemoryAllocation& a = *list.allocation;
    for (const Region& r : list.regions) {
      EXPECT_LE(r.offset + r.size, a.size());
      uint64_t last = 0;
      EXPECT_FALSE(r.size != 0 && __builtin_add_overflow(a.address(), r.offset + r.size - 1, &last));
    }
  }
}

// Records of another process, edited in the serial form of a real tensor
// ([4, 6] FP32, one shard, 96 bytes in an allocation of 512): a record that
// could make a transfer reach past the sender's block, or whose size cannot
// be told, is refused when it is rebuilt.
TEST_F(TensorTest, RemoteRecordsReachOnlyTheSendersBlock) {
  auto local = *allocator_.allocate_tensor(
      TensorLayout::contiguous_layout(Shape{4, 6}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, Ddr(0)));
  std::vector<std::byte> form;
  local.serialize(form);
  constexpr size_t kLogicalExtent0 = 4, kAddress = 74, kSize = 82;
  constexpr uint64_t kTop = ~uint64_t{0};
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint64_t>> edits;  // u64 values at byte offsets
    std::string refusal;                             // empty: accepted
  };
  const Case cases[] = {
      {"as sent", {}, ""},
      {"logical extent 2^64 - 1", {{kLogicalExtent0, kTop}},
       "Cannot create remote KivoTensor with a logical layout of 2^64 - 1 bytes or more: ContiguousTensorLayout { "
       "shape: [18446744073709551615, 6], dtype: TENSOR_DTYPE_FP32, layout: TENSOR_MORDER_RM, size_in_bytes: "
       "18446744073709551615 }"},
      {"size 2^64 - 1", {{kSize, kTop}},
       qv::format("Cannot create remote KivoTensor with an allocation of 18446744073709551615 bytes at address {} "
                  "for shard 0, which runs past the end of the address space!",
                  local.allocations[0]->address())},
      {"ends at the top", {{kAddress, kTop - 95}, {kSize, 96}}, ""},
      {"one byte past the top", {{kAddress, kTop - 94}, {kSize, 96}},
       "Cannot create remote KivoTensor with an allocation of 96 bytes at address 18446744073709551521 for shard 0, "
       "which runs past the end of the address space!"},
  };
  KivoAllocator receiver(BlockAllocatorType::kNoAllocator, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::byte> bytes = form;
    for (const auto& [at, value] : c.edits) std::memcpy(bytes.data() + at, &value, sizeof value);
    size_t offset = 0;
    auto serialized = KivoTensor::deserialize(bytes, offset);
    ASSERT_TRUE(serialized.is_ok()) << Message(serialized);
    auto remote = KivoTensor::make_remote(*serialized, receiver);
    if (!c.refusal.empty()) {
      EXPECT_EQ(Message(remote), c.refusal);
      continue;
    }
    ASSERT_TRUE(remote.is_ok()) << Message(remote);
    ExpectRegionsInsideAllocations(*remote);
  }
}

TEST_F(TensorTest, GroupsAndTheirMembers) {
  auto member = std::shared_ptr<const TensorLayout>(
      TensorLayout::contiguous_layout(Shape{4, 8}, TENSOR_DTYPE_FP32, TENSOR_MORDER_RM, Ddr(0)));  // 128 bytes
  auto layout = std::make_shared<const GroupLayout>(*GroupLayout::make_group_layout(1024, {{0, member}, {512, member}}));
  EXPECT_EQ(Message(KivoGroup::make_group(nullptr, Direct(Ddr(0), 1024))), "Cannot create KivoGroup with null layout!");
  EXPECT_EQ(Message(KivoGroup::make_group(layout, nullptr)), "Cannot create KivoGroup with null allocation!");
  EXPECT_EQ(Message(KivoGroup::make_group(layout, Direct(Ddr(0), 1023))),
            "Cannot create a KivoGroup of size 1024 from a MemoryAllocation of size 1023!");
  EXPECT_EQ(Message(KivoGroup::make_group(layout, Direct(Ddr(1), 1024))),
            "Cannot create a KivoGroup in pool MemoryPool { vsnode_id: 0, location: kDDR, hbm_pool_id: 255 } from a "
            "MemoryAllocation in pool MemoryPool { vsnode_id: 1, location: kDDR, hbm_pool_id: 255 }!");

  KivoTensor second;
  {
    auto group = allocator_.allocate_group(layout);
    ASSERT_TRUE(group.is_ok());
    ASSERT_TRUE(KivoGroup::make_group(layout, group->allocation).is_ok());
    second = group->sub_tensor(1);
    ASSERT_EQ(second.allocations.size(), 1u);
    EXPECT_EQ(second.allocations[0]->address(), group->allocation->address() + 512);
    EXPECT_EQ(second.allocations[0]->size(), 128u);  // the member's size, not the gap to the next one
    EXPECT_EQ(second.layout, member);
    EXPECT_THROW(group->sub_tensor(2), std::out_of_range);
    EXPECT_THROW(group->sub_allocation(2), std::out_of_range);
  }
  // The member keeps the group's block alive.
  EXPECT_EQ(allocator_.total_bytes_allocated(Ddr(0)), 1024u);
  second = KivoTensor{};
  EXPECT_EQ(allocator_.total_bytes_allocated(Ddr(0)), 0u);
}

}  // namespace
}  // namespace kivo::runtime::memory_test
