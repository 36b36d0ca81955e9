// Argument inputs of all inputs folded by name into the merged argin list.
#include "dbn/MergeArgins"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/dbn/src/lib/internal/CapnpText"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/ListSlot"
#include "dbn/MergeUtils"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using dbn2_0_0::DbnArginInfo;
using merge_internal::fail;

bool is_hypersection_argin_annotation(uint16_t annotation) { return static_cast<uint16_t>(annotation - 7) < 2; }

namespace {

struct MergedArgInfo {
  int32_t merged_index = -1;
  uint32_t destination_count = 0;
  uint32_t destinations_filled = 0;
};

std::string prefixed(const GlobalState& g, uint32_t input, capnp::Text::Reader name) {
  auto it = g.options.name_prefixes.find(input);
  std::string result = it == g.options.name_prefixes.end() ? std::string() : it->second;
  result.append(name.cStr(), name.size());
  return result;
}

// Cuts the name after its first "lo" (else "hi") marker and numbers it.
std::string numbered_name(const std::string& name, uint32_t h) {
  const int64_t length = static_cast<int64_t>(name.size());
  int64_t p = -1;
  if (auto lo = name.find("lo"); lo != std::string::npos) {
    p = static_cast<int64_t>(lo);
  } else if (auto hi = name.find("hi"); hi != std::string::npos) {
    p = static_cast<int64_t>(hi);
  }
  if (p == length - 2) return name + "_" + std::to_string(h);
  return name.substr(0, static_cast<size_t>(std::min(length, p + 2))) + "_" + std::to_string(h);
}

std::string object_type_name(dbn2_0_0::DbnArginObjectType type) {
  return enum_to_string(
      capnp::DynamicEnum(capnp::Schema::from<dbn2_0_0::DbnArginObjectType>(), static_cast<uint16_t>(type)));
}

bool destination_kept(const GlobalState& g, uint32_t j, uint32_t section) {
  return g.section_remap.empty() || g.section_remap.at(j).at(section) != kSectionRemapDropped;
}

// Merged argins: ordinary ones by their (prefixed) name, hypersection ones
// each its own, in input order; each knows how many destinations it keeps.
struct ArginSlots {
  std::unordered_map<std::string, MergedArgInfo> named;
  std::vector<MergedArgInfo> hyper;
};

ArginSlots count_argin_slots(const std::vector<capnp::DynamicValue::Reader>& inputs, const GlobalState& g) {
  ArginSlots slots;
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    for (DbnArginInfo::Reader argin : inputs[j].as<dbn2_0_0::DbnTopoInfo>().getArgins()) {
      uint32_t count = 0;
      for (auto destination : argin.getDestinations()) {
        count += destination_kept(g, j, destination.getSectionIndex()) ? 1 : 0;
      }
      if (is_hypersection_argin_annotation(static_cast<uint16_t>(argin.getAnnotation()))) {
        slots.hyper.push_back({-1, count, 0});
      } else {
        slots.named[prefixed(g, j, argin.getName())].destination_count += count;
      }
    }
  }
  return slots;
}

// The merged argin list being filled, input by input.
struct ArginMerge {
  GlobalState& g;
  merge_internal::TopoListField<DbnArginInfo>& field;
  const std::string& path;
  char* err;
  ArginSlots& slots;
  uint32_t n = 0;  // merged argins written
  uint32_t h = 0;  // hypersection argins seen
};

bool check_input_bases_known(const ArginMerge& m, uint32_t j) {
  if (m.g.cumulative_dbn_section_counts.at(j) == kUnknownTotal) {
    return fail(m.err, "At ", m.path, ", expected value for cumulative_dbn_section_counts[", j,
                "] but it was undefined!");
  }
  if (m.g.cumulative_dbn_argin_function_count.at(j) == kUnknownTotal) {
    return fail(m.err, "At ", m.path, ", expected value for cumulative_dbn_argin_function_count[", j,
                "] but it was undefined!");
  }
  return true;
}

// Argins folded into one must agree on all but their destinations.
bool check_same_argin(const ArginMerge& m, DbnArginInfo::Reader argin, DbnArginInfo::Reader existing,
                      const std::string& name) {
  if (argin.getObjectType() != existing.getObjectType()) {
    return fail(m.err, "At ", m.path, ", found two argins with name \"", name,
                "\", but with differing objectTypes: ", object_type_name(argin.getObjectType()), " vs ",
                object_type_name(existing.getObjectType()));
  }
  if (argin.getAnnotation() != existing.getAnnotation()) {
    return fail(m.err, "At ", m.path, ", found two argins with name \"", name, "\", but with differing annotations!");
  }
  if (argin.getData() != existing.getData()) {
    return fail(m.err, "At ", m.path, ", found two argins with name \"", name, "\", but with differing datas!");
  }
  return true;
}

// Points argin `k` of input `j` at its merged entry, writing the entry the
// first time and checking it against the entry afterwards.
bool place_argin(ArginMerge& m, MergedArgInfo& entry, uint32_t j, uint32_t k, DbnArginInfo::Reader argin,
                 const std::string& name) {
  if (entry.merged_index != -1) {
    m.g.argin_remap.at(j)[k] = static_cast<uint32_t>(entry.merged_index);
    DbnArginInfo::Reader existing = m.field.list[entry.merged_index].asReader();
    return check_same_argin(m, argin, existing, name);
  }
  entry.merged_index = static_cast<int32_t>(m.n);
  m.field.list.setWithCaveats(m.n, argin);
  m.field.list[m.n].initDestinations(entry.destination_count);
  m.g.argin_remap.at(j)[k] = m.n;
  ++m.n;
  return true;
}

// Appends the kept destinations of argin `argin` of input `j` to its merged
// entry, in the merged section and argin function numbering.
void append_destinations(const ArginMerge& m, MergedArgInfo& entry, uint32_t j, DbnArginInfo::Reader argin,
                         DbnArginInfo::Builder merged) {
  const uint32_t section_base = j == 0 ? 0 : m.g.cumulative_dbn_section_counts.at(j - 1);
  const uint32_t function_base = j == 0 ? 0 : m.g.cumulative_dbn_argin_function_count.at(j - 1);
  auto destinations = merged.getDestinations();
  for (auto destination : argin.getDestinations()) {
    const uint32_t section = destination.getSectionIndex();
    uint32_t out_section = section + section_base;
    if (!m.g.section_remap.empty()) {
      out_section = m.g.section_remap.at(j).at(section);
      if (out_section == kSectionRemapDropped) continue;
    }
    // An ordinary and a hypersection argin of one name share an entry
    // sized for one of them; the merge fails on their annotations, and
    // nothing is written past the list meanwhile.
    if (entry.destinations_filled >= destinations.size()) continue;
    destinations.setWithCaveats(entry.destinations_filled, destination);
    auto written = destinations[entry.destinations_filled];
    written.setSectionIndex(out_section);
    if (j > 0 && written.getArginFuncId() != 0) written.setArginFuncId(written.getArginFuncId() + function_base);
    ++entry.destinations_filled;
  }
}

bool merge_input_argins(ArginMerge& m, uint32_t j, capnp::List<DbnArginInfo>::Reader argins) {
  for (uint32_t k = 0; k < argins.size(); ++k) {
    DbnArginInfo::Reader argin = argins[k];
    std::string name = prefixed(m.g, j, argin.getName());
    auto found = m.slots.named.find(name);
    const bool is_named = found != m.slots.named.end();
    MergedArgInfo& entry = is_named ? found->second : m.slots.hyper.at(m.h);
    if (!place_argin(m, entry, j, k, argin, name)) return false;
    if (!is_named) {
      name = numbered_name(name, m.h);
      ++m.h;
    }
    DbnArginInfo::Builder merged = m.field.list[entry.merged_index];
    merged.setName(merge_internal::as_text(name));
    append_destinations(m, entry, j, argin, merged);
  }
  return true;
}

}  // namespace

bool merge_argins(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                  char* err, LocalState context) {
  GlobalState& g = *context.global;
  merge_internal::TopoListField<DbnArginInfo> field{output.as<capnp::DynamicStruct>(), "argins"};
  const LocalState ctx = field.context_for(context, ".DbnTopoInfo::argins");
  const std::string& path = ctx.path;

  ArginSlots slots = count_argin_slots(inputs, g);
  const uint64_t total = slots.named.size() + slots.hyper.size();
  ctx.init_output(static_cast<uint32_t>(total));

  ArginMerge m{g, field, path, err, slots};
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    if (!check_input_bases_known(m, j)) return false;
    if (!merge_input_argins(m, j, inputs[j].as<dbn2_0_0::DbnTopoInfo>().getArgins())) return false;
  }
  if (m.n != total) {
    return fail(err, "At ", path, ", was supposed to populate ", total, " argins, but only populated ", m.n);
  }
  return true;
}

}  // namespace dbn_merge
