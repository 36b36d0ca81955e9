#include "runtime/src/lib/device/PendingArginIndex"

#include <algorithm>
#include <utility>

namespace kivo::runtime {

PendingArginIndex::Entry& PendingArginIndex::probe(uint64_t key) {
  // Fibonacci hashing spreads the (instruction, dense argin id) keys.
  const uint64_t mask = entries_.size() - 1;
  uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> 32 & mask;
  while (entries_[i].generation == generation_ && entries_[i].key != key) i = (i + 1) & mask;
  return entries_[i];
}

void PendingArginIndex::grow() {
  const size_t size = std::max<size_t>(16, entries_.size() * 2);
  std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(size));
  const uint32_t live_generation = generation_;
  generation_ = 1;
  for (const Entry& entry : old) {
    if (entry.generation != live_generation) continue;
    Entry& slot = probe(entry.key);
    slot = {entry.key, entry.position, generation_};
  }
}

uint64_t* PendingArginIndex::find_or_add(uint32_t instruction, uint32_t argin, uint64_t position) {
  // At most half full, so probes stay short and always end.
  if ((live_ + 1) * 2 > entries_.size()) grow();
  const uint64_t key = uint64_t{instruction} << 32 | argin;
  Entry& entry = probe(key);
  if (entry.generation == generation_) return &entry.position;
  entry = {key, position, generation_};
  ++live_;
  return nullptr;
}

void PendingArginIndex::clear() {
  live_ = 0;
  if (++generation_ == 0) {
    // After 2^32 - 1 generations the stamps would repeat: start over.
    std::fill(entries_.begin(), entries_.end(), Entry{});
    generation_ = 1;
  }
}

}  // namespace kivo::runtime
