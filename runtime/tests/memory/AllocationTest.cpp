// Memory allocations: sub-allocations, remote allocations, serial form and
// printed form.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/memory_management/KivoAllocator"

namespace kivo::runtime::memory_test {
namespace {

using memory_management::BlockAllocatorType;
using memory_management::MemoryAllocation;

// One DDR pool served by first fit from a single segment of 8192 bytes at address 4096, so the
// first range a test takes starts at 4096 and a complete give-back shows as one free block of
// 8192.
class AllocationTest : public ::testing::Test {
 protected:
  AllocationTest()
      : pool_(Ddr(0)), allocator_(BlockAllocatorType::kFirstFitBlockAllocator, {{pool_, {Segment(4096, 8192, 0, pool_)}}}) {}

  // Declared before allocator_, since members are initialised in declaration order and
  // allocator_'s initialiser reads pool_.
  MemoryPool pool_;
  KivoAllocator allocator_;
};

TEST_F(AllocationTest, SubAllocationBounds) {
  auto parent = *allocator_.allocate(pool_, 1024);
  struct Case {
    uint64_t offset;
    uint64_t size;
    bool ok;
  };
  // The end is inclusive: offset 1024 with size 0 is accepted, offset 1025 is not. The two cases
  // with UINT64_MAX wrap in a plain sum, UINT64_MAX + 2 giving 1 and 1 + UINT64_MAX giving 0, so
  // comparing offset + size with 1024 would let them through.
  for (const Case& c : {Case{1024, 0, true}, Case{0, 1024, true}, Case{512, 512, true}, Case{1025, 0, false},
                        Case{512, 513, false}, Case{UINT64_MAX, 2, false}, Case{1, UINT64_MAX, false}}) {
    auto sub = parent->create_suballocation(c.offset, c.size);
    ASSERT_EQ(sub.is_ok(), c.ok) << c.offset << " " << c.size;
    if (c.ok) {
      EXPECT_EQ((*sub)->address(), parent->address() + c.offset);
      EXPECT_EQ((*sub)->size(), c.size);
      EXPECT_EQ((*sub)->pool(), pool_);
      EXPECT_EQ((*sub)->parent(), parent);
    } else {
      EXPECT_EQ(Message(sub), qv::format("MemoryAllocation: Can't create a suballocation at offset {} and size {} "
                                         "in an allocation of size 1024!",
                                         c.offset, c.size));
    }
  }
}

TEST_F(AllocationTest, SubAllocationKeepsItsParentsRangeBusy) {
  auto parent = *allocator_.allocate(pool_, 1024);
  auto sub = *parent->create_suballocation(512, 256);
  // The sub-allocation shares ownership of its parent, so dropping this handle frees nothing: all
  // 1024 bytes stay counted, not just the 256 of the sub-allocation.
  parent.reset();
  EXPECT_EQ(allocator_.total_bytes_allocated(pool_), 1024u);
  EXPECT_EQ(allocator_.largest_available_block(pool_), 8192u - 1024);
  // The last handle goes and takes the parent with it, so the range merges back into the full
  // 8192.
  sub.reset();
  EXPECT_EQ(allocator_.total_bytes_allocated(pool_), 0u);
  EXPECT_EQ(allocator_.largest_available_block(pool_), 8192u);
}

TEST_F(AllocationTest, RemoteAllocationsNeverGiveBack) {
  // The remote pool is not even one the allocator has: a release would end
  // the process with an assertion.
  const MemoryAllocation::Metadata sent{0x1000, 4096, Hbm(7, 1), 3};
  auto remote = MemoryAllocation::make_remote(sent, allocator_);
  EXPECT_TRUE(remote->is_remote());
  EXPECT_EQ(remote->address(), sent.address);
  EXPECT_EQ(remote->size(), sent.size);
  EXPECT_EQ(remote->pool(), sent.pool);
  EXPECT_EQ(remote->allocator_segment_id(), 3u);
  EXPECT_EQ(&remote->allocator(), &allocator_);
  auto sub = *remote->create_suballocation(0, 64);
  // A weak pointer watches the parent's lifetime without extending it.
  std::weak_ptr<MemoryAllocation> watch = remote;
  remote.reset();
  EXPECT_FALSE(watch.expired());  // kept by the sub-allocation
  sub.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(allocator_.total_bytes_allocated(pool_), 0u);
}

TEST_F(AllocationTest, SerialFormIsThirtyLittleEndianBytes) {
  // Remote, so that these ranges never reach the allocator.
  auto a = MemoryAllocation::make_remote(
      {0x0102030405060708, 0x1112131415161718, MemoryPool{0x21222324, MemoryLocation::kHBM, 5}, 0x31}, allocator_);
  std::vector<std::byte> out{std::byte{0xEE}};  // a prefix: reading starts at a cursor
  a->serialize(out);
  // Behind the prefix byte come address (8 bytes), size (8), vsnode_id (4), location (1),
  // hbm_pool_id (1) and segment id (8), 30 in all. The segment id 0x31 needs one byte, so its
  // other seven are zero.
  const std::vector<uint8_t> expected = {0xEE, 8,    7,    6,    5,    4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12,
                                         0x11, 0x24, 0x23, 0x22, 0x21, 2, 5, 0x31, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(out[i]), expected[i]) << i;

  MemoryAllocation::make_remote({1, 2, Ddr(3), 4}, allocator_)->serialize(out);
  // Starts behind the prefix. Each successful read moves the cursor on by one record, from 1 to 31
  // and then to 61, the end of the buffer.
  size_t cursor = 1;
  auto first = MemoryAllocation::deserialize(out, cursor);
  auto second = MemoryAllocation::deserialize(out, cursor);
  EXPECT_EQ(cursor, 61u);
  EXPECT_EQ(*first, (MemoryAllocation::Metadata{a->address(), a->size(), a->pool(), a->allocator_segment_id()}));
  EXPECT_EQ(*second, (MemoryAllocation::Metadata{1, 2, Ddr(3), 4}));

  // A buffer one byte short is refused, and the cursor stays.
  cursor = 32;
  // From offset 32 to the end at 61 there are 29 bytes, against the 30 a record needs.
  auto truncated = MemoryAllocation::deserialize(qv::span<const std::byte>(out.data(), 61), cursor);
  ASSERT_FALSE(truncated.is_ok());
  EXPECT_EQ(cursor, 32u);
  EXPECT_EQ(Message(truncated), "Truncated serialized MemoryAllocation: 30 bytes needed at offset 32 of a 61-byte buffer!");
}

TEST_F(AllocationTest, PrintsAsOneLineRecord) {
  auto parent = *allocator_.allocate(pool_, 1024);
  auto sub = *parent->create_suballocation(512, 256);
  // What %p prints depends on the platform, so the expected address text is made at run time from
  // the same object.
  char allocator[32];
  std::snprintf(allocator, sizeof(allocator), "%p", static_cast<void*>(&allocator_));
  const std::string pool = "MemoryPool { vsnode_id: 0, location: kDDR, hbm_pool_id: 255 }";
  const std::string parent_text = "MemoryAllocation { address: 4096, size: 1024, pool: " + pool +
                                  ", parent: nullptr, allocator: " + allocator + ", allocator_segment_id: 0 }";
  EXPECT_EQ(qv::format(*parent), parent_text);
  // The parent is printed in full inside its sub-allocation; 4608 is 4096 + 512.
  EXPECT_EQ(qv::format(*sub), "MemoryAllocation { address: 4608, size: 256, pool: " + pool + ", parent: &" +
                                  parent_text + ", allocator: " + allocator + ", allocator_segment_id: 0 }");

  auto remote = MemoryAllocation::make_remote({64, 128, pool_, 0}, allocator_);
  // A remote allocation prints the word remote where a local top-level range prints nullptr, so
  // the two can be told apart.
  EXPECT_EQ(qv::format(*remote), "MemoryAllocation { address: 64, size: 128, pool: " + pool +
                                     ", parent: remote, allocator: " + allocator + ", allocator_segment_id: 0 }");

  // An empty range made directly gives nothing back when it goes.
  MemoryAllocation with_name(64, 0, pool_, 0, allocator_, "made here");
  // The creation_stacktrace field shows up because a text was passed; the records above, made
  // without one, leave it out.
  EXPECT_EQ(qv::format(with_name), "MemoryAllocation { address: 64, size: 0, pool: " + pool +
                                       ", parent: nullptr, allocator: " + allocator +
                                       ", allocator_segment_id: 0, creation_stacktrace: made here }");
}

}  // namespace
}  // namespace kivo::runtime::memory_test
