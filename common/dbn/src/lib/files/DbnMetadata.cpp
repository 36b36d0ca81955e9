#include "dbn/dbn_metadata"

#include <cstring>

namespace dbn_metadata {

std::optional<std::string> lookup(dbn2_0_0::DbnTopoInfo::Reader topo, const std::string& key) {
  for (auto entry : topo.getMetadata()) {
    const uint64_t key_length = entry.getKeyLength();
    const uint64_t value_length = entry.getValueLength();
    auto bytes = entry.getBytes();
    // The lengths come from the file: an entry they overrun holds no usable
    // key or value.
    if (key_length + value_length > bytes.size()) continue;
    if (key_length != key.size()) continue;
    if (key_length != 0 && std::memcmp(bytes.begin(), key.data(), key_length) != 0) continue;
    return std::string(reinterpret_cast<const char*>(bytes.begin()) + key_length, value_length);
  }
  return std::nullopt;
}

}  // namespace dbn_metadata
