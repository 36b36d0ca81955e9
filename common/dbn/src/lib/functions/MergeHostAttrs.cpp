// Host attributes and symbol dimension names: linked by name or kept apart
// with their input's prefix.
#include <string>
#include <unordered_map>

#include "common/dbn/src/lib/internal/CapnpText"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/ListSlot"
#include "dbn/MergeArgins"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using merge_internal::fail;
using merge_internal::text;

namespace {

// Both passes of each function below ask this question, so numbering and renaming agree on which
// names are shared. modular_link decides alone and ignores the list; otherwise link_dbns must be
// set and the bare name, without a prefix, must be listed. With link_dbns set and names =
// {"batch"}, "batch" links and "batch2" does not.
bool linkable(const dbn_merging_options& options, const std::unordered_set<std::string>& names,
              capnp::Text::Reader name) {
  if (options.modular_link) return true;
  return options.link_dbns && names.count(text(name)) != 0;
}

// The key is the zero-based input index. An input with no entry yields an empty string, so its
// names come through unchanged.
std::string prefix_of(const dbn_merging_options& options, uint32_t input) {
  auto it = options.name_prefixes.find(input);
  return it == options.name_prefixes.end() ? std::string() : it->second;
}

}  // namespace

// The first pass gives each attribute a merged index and notes it in host_attr_remap, because the
// list can be sized only once the shared names are known; the second pass fills the slots.
// merge_preface_func_info reads host_attr_remap, so this has to run before it.
bool link_host_attrs(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                     char* err, LocalState context) {
  GlobalState& g = *context.global;
  const auto& names = g.options.linked_host_attr_names;
  merge_internal::TopoListField<dbn2_0_0::DbnHostAttr> field{output.as<capnp::DynamicStruct>(), "hostAttrs"};
  const LocalState ctx = field.context_for(context, ".DbnTopoInfo::hostAttrs");

  struct LinkedHostAttr {
    uint32_t first_input;
    uint32_t merged_index;
    dbn2_0_0::DbnHostAttr::Reader record;
  };
  // Keyed by the name as it stands in the input. Attributes that are not linkable never enter the
  // map, so they cannot match a linked one.
  std::unordered_map<std::string, LinkedHostAttr> linked;
  uint32_t count = 0;
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    auto attrs = inputs[j].as<dbn2_0_0::DbnTopoInfo>().getHostAttrs();
    for (uint32_t k = 0; k < attrs.size(); ++k) {
      auto attr = attrs[k];
      // An attribute kept apart takes a new slot even if another input has the same name; the
      // prefix added in the second pass is then what tells the two apart.
      if (!linkable(g.options, names, attr.getName())) {
        g.host_attr_remap.at(j)[k] = count++;
        continue;
      }
      const std::string name = text(attr.getName());
      // try_emplace leaves an existing entry alone, so later attributes are compared with the
      // first one seen. With all names linkable, inputs [a, b] and [b, c] give remaps {0, 1} and
      // {1, 2} and a final count of 3.
      auto [it, inserted] = linked.try_emplace(name, LinkedHostAttr{j, count, attr});
      if (inserted) {
        g.host_attr_remap.at(j)[k] = count++;
        continue;
      }
      g.host_attr_remap.at(j)[k] = it->second.merged_index;
      const auto& first = it->second;
      // One merged record has to serve every input that shares it, so a differing type or default
      // ends the merge. The message counts DBNs from one, hence the + 1.
      if (attr.getDataType() != first.record.getDataType()) {
        return fail(err, "Can't link HostAttr \"", name, "\" DBN ", first.first_input + 1, " to DBN ", j + 1,
                    ": Mismatching dataType");
      }
      if (attr.getDefault() != first.record.getDefault()) {
        return fail(err, "Can't link HostAttr \"", name, "\" DBN ", first.first_input + 1, " to DBN ", j + 1,
                    ": Mismatching default");
      }
    }
  }
  ctx.init_output(count);
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    auto attrs = inputs[j].as<dbn2_0_0::DbnTopoInfo>().getHostAttrs();
    for (uint32_t k = 0; k < attrs.size(); ++k) {
      const uint32_t m = g.host_attr_remap.at(j).at(k);
      // Inputs that share a slot each write it, and the last record stays. The first pass has
      // already found their name, data type and default equal.
      field.list.setWithCaveats(m, attrs[k]);
      // Linked names stay bare, since one slot may belong to several inputs with different
      // prefixes.
      if (!linkable(g.options, names, attrs[k].getName())) {
        field.list[m].setName(merge_internal::as_text(prefix_of(g.options, j) + text(attrs[k].getName())));
      }
    }
  }
  return true;
}

// Works in the same two passes as link_host_attrs, but a name has no further data to compare, so
// linking cannot conflict. The resulting dimension_name_remap is read for preface outputs and for
// section call arguments, which therefore have to be rewritten later.
bool link_symbol_dimension_names(const std::vector<capnp::DynamicValue::Reader>& inputs,
                                 capnp::DynamicValue::Builder& output, char* err, LocalState context) {
  GlobalState& g = *context.global;
  const auto& names = g.options.linked_dimension_names;
  merge_internal::TopoListField<capnp::Text> field{output.as<capnp::DynamicStruct>(), "symbolDimensionNames"};
  const LocalState ctx = field.context_for(context, ".DbnTopoInfo::symbolDimensionNames");

  std::unordered_map<std::string, uint32_t> linked;
  uint32_t count = 0;
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    auto dims = inputs[j].as<dbn2_0_0::DbnTopoInfo>().getSymbolDimensionNames();
    for (uint32_t k = 0; k < dims.size(); ++k) {
      if (!linkable(g.options, names, dims[k])) {
        g.dimension_name_remap.at(j)[k] = count++;
        continue;
      }
      // A new name is stored with the current count as its slot, while a known one returns its
      // earlier slot and leaves count alone. Linkable inputs [x, y] and [y] give {0, 1} and {1},
      // with count ending at 2.
      auto [it, inserted] = linked.try_emplace(text(dims[k]), count);
      g.dimension_name_remap.at(j)[k] = it->second;
      if (inserted) ++count;
    }
  }
  ctx.init_output(count);
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    auto dims = inputs[j].as<dbn2_0_0::DbnTopoInfo>().getSymbolDimensionNames();
    for (uint32_t k = 0; k < dims.size(); ++k) {
      const uint32_t m = g.dimension_name_remap.at(j).at(k);
      if (linkable(g.options, names, dims[k])) {
        field.list.set(m, dims[k]);
      } else {
        field.list.set(m, merge_internal::as_text(prefix_of(g.options, j) + text(dims[k])));
      }
    }
  }
  return true;
}

}  // namespace dbn_merge
