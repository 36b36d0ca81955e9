/*
 * Compares symbol groups by memory pool, size and sub-symbol layout, and finds a sub-symbol's
 * position by its ID.
 */
#include "kivo/dbn_api/GroupProperty"

namespace kivo::dbn_api {

bool GroupProperty::is_compatible_with(GroupProperty const& other) const {
  if (this == &other) return true;
  if (!(memory_pool == other.memory_pool) || size != other.size ||
      sub_symbols.size() != other.sub_symbols.size()) {
    return false;
  }
  // Pairs are matched by position, so both lists must be in the same order. Symbol IDs are not
  // compared, so groups of different symbols can be compatible.
  for (std::size_t i = 0; i < sub_symbols.size(); ++i) {
    SubSymbol const& a = sub_symbols[i];
    SubSymbol const& b = other.sub_symbols[i];
    if (a.offset != b.offset || a.size != b.size || a.tensor_property.shape != b.tensor_property.shape ||
        a.tensor_property.dtype != b.tensor_property.dtype ||
        a.tensor_property.layout != b.tensor_property.layout) {
      return false;
    }
  }
  return true;
}

std::size_t GroupProperty::sub_symbol_index(uint32_t symbol_id) const {
  for (std::size_t i = 0; i < sub_symbols.size(); ++i) {
    if (sub_symbols[i].symbol_id == symbol_id) return i;
  }
  // The list's size means not found, so callers must compare before indexing.
  return sub_symbols.size();
}

}  // namespace kivo::dbn_api
