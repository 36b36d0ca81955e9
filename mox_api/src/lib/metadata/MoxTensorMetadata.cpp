/*
 * Builds a tensor's metadata either from a name and dimensions alone, filling in defaults for the
 * rest, or from four ready-made parts.
 */
#include "kivo/mox_api/MoxTensorMetadata"

namespace kivo::mox_api {

MoxTensorMetadata::MoxTensorMetadata(std::string const& name, qv::span<uint64_t const> dims)
    : shape(dims.data(), dims.data() + dims.size()) {
  dimension_names.reserve(dims.size());
  dimension_map.reserve(dims.size());
  for (uint64_t i = 0; i < dims.size(); ++i) {
    dimension_names.push_back(qv::format("dim_{}", i));
    // Each dimension maps to its own index: dims {2, 3} gives names dim_0, dim_1 and map 0, 1.
    dimension_map.emplace_back(i);
  }
  // The single component has an empty key, even when dims is empty.
  components.emplace(std::vector<uint64_t>{}, name);
}

// Copies the parts as given; keeping their lengths consistent is up to the caller.
MoxTensorMetadata::MoxTensorMetadata(std::vector<uint64_t> const& shape,
                                     std::vector<std::string> const& dimension_names,
                                     std::vector<qv::optional<uint64_t>> const& dimension_map,
                                     std::map<std::vector<uint64_t>, std::string> const& components)
    : shape(shape), dimension_names(dimension_names), dimension_map(dimension_map), components(components) {}

}  // namespace kivo::mox_api
