// Memory segments of a DBN, less the front part that symbols with initial
// data already occupy.
#include <unordered_map>

#include "dbn_api/src/lib/KivoDbnApiImpl"

namespace kivo::dbn_api {
namespace {

uint64_t segment_key(uint32_t vsnode_id, uint32_t segment_id) {
  return (uint64_t{vsnode_id} << 32) | segment_id;
}

}  // namespace

namespace reader_internal {

MemoryPool pool_of_segment(dbn2_0_0::DbnSegmentInfo::Reader segment) {
  MemoryPool pool;
  pool.vsnode_id = segment.getVsnodeId();
  switch (static_cast<uint16_t>(segment.getMemLocation())) {
    case 0: pool.location = MemoryLocation::kHost; break;
    case 1: pool.location = MemoryLocation::kDDR; break;
    case 3: pool.location = MemoryLocation::kHBM; break;
    default: pool.location = MemoryLocation::kUnknown; break;
  }
  pool.hbm_pool_id = pool.location == MemoryLocation::kHBM ? segment.getPoolId() : uint8_t{255};
  return pool;
}

}  // namespace reader_internal

std::vector<Segment> KivoDbnApi::get_segments() const {
  return impl_->guard([&] {
    auto topo = impl_->topo();

    // The furthest end of a symbol with initial data, per (vsnode, segment).
    std::unordered_map<uint64_t, uint64_t> extents;
    for (auto symbol : topo.getSymbols()) {
      if (symbol.getInitFuncId() == 0) continue;
      // An end past the top of the address space would wrap to a small number
      // and leave the segment free over the symbol's data: it covers the rest
      // of the segment instead.
      uint64_t end = 0;
      if (__builtin_add_overflow(symbol.getSegmentOffset(), symbol.getSize(), &end)) end = UINT64_MAX;
      auto [it, inserted] = extents.try_emplace(segment_key(symbol.getVsnodeId(), symbol.getSegmentId()), end);
      if (!inserted && end > it->second) it->second = end;
    }

    std::vector<Segment> segments;
    for (auto vsnode : topo.getVsnodeInfo()) {
      for (auto record : vsnode.getSegments()) {
        auto it = extents.find(segment_key(record.getVsnodeId(), record.getId()));
        uint64_t const reserved = it == extents.end() ? 0 : it->second;
        segments.emplace_back(record.getVaddr(), record.getSize(), reserved, reader_internal::pool_of_segment(record));
      }
    }
    return segments;
  });
}

}  // namespace kivo::dbn_api
