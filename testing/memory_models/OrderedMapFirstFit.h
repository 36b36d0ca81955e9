// A plain first-fit allocator over one range: the free ranges by base in an
// ordered map, the first that fits taken by walking it, neighbours merged on
// release. Slow but obviously right, so the block allocators are checked and
// timed against it.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace qv::testing::memory_models {

class OrderedMapFirstFit {
 public:
  OrderedMapFirstFit(uint64_t base, uint64_t size) { free_[base] = size; }

  // The lowest address with `size` bytes free, or UINT64_MAX when none fits.
  uint64_t allocate(uint64_t size) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second < size) continue;
      const uint64_t address = it->first;
      const uint64_t rest = it->second - size;
      auto hint = free_.erase(it);
      if (rest != 0) free_.emplace_hint(hint, address + size, rest);
      return address;
    }
    return UINT64_MAX;
  }

  void release(uint64_t address, uint64_t size) {
    auto next = free_.lower_bound(address);
    if (next != free_.end() && address + size == next->first) {
      size += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == address) {
        prev->second += size;
        return;
      }
    }
    free_.emplace_hint(next, address, size);
  }

  // The free ranges as (base, size), lowest first.
  std::vector<std::pair<uint64_t, uint64_t>> ranges() const { return {free_.begin(), free_.end()}; }

 private:
  std::map<uint64_t, uint64_t> free_;
};

}  // namespace qv::testing::memory_models
