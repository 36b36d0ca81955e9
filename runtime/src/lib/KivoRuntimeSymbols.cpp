// The DBN's symbol table by id and by name.
#include "kivo/dbn_api/Logging"
#include "runtime/src/lib/KivoRuntime"

namespace kivo::runtime {

// Looks up entries of the DBN's symbol table, where a symbol's id is its index in device_symbols.
// Lookups by id assert that the id is in range, while a lookup by name returns an error when
// nothing matches.
struct KivoRuntime::Symbols {
  // Returns a reference into the table itself, so it is valid only as long as the DBN properties
  // are.
  static const std::string& symbol_id_to_name(const KivoRuntime& r, physical_tensor_id_t id) {
    const auto& symbols = r.dbn_properties_->device_symbols;
    KIVO_ASSERT(id.id < symbols.size(), "Symbol id {} is beyond the {} symbols of the DBN!", id.id, symbols.size());
    return symbols[id.id].first;
  }

  static std::shared_ptr<const ContiguousTensorLayout> symbol_id_to_ctl(const KivoRuntime& r, physical_tensor_id_t id) {
    const auto& symbols = r.dbn_properties_->device_symbols;
    KIVO_ASSERT(id.id < symbols.size(), "Symbol id {} is beyond the {} symbols of the DBN!", id.id, symbols.size());
    const dbn_api::TensorProperty& property = symbols[id.id].second.tensor_property;
    // Builds a new layout from the symbol's shape, dtype and layout on each call.
    return ContiguousTensorLayout::owned(property.shape, property.dtype, property.layout);
  }

  // Scans the whole table, since several symbols may share a name. With the names a, b, a, looking
  // up "a" gives the ids 0 and 2, in ascending order; the result is never an empty list.
  static qv::Result<std::vector<physical_tensor_id_t>> symbol_name_to_ids(const KivoRuntime& r,
                                                                          const std::string& name) {
    const auto& symbols = r.dbn_properties_->device_symbols;
    KIVO_DEBUG("KivoRuntime::symbol_name_to_ids");
    KIVO_DEBUG("symbol_props size: {}", symbols.size());
    std::vector<physical_tensor_id_t> ids;
    for (size_t i = 0; i < symbols.size(); ++i) {
      KIVO_DEBUG("saw sym with name: {}", symbols[i].first);
      if (symbols[i].first == name) ids.push_back(physical_tensor_id_t{static_cast<uint32_t>(i)});
    }
    if (ids.empty()) return qv::Error("No symbol with name {}", name);
    return ids;
  }
};

// --- The members, forwarded --------------------------------------------------

const std::string& KivoRuntime::symbol_id_to_name(physical_tensor_id_t id) const {
  return Symbols::symbol_id_to_name(*this, id);
}

std::shared_ptr<const ContiguousTensorLayout> KivoRuntime::symbol_id_to_ctl(physical_tensor_id_t id) const {
  return Symbols::symbol_id_to_ctl(*this, id);
}

qv::Result<std::vector<physical_tensor_id_t>> KivoRuntime::symbol_name_to_ids(const std::string& name) const {
  return Symbols::symbol_name_to_ids(*this, name);
}

}  // namespace kivo::runtime
