// Argins, symbol groups and FIFO base-pointer symbols of a DBN.
#include <algorithm>

#include "dbn_api/src/lib/KivoDbnApiImpl"

namespace kivo::dbn_api {
namespace {

// get_fifo_base_ptr_symbols() compares the raw annotation number of a symbol with this value.
constexpr uint16_t kFifoBasePointerAnnotation = 4;
constexpr uint16_t kRngFixedAnnotation = 10;

// Of the three values only 10 yields true in the maps of get_section_rng_argins(); 9 and 12 are
// listed there with false.
bool is_rng_annotation(uint16_t annotation) { return annotation == 9 || annotation == 10 || annotation == 12; }

// The check a sub-symbol's bytes must pass, as its refusal names it.
constexpr char kInsideGroupCondition[] =
    "dbn_sub_symbol.getSegmentOffset() >= group_symbol.getSegmentOffset() && dbn_sub_symbol.getSegmentOffset() + "
    "dbn_sub_symbol.getSize() <= group_symbol.getSegmentOffset() + group_symbol.getSize()";

// Whether the sub-symbol's bytes lie within the group symbol's. A sub-symbol
// whose end lies past the top of the address space is not inside, though its
// wrapped end would compare as if it were.
bool inside_group(dbn2_0_0::DbnSymbolInfo::Reader dbn_sub_symbol, dbn2_0_0::DbnSymbolInfo::Reader group_symbol) {
  uint64_t sub_end = 0;
  if (__builtin_add_overflow(dbn_sub_symbol.getSegmentOffset(), dbn_sub_symbol.getSize(), &sub_end)) return false;
  // Ends are exclusive and may coincide: in a group at offset 4096 with 512 bytes, a sub-symbol at
  // 4352 with 256 bytes ends at 4608, just as the group does, and is inside.
  return dbn_sub_symbol.getSegmentOffset() >= group_symbol.getSegmentOffset() &&
         sub_end <= group_symbol.getSegmentOffset() + group_symbol.getSize();
}

}  // namespace

// Names keep the order of the argin list, so a position in this vector is the same index that
// get_section_rng_argins() uses as its key.
std::vector<std::string> KivoDbnApi::get_dbn_argins() const {
  return impl_->guard([&] {
    std::vector<std::string> names;
    auto argins = impl_->topo().getArgins();
    names.reserve(argins.size());
    for (auto argin : argins) names.push_back(reader_internal::to_string(argin.getName()));
    return names;
  });
}

// The vector has one map per section, left empty where no random-number argin arrives. A map's key
// is the argin's index, and its value tells whether the annotation is the fixed one.
std::vector<std::unordered_map<uint32_t, bool>> KivoDbnApi::get_section_rng_argins() const {
  return impl_->guard([&] {
    std::vector<std::unordered_map<uint32_t, bool>> per_section(impl_->topo().getSections().size());
    auto argins = impl_->topo().getArgins();
    for (uint32_t g = 0; g < argins.size(); ++g) {
      uint16_t const annotation = static_cast<uint16_t>(argins[g].getAnnotation());
      if (!is_rng_annotation(annotation)) continue;
      for (auto dst : argins[g].getDestinations()) {
        uint32_t const section = dst.getSectionIndex();
        // The index comes from the file and is checked before it selects a map: with 3 sections, 2
        // passes and 3 is refused.
        if (section >= per_section.size()) [[unlikely]] {
          reader_internal::index_out_of_range("section of a random-number argin destination", section, per_section.size());
        }
        // Assigning by key means that an argin with several destinations in one section still has
        // a single entry there.
        per_section[section][g] = annotation == kRngFixedAnnotation;
      }
    }
    return per_section;
  });
}

// Builds one group per grouping table, in table order. The group symbol is resolved first, because
// its segment gives the memory pool and its offset is the origin for the sub-symbols' offsets.
std::vector<GroupProperty> KivoDbnApi::get_symbol_groups() const {
  return impl_->guard([&] {
    auto symbols = impl_->topo().getSymbols();
    auto vsnode_info = impl_->topo().getVsnodeInfo();
    std::vector<GroupProperty> groups;
    for (auto table : impl_->topo().getSymbolGroupingTables()) {
      // This reference holds for the current pass only, since the next emplace_back may move the
      // elements.
      GroupProperty& group = groups.emplace_back();
      group.group_symbol_id = table.getGroupSymbolId();
      auto group_symbol = reader_internal::at(symbols, group.group_symbol_id, "group symbol");
      group.size = group_symbol.getSize();

      // The segment is found in two steps, vsnode first and then the segment within that vsnode,
      // and each index is checked before it is used.
      KIVO_DBN_REQUIRE(group_symbol.getVsnodeId() < vsnode_info.size(), "Group symbol {} has invalid vsnode ID {}!",
                       reader_internal::to_string(group_symbol.getName()), group_symbol.getVsnodeId());
      auto node_segments = vsnode_info[group_symbol.getVsnodeId()].getSegments();
      KIVO_DBN_REQUIRE(group_symbol.getSegmentId() < node_segments.size(),
                       "Symbol {} has invalid segment ID {} for vsnode {}!", reader_internal::to_string(group_symbol.getName()),
                       group_symbol.getSegmentId(), group_symbol.getVsnodeId());
      group.memory_pool = reader_internal::pool_of_segment(node_segments[group_symbol.getSegmentId()]);

      for (uint32_t sub_id : table.getSubSymbolIds()) {
        auto dbn_sub_symbol = reader_internal::at(symbols, sub_id, "sub-symbol");
        // Offsets can be compared only within one segment of one vsnode, so this check has to
        // precede inside_group().
        KIVO_DBN_REQUIRE(dbn_sub_symbol.getVsnodeId() == group_symbol.getVsnodeId() &&
                             dbn_sub_symbol.getSegmentId() == group_symbol.getSegmentId(),
                         "Subsymbol is in a different segment than its grouping symbol!");
        if (!inside_group(dbn_sub_symbol, group_symbol)) [[unlikely]] {
          reader_internal::refuse_assertion(
              __FILE__, __LINE__, kInsideGroupCondition,
              "Subsymbol's memory footprint is not a subset of its grouping symbol's memory footprint!");
        }
        // The stored offset is relative to the group, for example 4352 - 4096 = 256. The
        // subtraction cannot wrap, because inside_group() has ruled out a sub-symbol that starts
        // before the group.
        group.sub_symbols.push_back(GroupProperty::SubSymbol{
            sub_id, dbn_sub_symbol.getSegmentOffset() - group_symbol.getSegmentOffset(), dbn_sub_symbol.getSize(),
            reader_internal::dbn_to_tensor_prop(dbn_sub_symbol.getDeviceFormat())});
      }
      // GroupProperty::is_compatible_with() compares sub-symbols by position, so they are put in
      // offset order whatever order the table had. Those with equal offsets keep their table
      // order.
      std::stable_sort(group.sub_symbols.begin(), group.sub_symbols.end(),
                       [](auto const& a, auto const& b) { return a.offset < b.offset; });
    }
    return groups;
  });
}

// Maps a vsnode to the index and name of its base-pointer symbol. A second such symbol on a vsnode
// is returned as an error value rather than refused, and validate() does not act on that error.
qv::Result<std::unordered_map<uint32_t, std::pair<uint32_t, std::string>>> KivoDbnApi::get_fifo_base_ptr_symbols()
    const {
  using Map = std::unordered_map<uint32_t, std::pair<uint32_t, std::string>>;
  return impl_->guard([&]() -> qv::Result<Map> {
    Map base_pointers;
    auto symbols = impl_->topo().getSymbols();
    for (uint32_t i = 0; i < symbols.size(); ++i) {
      auto symbol = symbols[i];
      if (symbol.getAnnotation() != kFifoBasePointerAnnotation) continue;
      uint32_t const vsnode = symbol.getVsnodeId();
      std::string name = reader_internal::to_string(symbol.getName());
      // Looked up before inserting, because emplace would silently keep the first symbol and hide
      // the duplicate.
      if (auto it = base_pointers.find(vsnode); it != base_pointers.end()) {
        return qv::Error("Multiple FIFO base pointer symbols found for vsnode {}: '{}' and '{}'", vsnode,
                         it->second.second, name);
      }
      KIVO_DEBUG("Found FIFO base pointer symbol for vsnode {}: {}", vsnode, name);
      // The name is moved away here, so the debug line that prints it has to come first.
      base_pointers.emplace(vsnode, std::make_pair(i, std::move(name)));
    }
    return base_pointers;
  });
}

}  // namespace kivo::dbn_api
