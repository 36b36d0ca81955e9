// The merged preface parameter list; with `hack_prefaces` the preface
// functions that share a host attribute or an output form linked groups.
#include <map>
#include <numeric>
#include <unordered_map>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/ListSlot"
#include "common/dbn/src/lib/functions/internal/PrefaceUnions"
#include "dbn/MergeFunctions"
#include "dbn/MergeUtils"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using dbn2_0_0::DbnPrefaceFuncParamInfo;
using dbn2_0_0::DbnTopoInfo;
using merge_internal::fail;
using FuncInfo = LinkedPrefaceGroup::FuncInfo;

namespace {

// The first walk finds the root; the second points every entry on the path directly at it, which
// keeps later lookups short. For the chain 0 -> 1 -> 2, looking up 0 returns 2 and leaves 0 -> 2.
uint32_t find(std::vector<uint32_t>& parent, uint32_t k) {
  uint32_t root = k;
  while (parent[root] != root) root = parent[root];
  while (parent[k] != root) {
    const uint32_t next = parent[k];
    parent[k] = root;
    k = next;
  }
  return root;
}

// Members of every group of two or more functions, each group ascending;
// groups in order of their first member.
std::vector<std::vector<uint32_t>> group_functions(const std::vector<FuncInfo>& funcs) {
  const uint32_t n = static_cast<uint32_t>(funcs.size());
  std::vector<uint32_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  // Each map lists the functions that use a given merged index. Dimension outputs have a map of
  // their own because their indices overlap with those of the other kind: dimension 4 and argin 4
  // must not join two functions.
  std::unordered_map<uint32_t, std::vector<uint32_t>> by_attr, by_dimension, by_other;
  for (uint32_t k = 0; k < n; ++k) {
    for (uint32_t h : funcs[k].inputs) by_attr[h].push_back(k);
    for (const auto& [kind, index] : funcs[k].outputs) (kind == 0 ? by_dimension : by_other)[index].push_back(k);
  }
  // Joining neighbours in each list joins the whole list: linear in the
  // number of uses instead of quadratic in each list's length.
  for (const auto* map : {&by_attr, &by_dimension, &by_other}) {
    for (const auto& [index, users] : *map) {
      // Sharing carries over from list to list. If function 0 uses attribute 5, function 1 uses 6
      // and function 2 uses both, the lists {0, 2} and {1, 2} put all three in one group, although
      // 0 and 1 share nothing directly.
      for (std::size_t a = 1; a < users.size(); ++a) {
        const uint32_t r = find(parent, users[a - 1]);
        const uint32_t s = find(parent, users[a]);
        if (r != s) parent[r] = s;
      }
    }
  }
  // Which member ends up as root depends on the iteration order of the unordered maps. Keying by
  // the smallest member instead makes the order of the groups, and so their numbers, repeatable.
  std::map<uint32_t, std::vector<uint32_t>> members;  // keyed by first member
  std::unordered_map<uint32_t, uint32_t> first_of_root;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t root = find(parent, k);
    auto [it, inserted] = first_of_root.try_emplace(root, k);
    members[it->second].push_back(k);
  }
  std::vector<std::vector<uint32_t>> groups;
  for (auto& [first, list] : members) {
    // A function that shares nothing forms a list of one and is left out, so it keeps its own
    // record.
    if (list.size() > 1) groups.push_back(std::move(list));
  }
  return groups;
}

}  // namespace

// Collects every function with its indices already translated, forms the groups, then writes the
// list. Slots 0 to n - 1 belong to the functions in input order and the groups follow from n: five
// functions and one group make six entries. The remap tables for host attributes, dimension names
// and argins must be complete before this runs.
bool merge_preface_func_info(const std::vector<capnp::DynamicValue::Reader>& inputs,
                             capnp::DynamicValue::Builder& output, char* err, LocalState context) {
  GlobalState& g = *context.global;
  merge_internal::TopoListField<DbnPrefaceFuncParamInfo> field{output.as<capnp::DynamicStruct>(), "prefaceFuncParamInfo"};
  const LocalState ctx = field.context_for(context, ".DbnTopoInfo::prefaceFuncParamInfo");

  std::vector<FuncInfo> funcs;
  std::vector<DbnPrefaceFuncParamInfo::Reader> records;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    auto list = inputs[i].as<DbnTopoInfo>().getPrefaceFuncParamInfo();
    for (uint32_t j = 0; j < list.size(); ++j) {
      FuncInfo f;
      f.dbn_index = i;
      f.func_index = j;
      // Translating here, before grouping, is what lets functions of different inputs meet: a
      // shared attribute shows up as the same merged index.
      for (auto in : list[j].getInputs()) f.inputs.push_back(g.host_attr_remap.at(i).at(in.getHostAttrIndex()));
      for (auto out : list[j].getOutputs()) {
        // The two accepted kinds have separate remap tables. An output of any other type has none,
        // so it is refused.
        const uint16_t kind = static_cast<uint16_t>(out.getType());
        if (kind == 0) {
          f.outputs.emplace_back(kind, g.dimension_name_remap.at(i).at(out.getIndex()));
        } else if (kind == 1) {
          f.outputs.emplace_back(kind, g.argin_remap.at(i).at(out.getIndex()));
        } else {
          return fail(err, "Unsupported preface output type: ",
                      enum_to_string(capnp::DynamicEnum(capnp::Schema::from<dbn2_0_0::DbnPrefaceOutputType>(), kind)));
        }
      }
      funcs.push_back(std::move(f));
      records.push_back(list[j]);
    }
  }

  std::vector<std::vector<uint32_t>> groups;
  // Without the option, groups stays empty and each function is copied to its own slot.
  if (g.options.hack_prefaces) groups = group_functions(funcs);
  std::vector<bool> grouped(funcs.size(), false);
  for (const auto& members : groups) {
    for (uint32_t k : members) grouped[k] = true;
  }

  const uint32_t n = static_cast<uint32_t>(funcs.size());
  ctx.init_output(static_cast<uint32_t>(n + groups.size()));
  for (uint32_t k = 0; k < n; ++k) {
    // The slot of a grouped function is left unfilled rather than closed up. Later functions thus
    // keep their position in input order, which is the number the generated group code calls them
    // by.
    if (grouped[k]) continue;
    const FuncInfo& f = funcs[k];
    field.list.setWithCaveats(k, records[k]);
    auto copy = field.list[k];
    auto ins = copy.getInputs();
    // The copied record still holds the input's own numbering. f.inputs and f.outputs were built
    // from the same lists in the same order, so position x matches.
    for (uint32_t x = 0; x < ins.size(); ++x) ins[x].setHostAttrIndex(f.inputs[x]);
    auto outs = copy.getOutputs();
    for (uint32_t x = 0; x < outs.size(); ++x) outs[x].setIndex(f.outputs[x].second);
    g.preface_func_remap.at(f.dbn_index)[f.func_index] = k;
  }
  for (uint32_t gi = 0; gi < groups.size(); ++gi) {
    LinkedPrefaceGroup group;
    for (uint32_t k : groups[gi]) group.funcs.push_back(funcs[k]);
    const auto ins = merge_internal::group_inputs(group);
    const auto outs = merge_internal::group_outputs(group);
    // The record is built from the combined inputs and outputs of the members, as no single
    // member's record need cover them all.
    auto element = field.list[n + gi];
    auto in_list = element.initInputs(static_cast<uint32_t>(ins.size()));
    for (uint32_t x = 0; x < ins.size(); ++x) in_list[x].setHostAttrIndex(ins[x]);
    auto out_list = element.initOutputs(static_cast<uint32_t>(outs.size()));
    for (uint32_t x = 0; x < outs.size(); ++x) {
      out_list[x].setType(static_cast<dbn2_0_0::DbnPrefaceOutputType>(outs[x].first));
      out_list[x].setIndex(outs[x].second);
    }
    // Every member now leads to the group, so update_schedules gives a schedule that named any of
    // them the group function instead.
    for (const FuncInfo& f : group.funcs) g.preface_func_remap.at(f.dbn_index)[f.func_index] = n + gi;
    // Moved only after its members have been read. The position in this list also sets the number
    // that generate_linked_preface_cfunctions gives the group.
    g.linked_preface_groups.push_back(std::move(group));
  }
  return true;
}

}  // namespace dbn_merge
