/*
 * Keeps memory blocks in a doubly linked list that owns them: remove() and the destructor delete
 * what was linked in. Each insertion stamps the block with its list, which remove() checks before
 * unlinking. Head and tail are either both null or both set, and the assertions guard that.
 */
#include "runtime/src/lib/memory_management/MemoryBlockList"

#include "kivo/dbn_api/Logging"

namespace kivo::runtime::memory_management {

MemoryBlockList::~MemoryBlockList() {
  MemoryBlock* block = head;
  while (block != nullptr) {
    // Read before the delete, since the link lives inside the block.
    MemoryBlock* next = block->next;
    delete block;
    block = next;
  }
}

// The block's next pointer is left as it came, so it must be null for the walk in the destructor
// to end here.
void MemoryBlockList::append(MemoryBlock* block) {
  KIVO_ASSERT(block->list == nullptr || block->list == this,
              "Cannot add the same MemoryBlock to different MemoryBlockLists.");
  if (head != nullptr) {
    KIVO_ASSERT(head != nullptr && tail != nullptr, "MemoryBlockList is broken.");
    tail->next = block;
    block->prev = tail;
  } else {
    KIVO_ASSERT(head == nullptr && tail == nullptr, "MemoryBlockList is broken.");
    head = block;
  }
  tail = block;
  block->list = this;
}

void MemoryBlockList::prepend(MemoryBlock* block) {
  KIVO_ASSERT(block->list == nullptr || block->list == this,
              "Cannot add the same MemoryBlock to different MemoryBlockLists.");
  if (head != nullptr) {
    KIVO_ASSERT(head != nullptr && tail != nullptr, "MemoryBlockList is broken.");
    head->prev = block;
    block->next = head;
    head = block;
  } else {
    KIVO_ASSERT(head == nullptr && tail == nullptr, "MemoryBlockList is broken.");
    head = block;
    tail = block;
  }
  block->list = this;
}

void MemoryBlockList::remove(MemoryBlock* block) {
  KIVO_ASSERT(block->list == this, "MemoryBlock to remove doesn't belong to current MemoryBlockLists.");
  // Equal ends mean a single block, so both become null together.
  if (head == tail) {
    KIVO_ASSERT(head == block && tail == block, "MemoryBlockList is broken with dangling blocks.");
    head = nullptr;
    tail = nullptr;
  } else if (block == head) {
    if (block->next != nullptr) block->next->prev = nullptr;
    head = block->next;
  } else if (block == tail) {
    if (block->prev != nullptr) block->prev->next = nullptr;
    tail = block->prev;
  } else {
    KIVO_ASSERT(block->prev != nullptr && block->next != nullptr,
                "MemoryBlockList is broken with dangling blocks.");
    block->prev->next = block->next;
    block->next->prev = block->prev;
  }
  // Deleted last because the branches above read its links; the caller's pointer is dead
  // afterwards.
  delete block;
}

void MemoryBlockList::insert_before(MemoryBlock* block, MemoryBlock* curr) {
  KIVO_ASSERT(curr != nullptr, "Please don't MemoryBlockList::insert_before a nullptr");
  block->next = curr;
  // Must precede the change to curr->prev. Putting B before C in A, C sets B.prev to A, A.next to
  // B, then C.prev to B. The tail never moves, as curr stays behind the new block.
  block->prev = curr->prev;
  if (curr->prev != nullptr) curr->prev->next = block;
  curr->prev = block;
  if (curr == head) head = block;
  block->list = this;
}

}  // namespace kivo::runtime::memory_management
