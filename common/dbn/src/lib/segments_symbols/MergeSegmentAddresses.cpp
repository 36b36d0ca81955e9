// Addresses: every merged segment of a vsnode gets a power-of-two slot, the
// largest first; every output symbol moves into the merged layout.
#include <algorithm>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SegmentLayout"
#include "dbn/MergeSegments"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using merge_internal::fail;

namespace {

constexpr uint64_t kSlotAlignment = 0x100000;

// The power of two that holds `size` rounded up to the slot alignment; false
// when it is beyond 2^63.
bool slot_of(uint64_t size, uint64_t& slot) {
  constexpr uint64_t kLargestSlot = uint64_t{1} << 63;
  // Must come before the rounding and the doubling: above 2^63 no 64-bit power of two is large
  // enough, so the loop would shift `slot` to 0 and never end.
  if (size > kLargestSlot) return false;
  const uint64_t r = align(size, kSlotAlignment);
  slot = 0;
  // An empty segment takes no room, so the segment placed after it gets the same address.
  if (r == 0) return true;
  // Example: size 0x280001 rounds up to 0x300000 and gets the slot 0x400000.
  slot = 1;
  while (slot < r) slot <<= 1;
  return true;
}

}  // namespace

// Lays out each vsnode on its own, starting from address 0. The segment lists must be complete,
// because `all` holds pointers into them and later additions would get no address.
bool assign_vaddrs(char* err, LocalState context) {
  GlobalState& g = *context.global;
  for (auto& [vsnode, sd] : g.segment_data) {
    struct Ref {
      uint32_t id;
      MergedSegment* segment;
    };
    std::vector<Ref> all;
    // Locals first, then remotes, which gives the same ids as those stored in `segment_map`.
    for (auto& s : sd.local_segments) all.push_back({static_cast<uint32_t>(all.size()), &s});
    for (auto& s : sd.remote_segments) all.push_back({static_cast<uint32_t>(all.size()), &s});
    // Checked before sorting, since the marker for an unknown size would otherwise be ordered and
    // placed like a real size.
    for (const Ref& r : all) {
      if (r.segment->size == kUndeterminedSize) return fail(err, "Merged segment ", r.id, " does not have a listed size!");
    }
    // Equal sizes in id order: the same programs laid out twice (merged, then
    // stripped and merged again) must get the same addresses.
    std::sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) {
      if (a.segment->size != b.segment->size) return a.segment->size > b.segment->size;
      return a.id < b.id;
    });
    uint64_t offset = 0;
    // Slots never grow along the sorted order, so each address is a multiple of its own slot.
    // Slots 0x400000, 0x200000 and 0x100000 start at 0, 0x400000 and 0x600000.
    for (const Ref& r : all) {
      r.segment->vaddr = offset;
      uint64_t slot = 0;
      // The addition also advances `offset` to the start of the next segment.
      if (!slot_of(r.segment->size, slot) || !merge_internal::checked_add(offset, slot, offset)) {
        return fail(err, "assign_vaddrs: merged segment ", r.id, " of vsnode ", vsnode, " (", r.segment->size,
                    " bytes) does not fit in the 64-bit address space");
      }
    }
  }
  return true;
}

// Needs the addresses from `assign_vaddrs`. Run it once per output: it replaces each symbol's
// input segment id and offset with merged ones, and a second run would translate them again.
bool assign_symbol_addresses(capnp::DynamicStruct::Builder output, char* err, LocalState context) {
  GlobalState& g = *context.global;
  auto symbols = output.as<dbn2_0_0::DbnTopoInfo>().getSymbols();
  for (uint32_t q = 0; q < symbols.size(); ++q) {
    auto s = symbols[q];
    LinkedSymbolData& linked = g.linked_symbols.at(q);
    // The placeholder of a stripped program stands for no input symbol.
    if (linked.sources.size() == 1 && linked.sources[0] == ~uint64_t{0}) continue;
    // The low half of a source is the input index. For a linked symbol the first source decides
    // whose segment map is used.
    const uint32_t t = static_cast<uint32_t>(linked.sources.at(0) & 0xFFFFFFFFu);
    SegmentData& sd = g.segment_data.at(s.getVsnodeId());
    uint32_t m = 0;
    if (auto it = g.redirected_symbol_segments.find(q); it != g.redirected_symbol_segments.end()) {
      // A redirected symbol already carries a merged segment id, so the map lookup is skipped.
      m = it->second;
    } else {
      const auto& map = sd.segment_map.at(t);
      auto found = map.find(s.getSegmentId());
      if (found == map.end()) {
        return fail(err, "At ", context.path, "[", q, "].DbnSymbolInfo::segmentId, found segmentId ", s.getSegmentId(),
                    " which is not present in segment_map!");
      }
      m = found->second;
    }
    s.setSegmentId(m);
    const MergedSegment& segment = m < sd.local_segments.size() ? sd.local_segments[m]
                                                                : sd.remote_segments.at(m - sd.local_segments.size());
    uint64_t offset = 0;
    // An offset recorded for this symbol in the merged segment wins. Otherwise a symbol with one
    // source moves by its input's shift: offset 0x40 with shift 0x1000 becomes 0x1040. With
    // several sources there is no single shift to apply, hence the failure.
    if (auto it = segment.symbol_offsets.find(q); it != segment.symbol_offsets.end()) {
      offset = it->second;
    } else if (linked.sources.size() == 1) {
      if (!merge_internal::checked_add(s.getSegmentOffset(), segment.source_offsets.at(t), offset)) {
        return fail(err, "assign_symbol_addresses: merged symbol ", q, " \"", s.getName().cStr(),
                    "\" lies beyond 2^64 bytes in merged segment ", m, " of vsnode ", s.getVsnodeId());
      }
    } else {
      return fail(err, "Symbol \"", s.getName().cStr(), "\" linked - used by multiple dbns. Can't determine dbn shift.");
    }
    s.setSegmentOffset(offset);
    // The symbol keeps its segment-relative offset, while the absolute address goes to the shared
    // linked data: segment address 0x400000 plus 0x1040 gives 0x401040.
    if (!merge_internal::checked_add(segment.vaddr, offset, linked.vaddr)) {
      return fail(err, "assign_symbol_addresses: merged symbol ", q, " \"", s.getName().cStr(),
                  "\" lies beyond the 64-bit address space in merged segment ", m, " of vsnode ", s.getVsnodeId());
    }
  }
  return true;
}

}  // namespace dbn_merge
