/*
 * Groups the symbols of several inputs that sit in the same place, and refuses to group those
 * whose descriptions differ. `add` builds a key from a symbol's vsnode, memory pool and host
 * offsets, picks a group under that key, and compares the newcomer with the group's first member
 * before storing it. Dimension indices belong to one input, so they go through the remap table
 * before they enter a key or a comparison. A mismatch is reported through `err` and a false
 * result.
 */
#include "common/dbn/src/lib/segments_symbols/internal/ShardedSymbol"

#include <algorithm>

#include "common/dbn/src/lib/internal/ErrorBuffer"

namespace dbn_merge::merge_internal {

namespace {

// An entry with all bits set names no dimension and has no place in the remap table.
constexpr uint64_t kNoDimension = ~uint64_t{0};

std::vector<uint64_t> to_vector(capnp::List<uint64_t>::Reader list) {
  std::vector<uint64_t> values;
  values.reserve(list.size());
  for (uint64_t v : list) values.push_back(v);
  return values;
}

// Converts each value modulo 2^64, so a -1 becomes all ones again, the same pattern as
// kNoDimension.
std::vector<uint64_t> as_unsigned(const std::vector<int64_t>& values) {
  return std::vector<uint64_t>(values.begin(), values.end());
}

}  // namespace

// Writes the values 1, 2 and 3 as <1,2,3>, and an empty list as <>.
std::string to_string(const std::vector<uint64_t>& values) {
  std::string text = "<";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ",";
    text += std::to_string(values[i]);
  }
  return text + ">";
}

std::string ShardKey::to_string() const {
  // The lists need the qualified name: inside this class, plain to_string finds the member
  // function, which takes no list.
  return "<vsnode_id=" + std::to_string(vsnode_id) + ",pool=" + pool.to_string() +
         ",host_offset=" + merge_internal::to_string(host_offset) + ",dyn_host_offset=" + merge_internal::to_string(dyn_host_offset) +
         ">";
}

// Translates one input's dimension indices to merged ones, keeping length and order. The result is
// signed, and callers pass it through as_unsigned to compare it or put it in a key.
std::vector<int64_t> remap_dyn_dims(capnp::List<uint64_t>::Reader dims, uint32_t input,
                                    const DimensionRemap& dimension_name_remap) {
  std::vector<int64_t> result;
  result.reserve(dims.size());
  for (uint64_t dim : dims) {
    // The marker skips the lookup and is stored as -1.
    if (dim == kNoDimension) {
      result.push_back(static_cast<int64_t>(dim));
    } else {
      result.push_back(dimension_name_remap.at(input).at(static_cast<uint32_t>(dim)));
    }
  }
  return result;
}

// Compares sizes first, which keeps b[i] in range in the loop, and reports only the first index
// that differs.
bool lists_equal(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, const std::string& prefix,
                 const std::string& what, char* err) {
  if (a.size() != b.size()) return fail(err, prefix, "Mismatching ", what, " size");
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return fail(err, prefix, "Mismatching ", what, " at index ", i);
  }
  return true;
}

bool lists_equal(capnp::List<uint64_t>::Reader a, capnp::List<uint64_t>::Reader b, const std::string& prefix,
                 const std::string& what, char* err) {
  return lists_equal(to_vector(a), to_vector(b), prefix, what, err);
}

// Checks field by field and stops at the first difference, so `err` names a single field. `what`
// is the name of the format and leads the field name in the message, as in hostFormat::dims.
bool formats_equal(dbn2_0_0::DbnSymbolFormat::Reader a, uint32_t a_input, dbn2_0_0::DbnSymbolFormat::Reader b,
                   uint32_t b_input, const DimensionRemap& dimension_name_remap, const std::string& prefix,
                   const std::string& what, char* err) {
  if (a.getDtype() != b.getDtype()) return fail(err, prefix, "Mismatching ", what, " dtype");
  if (a.getMemoryLayout() != b.getMemoryLayout()) return fail(err, prefix, "Mismatching ", what, " memoryLayout");
  if (!lists_equal(a.getDims(), b.getDims(), prefix, what + "::dims", err)) return false;
  if (!lists_equal(a.getDimsOrder(), b.getDimsOrder(), prefix, what + "::dimsOrder", err)) return false;
  if (a.getPadding() != b.getPadding()) return fail(err, prefix, "Mismatching ", what, " padding");
  // Raw indices can't be compared across inputs: index 0 of one and index 3 of the other match if
  // both map to the same merged dimension.
  return lists_equal(as_unsigned(remap_dyn_dims(a.getDynamicDims(), a_input, dimension_name_remap)),
                     as_unsigned(remap_dyn_dims(b.getDynamicDims(), b_input, dimension_name_remap)), prefix,
                     what + "::dynamicDims", err);
}

// A group holds a member of only a few inputs: a scan beats a table, which
// would cost two allocations for every symbol of a merge.
bool ShardGroup::has_input(uint32_t input) const {
  return std::any_of(members.begin(), members.end(), [&](const ShardMember& m) { return m.input_index == input; });
}

// Sets only `single`, leaving the name and the shards as they were built, since this symbol is not
// compared with another.
ShardedSymbol ShardedSymbol::alone(uint32_t input, uint32_t symbol_index, dbn2_0_0::DbnSymbolInfo::Reader symbol,
                                   const DimensionRemap& dimension_name_remap) {
  // The placement is not kept, but its dimensions are still checked here, where
  // `add` would refuse an unknown one.
  (void)remap_dyn_dims(symbol.getDynamicHostOffset(), input, dimension_name_remap);
  ShardedSymbol tracked;
  tracked.single = ShardMember{input, symbol_index, symbol};
  return tracked;
}

// Records one more symbol under this name. On a mismatch it returns before the symbol becomes a
// member, but the name and the entry for its key have already been set.
bool ShardedSymbol::add(uint32_t input, uint32_t symbol_index, dbn2_0_0::DbnSymbolInfo::Reader symbol,
                        dbn2_0_0::DbnSegmentInfo::Reader segment, const DimensionRemap& dimension_name_remap,
                        char* err) {
  const std::string symbol_name(symbol.getName().cStr(), symbol.getName().size());
  // The first call sets the name, and later calls must bring the same one.
  if (name && *name != symbol_name) {
    return fail(err, "Can't track symbol shards with different names: \"", *name, "\" and \"", symbol_name, "\"");
  }
  name = symbol_name;

  // Two symbols can share a group only if each part of this key agrees. The pool comes from the
  // segment, the rest from the symbol.
  ShardKey key;
  key.vsnode_id = symbol.getVsnodeId();
  key.pool.mem_location = static_cast<uint16_t>(segment.getMemLocation());
  key.pool.mem_type = static_cast<uint16_t>(segment.getMemType());
  key.pool.pool_id = segment.getPoolId();
  key.host_offset = to_vector(symbol.getHostOffset());
  key.dyn_host_offset = as_unsigned(remap_dyn_dims(symbol.getDynamicHostOffset(), input, dimension_name_remap));

  // The first symbol with a key creates its entry, with no groups yet.
  auto& groups = shards[std::move(key)].groups;
  ShardGroup* group = nullptr;
  // A group takes at most one symbol of an input, so repeats pair up in order of arrival. If input
  // 0 adds two symbols with the same key, they open groups 0 and 1; the first such symbol of input
  // 1 then joins group 0 and its second joins group 1.
  for (auto& g : groups) {
    if (!g.has_input(input)) {
      group = &g;
      break;
    }
  }
  // The pointer is taken after the list has grown, and the list doesn't grow again while it is in
  // use.
  if (group == nullptr) group = &groups.emplace_back();

  if (!group->members.empty()) {
    // Comparing with the first member is enough, because the others were accepted only after
    // matching it too.
    const ShardMember& r = group->members[0];
    const auto ref = r.symbol;
    // Inputs count from 0 in the code and from 1 in messages.
    const std::string prefix = "Can't link symbol \"" + symbol_name + "\" DBN " + std::to_string(r.input_index + 1) +
                               " to DBN " + std::to_string(input + 1) + ": ";
    if (ref.getSize() != symbol.getSize()) return fail(err, prefix, "Mismatching size");
    if (!formats_equal(ref.getHostFormat(), r.input_index, symbol.getHostFormat(), input, dimension_name_remap, prefix,
                       "hostFormat", err)) {
      return false;
    }
    if (!formats_equal(ref.getDeviceFormat(), r.input_index, symbol.getDeviceFormat(), input, dimension_name_remap,
                       prefix, "deviceFormat", err)) {
      return false;
    }
    if (ref.getVectorTransposeVag() != symbol.getVectorTransposeVag()) {
      return fail(err, prefix, "Mismatching vectorTransposeVag");
    }
    if (ref.getMode() != symbol.getMode()) return fail(err, prefix, "Mismatching mode");
    if (ref.getSymbolType() != symbol.getSymbolType()) return fail(err, prefix, "Mismatching symbolType");
    if (ref.getAnnotation() != symbol.getAnnotation()) return fail(err, prefix, "Mismatching annotation");
    if (ref.getSourceAnnotation() != symbol.getSourceAnnotation()) {
      return fail(err, prefix, "Mismatching sourceAnnotation");
    }
    if (ref.getWeightAnnotation() != symbol.getWeightAnnotation()) {
      return fail(err, prefix, "Mismatching weightAnnotation");
    }
  }
  group->members.push_back({input, symbol_index, symbol});
  return true;
}

}  // namespace dbn_merge::merge_internal
