#include "kivo/dbn_api/MemoryPool"

#include <cstring>

namespace kivo::dbn_api {
namespace {

constexpr uint64_t kSegmentAlignment = 512;

}  // namespace

std::string_view location_name(MemoryLocation location) {
  switch (location) {
    case MemoryLocation::kUnknown: return "kUnknown";
    case MemoryLocation::kDDR: return "kDDR";
    case MemoryLocation::kHBM: return "kHBM";
    case MemoryLocation::kHost: return "kHost";
  }
  return {};
}

std::string MemoryPool::to_string() const { return qv::format_compact(*this); }

void MemoryPool::serialize(std::vector<std::byte>& out) const {
  std::byte bytes[6];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>((vsnode_id >> (8 * i)) & 0xFF);
  bytes[4] = static_cast<std::byte>(location);
  bytes[5] = static_cast<std::byte>(hbm_pool_id);
  out.insert(out.end(), bytes, bytes + 6);
}

MemoryPool MemoryPool::deserialize(std::byte const* data, std::size_t& offset) {
  std::byte const* p = data + offset;
  MemoryPool pool;
  pool.vsnode_id = 0;
  for (int i = 0; i < 4; ++i) pool.vsnode_id |= static_cast<uint32_t>(p[i]) << (8 * i);
  pool.location = static_cast<MemoryLocation>(p[4]);
  pool.hbm_pool_id = static_cast<uint8_t>(p[5]);
  offset += 6;
  return pool;
}

std::strong_ordering MemoryPool::operator<=>(MemoryPool const& other) const {
  if (auto c = vsnode_id <=> other.vsnode_id; c != 0) return c;
  if (auto c = static_cast<uint8_t>(location) <=> static_cast<uint8_t>(other.location); c != 0) return c;
  return hbm_pool_id <=> other.hbm_pool_id;
}

Segment::Segment(uint64_t base, uint64_t size, uint64_t reserved, MemoryPool pool)
    : base(base), size(size), pool(pool) {
  // Rounded up in unsigned arithmetic; a reservation so large that rounding
  // would wrap covers the segment anyway.
  uint64_t const remainder = reserved % kSegmentAlignment;
  bool const wraps = remainder != 0 && reserved > UINT64_MAX - (kSegmentAlignment - remainder);
  uint64_t const cut = remainder == 0 ? reserved : reserved + (kSegmentAlignment - remainder);
  if (wraps || cut > size) {
    // The initial data fills (or overflows) the segment: nothing is left to
    // allocate. The size must not wrap around to a huge free range.
    this->base = base + size;
    this->size = 0;
  } else {
    this->base = base + cut;
    this->size = size - cut;
  }
}

int64_t Segment::mem_align(int64_t value, int64_t alignment) {
  int64_t const r = value % alignment;
  if (r == 0) return value;
  // value + alignment - r, in wrapping arithmetic (no signed overflow).
  return static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(alignment) -
                              static_cast<uint64_t>(r));
}

}  // namespace kivo::dbn_api
