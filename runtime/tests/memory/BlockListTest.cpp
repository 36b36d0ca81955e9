// The intrusive free list of the block allocators.
#include <gtest/gtest.h>

#include <vector>

#include "MemoryTestSupport.h"
#include "runtime/src/lib/memory_management/MemoryBlockList"

namespace kivo::runtime::memory_test {
namespace {

using memory_management::MemoryBlock;
using memory_management::MemoryBlockList;

// Each misuse check passes this path along with the text of the failed condition and its message,
// so moving the list's source file means changing it here too.
constexpr char kBlockListFile[] = "runtime/src/lib/memory_management/MemoryBlockList.cpp";

// Bases from head to tail, checking the back links on the way.
std::vector<uint64_t> Bases(const MemoryBlockList& list) {
  std::vector<uint64_t> bases;
  const MemoryBlock* previous = nullptr;
  // The walk follows only next links and checks prev and list at each step, so a block linked in
  // one direction only, or still naming another list as its owner, fails here even when the bases
  // come out right.
  for (const MemoryBlock* b = list.head; b != nullptr; b = b->next) {
    EXPECT_EQ(b->prev, previous);
    EXPECT_EQ(b->list, &list);
    bases.push_back(b->base);
    previous = b;
  }
  // After the loop, previous is the last block reached, or null for an empty list, so one
  // comparison covers both cases.
  EXPECT_EQ(list.tail, previous);
  return bases;
}

TEST(MemoryBlockList, AppendPrependAndInsertKeepTheLinks) {
  MemoryBlockList list;
  auto* b2 = new MemoryBlock(2, 1);
  list.append(b2);
  // The first block put into an empty list has to become both ends at once.
  EXPECT_EQ(list.head, b2);
  EXPECT_EQ(list.tail, b2);
  list.append(new MemoryBlock(3, 1));
  list.prepend(new MemoryBlock(1, 1));
  EXPECT_EQ(Bases(list), (std::vector<uint64_t>{1, 2, 3}));

  list.insert_before(new MemoryBlock(0, 1), list.head);  // becomes the head
  // The new block goes in front of the current tail, giving 2, 5, 3. Position alone decides the
  // order; the list does not sort by base.
  list.insert_before(new MemoryBlock(5, 1), list.tail);
  EXPECT_EQ(Bases(list), (std::vector<uint64_t>{0, 1, 2, 5, 3}));
}

TEST(MemoryBlockList, RemoveHeadTailMiddleAndLast) {
  MemoryBlockList list;
  for (uint64_t base : {1, 2, 3, 4}) list.append(new MemoryBlock(base, 1));
  // Taking out 2 must join 1 and 3 in both directions, which Bases then verifies.
  list.remove(list.head->next);  // middle
  EXPECT_EQ(Bases(list), (std::vector<uint64_t>{1, 3, 4}));
  list.remove(list.head);
  EXPECT_EQ(Bases(list), (std::vector<uint64_t>{3, 4}));
  list.remove(list.tail);  // the other block is now head and tail
  EXPECT_EQ(Bases(list), (std::vector<uint64_t>{3}));
  // Block 3 is the only one left, so removing it has to clear head and tail together; a stale tail
  // would be used by the next append.
  list.remove(list.head);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
}

TEST(MemoryBlockList, MisuseEndsTheProcessWithTheAssertionLines) {
  ExpectAssert(
      [] {
        MemoryBlockList a, b;
        auto* block = new MemoryBlock(0, 1);
        a.append(block);
        // By now the block's list field names a, so neither half of the asserted condition holds
        // for b.
        b.append(block);
      },
      kBlockListFile, "block->list == nullptr || block->list == this",
      "Cannot add the same MemoryBlock to different MemoryBlockLists.");
  ExpectAssert(
      [] {
        MemoryBlockList a, b;
        auto* block = new MemoryBlock(0, 1);
        a.append(block);
        b.remove(block);
      },
      kBlockListFile, "block->list == this", "MemoryBlock to remove doesn't belong to current MemoryBlockLists.");
  ExpectAssert(
      [] {
        MemoryBlockList a;
        // With no current block there is no position to insert at, so null does not mean the end
        // of the list; append does that.
        a.insert_before(new MemoryBlock(0, 1), nullptr);
      },
      kBlockListFile, "curr != nullptr", "Please don't MemoryBlockList::insert_before a nullptr");
}

}  // namespace
}  // namespace kivo::runtime::memory_test
