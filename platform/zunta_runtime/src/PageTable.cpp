#include "platform/zunta_runtime/src/PageTable.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace zunta_sim {
namespace {

constexpr uint64_t kClaimed = uint64_t{1} << 63;
constexpr unsigned kChunkBits = 64 - kChunkShift;  // chunk numbers of 64-bit addresses
static_assert(1 + kNodeBits + kChunkBits == 64, "a key is one word");

constexpr uint64_t chunk_key(uint32_t node, uint64_t page) {
  return kClaimed | (uint64_t{node} << kChunkBits) | (page >> (kChunkShift - kPageShift));
}

constexpr uint32_t node_of(uint64_t key) { return static_cast<uint32_t>((key & ~kClaimed) >> kChunkBits); }

constexpr uint64_t page_bit(uint64_t page) { return uint64_t{1} << (page & (kChunkPages - 1)); }

}  // namespace

PageTable::PageTable(std::byte* base, const MachineLayout& layout) {
  if (base == nullptr || layout.entries == 0) return;
  summary_ = reinterpret_cast<std::atomic<uint64_t>*>(base + kSummaryOffset);
  directory_ = reinterpret_cast<DirectoryEntry*>(base + layout.directory_offset);
  data_ = base + layout.data_offset;
  mask_ = layout.entries - 1;
}

// Fibonacci hashing: the high bits of the product spread the chunks of one
// node, which come in runs, over the whole directory.
uint64_t PageTable::slot_of(uint64_t key) const {
  const unsigned __int128 product = static_cast<unsigned __int128>(key * 0x9E3779B97F4A7C15ull) * (mask_ + 1);
  return static_cast<uint64_t>(product >> 64);
}

DirectoryEntry* PageTable::find(uint64_t key) const {
  if (directory_ == nullptr) return nullptr;
  uint64_t slot = slot_of(key);
  for (uint64_t probed = 0; probed <= mask_; ++probed, slot = (slot + 1) & mask_) {
    const uint64_t held = directory_[slot].key.load(std::memory_order_acquire);
    if (held == key) return &directory_[slot];
    // Entries are claimed in probe order and never freed: a free one ends
    // the run this key would lie in.
    if (held == 0) return nullptr;
  }
  return nullptr;
}

DirectoryEntry* PageTable::find_or_claim(uint64_t key) {
  if (directory_ == nullptr) return nullptr;
  uint64_t slot = slot_of(key);
  for (uint64_t probed = 0; probed <= mask_; ++probed, slot = (slot + 1) & mask_) {
    DirectoryEntry& entry = directory_[slot];
    uint64_t held = entry.key.load(std::memory_order_acquire);
    if (held == 0) {
      const uint64_t part = slot / kSummaryEntries;
      summary_[part / 64].fetch_or(uint64_t{1} << (part % 64), std::memory_order_acq_rel);
      // A failed claim leaves the winner's key in `held`: the same chunk
      // claimed by another thread or process, or another chunk, probed past.
      if (entry.key.compare_exchange_strong(held, key, std::memory_order_acq_rel)) return &entry;
    }
    if (held == key) return &entry;
  }
  return nullptr;  // every entry holds another chunk
}

std::byte* PageTable::page_bytes(const DirectoryEntry* entry, uint64_t page) const {
  const uint64_t slot = static_cast<uint64_t>(entry - directory_);
  return data_ + slot * kChunkBytes + (page & (kChunkPages - 1)) * kPageSize;
}

std::byte* PageTable::existing(uint32_t node, uint64_t page) const {
  if (!valid_node(node)) return nullptr;
  const DirectoryEntry* entry = find(chunk_key(node, page));
  if (entry == nullptr || (entry->written.load(std::memory_order_acquire) & page_bit(page)) == 0) return nullptr;
  return page_bytes(entry, page);
}

std::byte* PageTable::made(uint32_t node, uint64_t page) {
  if (!valid_node(node)) return nullptr;
  DirectoryEntry* entry = find_or_claim(chunk_key(node, page));
  if (entry == nullptr) return nullptr;
  const uint64_t bit = page_bit(page);
  if ((entry->written.load(std::memory_order_acquire) & bit) == 0) {
    entry->written.fetch_or(bit, std::memory_order_acq_rel);
  }
  return page_bytes(entry, page);
}

// Calls `visit` with every entry in use, reading only the parts of the
// directory the summary marks: reading the rest would fault it in, which
// costs more than the whole count and, on a shared machine, takes memory.
template <typename Visit>
void PageTable::for_each_entry(Visit&& visit) const {
  if (directory_ == nullptr) return;
  const uint64_t entries = mask_ + 1;
  for (uint64_t part = 0; part * kSummaryEntries < entries; ++part) {
    if ((summary_[part / 64].load(std::memory_order_acquire) & (uint64_t{1} << (part % 64))) == 0) continue;
    for (uint64_t slot = part * kSummaryEntries; slot < std::min(entries, (part + 1) * kSummaryEntries); ++slot) {
      const uint64_t key = directory_[slot].key.load(std::memory_order_acquire);
      if (key != 0) visit(key, directory_[slot]);
    }
  }
}

uint64_t PageTable::page_count(uint32_t node) const {
  uint64_t pages = 0;
  for_each_entry([&](uint64_t key, const DirectoryEntry& entry) {
    if (node_of(key) == node) pages += std::popcount(entry.written.load(std::memory_order_acquire));
  });
  return pages;
}

uint64_t PageTable::chunks_in_use() const {
  uint64_t used = 0;
  for_each_entry([&](uint64_t, const DirectoryEntry&) { ++used; });
  return used;
}

}  // namespace zunta_sim
