// The pages of device memory inside one mapping laid out as MachineLayout
// says: a fixed-capacity directory of chunks, open addressing by (node,
// chunk number), and the pages of the chunk in directory entry i at data + i
// * kChunkBytes. Several processes may use one mapping at once.
//
// Every change is one atomic operation on one word: a chunk is claimed by a
// compare-and-swap of its entry's key from 0, and a page is marked written
// by setting its bit in the entry's written word. So a process killed at any
// instant leaves nothing half-made, a chunk gets exactly one entry however
// many processes claim it at once, and a page, zeros until first written, is
// never zeroed again by a late creator. (Before a claim its part of the
// directory is marked in the summary, which counts read; a claim that never
// came leaves a mark and nothing else.) Entries are never given back but by
// wipe(), which needs every user of the mapping to keep away meanwhile.
//
// Reading a page never written gives null and touches nothing; memory grows
// with the pages written, since untouched pages of the mapping take none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/zunta_runtime/src/MachineLayout.h"

namespace zunta_sim {

struct DirectoryEntry {
  std::atomic<uint64_t> key;      // 0: free; else kClaimed | node | chunk
  std::atomic<uint64_t> written;  // bit p: page p of the chunk was written
};
static_assert(sizeof(DirectoryEntry) == 16);
static_assert(std::atomic<uint64_t>::is_always_lock_free, "entries are shared between processes");
static_assert(kChunkPages <= 64, "a chunk's pages are the bits of one word");

class PageTable {
 public:
  PageTable() = default;
  // The table over a mapping of `layout.total_bytes` at `base`, which the
  // caller keeps mapped while the table is used.
  PageTable(std::byte* base, const MachineLayout& layout);

  // True for the nodes a key can name.
  static bool valid_node(uint32_t node) { return node < kMaxNodes; }

  // Page `page` (an address >> kPageShift) of `node`: null when it was
  // never written.
  std::byte* existing(uint32_t node, uint64_t page) const;
  // The same page, marked written (zeros when new); null when the directory
  // has no room left for its chunk, or the node is out of range.
  std::byte* made(uint32_t node, uint64_t page);

  // Pages of `node` written since the last wipe.
  uint64_t page_count(uint32_t node) const;
  // Directory entries in use, and how many there are. Counts read only the
  // parts of the directory the summary marks.
  uint64_t chunks_in_use() const;
  uint64_t capacity() const { return mask_ + (directory_ != nullptr ? 1 : 0); }

 private:
  template <typename Visit>
  void for_each_entry(Visit&& visit) const;
  DirectoryEntry* find(uint64_t key) const;
  DirectoryEntry* find_or_claim(uint64_t key);
  uint64_t slot_of(uint64_t key) const;
  std::byte* page_bytes(const DirectoryEntry* entry, uint64_t page) const;

  std::atomic<uint64_t>* summary_ = nullptr;
  DirectoryEntry* directory_ = nullptr;  // null: no memory at all
  std::byte* data_ = nullptr;
  uint64_t mask_ = 0;  // entries - 1
};

}  // namespace zunta_sim
