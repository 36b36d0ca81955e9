// Symbols of a DBN and the conversion of their formats into tensor properties.
#include <algorithm>

#include "dbn_api/src/lib/KivoDbnApiImpl"

namespace kivo::dbn_api {
namespace {

tensor_dtype_t dbn_to_tensor_dtype(uint16_t code) {
  switch (code) {
    case 0: return TENSOR_DTYPE_UINT32;
    case 1: return TENSOR_DTYPE_UINT16;
    case 2: return TENSOR_DTYPE_UINT8;
    case 3: return TENSOR_DTYPE_INT32;
    case 4: return TENSOR_DTYPE_INT16;
    case 5: return TENSOR_DTYPE_INT8;
    case 10: return TENSOR_DTYPE_FP32;
    case 12: return TENSOR_DTYPE_BF16;
    case 18: return TENSOR_DTYPE_FP8_E4M3FN;
    case 19: return TENSOR_DTYPE_FP8_E5M2;
    default: KIVO_DBN_REFUSE("UNSUPPORTED DTYPE FOUND IN DBN: {}", code);
  }
}

tensor_morder_t dbn_to_tensor_morder(uint16_t code) {
  switch (code) {
    case 1: return TENSOR_MORDER_CM;
    case 2: return TENSOR_MORDER_RM;
    case 3: return TENSOR_MORDER_RVCM;
    case 4: return TENSOR_MORDER_CVRM;
    case 5: return TENSOR_MORDER_RMVA;
    case 6: return TENSOR_MORDER_CMVA;
    case 10: return TENSOR_MORDER_DVDM;
    case 11: return TENSOR_MORDER_CINVCOMVA_CONV2D;
    case 12: return TENSOR_MORDER_CINVCOMVA_CONV3D;
    case 14: return TENSOR_MORDER_COL_PWCVRM;
    default: return TENSOR_MORDER_MAX_NUM;
  }
}

template <typename T, typename List>
std::vector<T> to_vector(List list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (auto value : list) out.push_back(static_cast<T>(value));
  return out;
}

// A symbol is a shard of a larger host tensor when its host dimensions differ
// from its device shape or it sits at a non-zero host offset.
bool is_shard(capnp::List<uint64_t>::Reader host_dims, std::vector<uint64_t> const& device_shape,
              capnp::List<uint64_t>::Reader host_offset) {
  if (host_dims.size() != device_shape.size()) return true;
  for (unsigned i = 0; i < host_dims.size(); ++i) {
    if (host_dims[i] != device_shape[i]) return true;
  }
  for (uint64_t offset : host_offset) {
    if (offset != 0) return true;
  }
  return false;
}

// Entries by the bucket that their name takes in a table of `buckets`
// buckets, in their own order within one bucket (so that the last of two equal
// names still wins). A large table built in this order fills its buckets and
// its node list front to back instead of touching cold memory at every
// insertion.
template <typename Entry>
std::vector<uint32_t> in_bucket_order(std::vector<Entry> const& entries, size_t buckets) {
  std::vector<uint32_t> first(buckets + 1, 0);
  std::vector<uint32_t> bucket_of(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    bucket_of[i] = static_cast<uint32_t>(std::hash<std::string>()(entries[i].name) % buckets);
    ++first[bucket_of[i] + 1];
  }
  for (size_t b = 0; b < buckets; ++b) first[b + 1] += first[b];
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[first[bucket_of[i]]++] = static_cast<uint32_t>(i);
  return order;
}

// How far ahead of the insertion an out-of-order entry is prefetched.
constexpr size_t kReadAhead = 8;

// Brings both cache lines an entry may straddle towards the cache.
template <typename Entry>
void prefetch_entry(Entry const& entry) {
  char const* const bytes = reinterpret_cast<char const*>(&entry);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + sizeof(Entry) - 1);
}

// A host symbol as read in the file's order, everything that may refuse the
// file read then (a damaged file is refused for the same symbol as in a plain
// pass); its shape waits in a shared list of dimensions.
struct HostEntry {
  std::string name;
  size_t first_dim;
  size_t rank;
  tensor_dtype_t dtype;
  tensor_morder_t layout;
};

HostEntry host_entry(dbn2_0_0::DbnSymbolInfo::Reader symbol, std::vector<uint64_t>& dims) {
  std::string name = reader_internal::to_string(symbol.getName());
  auto format = symbol.getHostFormat();
  size_t const first_dim = dims.size();
  for (uint64_t dim : format.getDims()) dims.push_back(dim);
  tensor_dtype_t const dtype = dbn_to_tensor_dtype(static_cast<uint16_t>(format.getDtype()));
  return HostEntry{std::move(name), first_dim, dims.size() - first_dim, dtype,
                   dbn_to_tensor_morder(static_cast<uint16_t>(format.getMemoryLayout()))};
}

}  // namespace

namespace reader_internal {

TensorProperty dbn_to_tensor_prop(dbn2_0_0::DbnSymbolFormat::Reader format) {
  TensorProperty property;
  property.shape = to_vector<uint64_t>(format.getDims());
  property.dtype = dbn_to_tensor_dtype(static_cast<uint16_t>(format.getDtype()));
  property.layout = dbn_to_tensor_morder(static_cast<uint16_t>(format.getMemoryLayout()));
  return property;
}

}  // namespace reader_internal

KivoDbnApiImpl::HostSymbols KivoDbnApiImpl::get_host_symbol_properties() const {
  return guard([&] {
    std::vector<HostEntry> entries;
    std::vector<uint64_t> dims;
    auto symbols = topo().getSymbols();
    entries.reserve(symbols.size());
    dims.reserve(size_t{symbols.size()} * 2);
    for (auto symbol : symbols) {
      if (symbol.getInitFuncId() == 0) entries.push_back(host_entry(symbol, dims));
    }
    // Sized once: growing a table of 100k names rehashes every node again at
    // each step, a pass over cold memory each time.
    std::unordered_map<std::string, TensorProperty> properties(entries.size());
    std::vector<uint32_t> const order = in_bucket_order(entries, properties.bucket_count());
    for (size_t k = 0; k < order.size(); ++k) {
      // The entries are read out of order: ask for those a few steps ahead
      // now, and for their shapes once they are near, so that a large
      // program's do not arrive one cache miss at a time.
      if (k + 2 * kReadAhead < order.size()) prefetch_entry(entries[order[k + 2 * kReadAhead]]);
      if (k + kReadAhead < order.size()) __builtin_prefetch(dims.data() + entries[order[k + kReadAhead]].first_dim);
      // Each shape is made right after its node: the table is then laid out,
      // and later freed, front to back, not with its shapes scattered in the
      // file's order.
      HostEntry& entry = entries[order[k]];
      TensorProperty& property = properties[std::move(entry.name)];
      property.shape.assign(dims.begin() + entry.first_dim, dims.begin() + entry.first_dim + entry.rank);
      property.dtype = entry.dtype;
      property.layout = entry.layout;
    }
    return properties;
  });
}

KivoDbnApiImpl::DeviceSymbols KivoDbnApiImpl::get_device_symbol_properties() const {
  return guard([&] {
    auto symbols = topo().getSymbols();
    auto vsnode_info = topo().getVsnodeInfo();
    std::vector<std::pair<std::string, SymbolProperty>> properties;
    properties.reserve(symbols.size());
    for (auto symbol : symbols) {
      auto& [name, property] = properties.emplace_back(reader_internal::to_string(symbol.getName()), SymbolProperty());
      auto device_format = symbol.getDeviceFormat();
      property.tensor_property = reader_internal::dbn_to_tensor_prop(device_format);
      property.size = symbol.getSize();
      property.has_init_func = symbol.getInitFuncId() != 0;
      property.user_facing = static_cast<uint16_t>(symbol.getSourceAnnotation()) == 0;

      KIVO_DBN_REQUIRE(symbol.getVsnodeId() < vsnode_info.size(), "Symbol {} has invalid vsnode ID {}!", name,
                       symbol.getVsnodeId());
      auto node_segments = vsnode_info[symbol.getVsnodeId()].getSegments();
      KIVO_DBN_REQUIRE(symbol.getSegmentId() < node_segments.size(), "Symbol {} has invalid segment ID {} for vsnode {}!",
                       name, symbol.getSegmentId(), symbol.getVsnodeId());
      auto segment = node_segments[symbol.getSegmentId()];
      property.memory_pool = reader_internal::pool_of_segment(segment);
      property.address = segment.getVaddr() + symbol.getSegmentOffset();

      auto host_format = symbol.getHostFormat();
      auto host_offset = symbol.getHostOffset();
      if (is_shard(host_format.getDims(), property.tensor_property.shape, host_offset)) {
        property.shard_info = ShardInfo{to_vector<uint64_t>(host_format.getDims()), to_vector<uint64_t>(host_offset),
                                        to_vector<int64_t>(host_format.getDynamicDims()),
                                        to_vector<int64_t>(symbol.getDynamicHostOffset())};
      }
      property.dynamic_dims = to_vector<int64_t>(device_format.getDynamicDims());
    }
    return properties;
  });
}

std::unordered_map<std::string, TensorProperty> KivoDbnApi::get_host_symbol_properties() const {
  return impl_->take_held_or(&KivoDbnApiImpl::HeldAnswers::host_symbols,
                             [&] { return impl_->get_host_symbol_properties(); });
}

std::vector<std::pair<std::string, SymbolProperty>> KivoDbnApi::get_device_symbol_properties() const {
  return impl_->take_held_or(&KivoDbnApiImpl::HeldAnswers::device_symbols,
                             [&] { return impl_->get_device_symbol_properties(); });
}

std::vector<uint32_t> KivoDbnApi::get_user_dbn_symbols() const {
  return impl_->guard([&] {
    std::vector<uint32_t> user_symbols;
    auto symbols = impl_->topo().getSymbols();
    for (unsigned i = 0; i < symbols.size(); ++i) {
      auto symbol = symbols[i];
      switch (static_cast<uint16_t>(symbol.getSourceAnnotation())) {
        case 0: user_symbols.push_back(i); break;
        case 1: break;
        default:
          KIVO_DBN_REFUSE("Symbol {} is neither user facing nor compiler generated, support TBD.",
                         reader_internal::to_string(symbol.getName()));
      }
    }
    return user_symbols;
  });
}

std::unordered_set<std::string> KivoDbnApi::get_sharded_symbols() const {
  return impl_->guard([&] {
    std::unordered_set<std::string> names;
    for (auto symbol : impl_->topo().getSymbols()) {
      if (static_cast<uint16_t>(symbol.getSymbolType()) != 0) names.insert(reader_internal::to_string(symbol.getName()));
    }
    return names;
  });
}

}  // namespace kivo::dbn_api
