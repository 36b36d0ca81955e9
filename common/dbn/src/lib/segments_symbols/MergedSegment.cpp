/*
 * Orders, prints and hashes the key of a memory pool, sizes the per-input tables of a merged
 * segment, and rounds values up to an alignment.
 */
#include "dbn/MergedSegment"

#include "dbn/MergeUtils"

namespace dbn_merge {

// Compares location, then pool, then type, which is not the order that to_string prints.
std::strong_ordering MergedSegmentKey::operator<=>(const MergedSegmentKey& other) const {
  if (auto c = mem_location <=> other.mem_location; c != 0) return c;
  if (auto c = pool_id <=> other.pool_id; c != 0) return c;
  return mem_type <=> other.mem_type;
}

std::string MergedSegmentKey::to_string() const {
  return "<loc=" + mem_loc_to_string(static_cast<dbn2_0_0::DbnMemoryLocation>(mem_location)) +
         ",type=" + mem_type_to_string(static_cast<dbn2_0_0::DbnMemoryType>(mem_type)) +
         ",pool=" + std::to_string(pool_id) + ">";
}

uint64_t MergedSegmentKeyHash::operator()(const MergedSegmentKey& key) const {
  uint64_t seed = 0;
  for (uint64_t v : {uint64_t{key.mem_location}, uint64_t{key.mem_type}, uint64_t{key.pool_id}}) {
    seed ^= v + 0x9E3779B9u + (seed << 6) + (seed >> 2);
  }
  return seed;
}

MergedSegment::MergedSegment(uint64_t num_inputs)
    : source_segment_ids(num_inputs), source_sizes(num_inputs, 0), source_offsets(num_inputs, 0) {}

void SegmentData::init(uint64_t num_inputs) { segment_map.assign(num_inputs, {}); }

// The alignment must not be 0 and the sum must not wrap. With alignment 8, 10 becomes 17 - 1 = 16,
// while 16 becomes 23 - 7 and stays 16.
uint64_t align(uint64_t value, uint64_t alignment) {
  const uint64_t bumped = value + alignment - 1;
  return bumped - bumped % alignment;
}

}  // namespace dbn_merge
