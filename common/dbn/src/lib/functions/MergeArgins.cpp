// Argument inputs of all inputs folded by name into the merged argin list.
#include "dbn/MergeArgins"

#include <string>
#include <unordered_map>
#include <vector>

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

}  // namespace

bool merge_argins(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                  char* err, LocalState context) {
  GlobalState& g = *context.global;
  merge_internal::TopoListField<DbnArginInfo> field{output.as<capnp::DynamicStruct>(), "argins"};
  const LocalState ctx = field.context_for(context, ".DbnTopoInfo::argins");
  const std::string& path = ctx.path;

  auto kept = [&](uint32_t j, uint32_t section) {
    return g.section_remap.empty() || g.section_remap.at(j).at(section) != kSectionRemapDropped;
  };

  std::unordered_map<std::string, MergedArgInfo> named;
  std::vector<MergedArgInfo> hyper;
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    for (DbnArginInfo::Reader argin : inputs[j].as<dbn2_0_0::DbnTopoInfo>().getArgins()) {
      uint32_t count = 0;
      for (auto destination : argin.getDestinations()) count += kept(j, destination.getSectionIndex()) ? 1 : 0;
      if (is_hypersection_argin_annotation(static_cast<uint16_t>(argin.getAnnotation()))) {
        hyper.push_back({-1, count, 0});
      } else {
        named[prefixed(g, j, argin.getName())].destination_count += count;
      }
    }
  }
  const uint64_t total = named.size() + hyper.size();
  ctx.init_output(static_cast<uint32_t>(total));

  uint32_t n = 0;
  uint32_t h = 0;
  for (uint32_t j = 0; j < inputs.size(); ++j) {
    if (g.cumulative_dbn_section_counts.at(j) == kUnknownTotal) {
      return fail(err, "At ", path, ", expected value for cumulative_dbn_section_counts[", j,
                  "] but it was undefined!");
    }
    if (g.cumulative_dbn_argin_function_count.at(j) == kUnknownTotal) {
      return fail(err, "At ", path, ", expected value for cumulative_dbn_argin_function_count[", j,
                  "] but it was undefined!");
    }
    const uint32_t section_base = j == 0 ? 0 : g.cumulative_dbn_section_counts.at(j - 1);
    const uint32_t function_base = j == 0 ? 0 : g.cumulative_dbn_argin_function_count.at(j - 1);
    auto argins = inputs[j].as<dbn2_0_0::DbnTopoInfo>().getArgins();
    for (uint32_t k = 0; k < argins.size(); ++k) {
      DbnArginInfo::Reader argin = argins[k];
      std::string name = prefixed(g, j, argin.getName());
      auto found = named.find(name);
      const bool is_named = found != named.end();
      MergedArgInfo& entry = is_named ? found->second : hyper.at(h);

      if (entry.merged_index != -1) {
        g.argin_remap.at(j)[k] = static_cast<uint32_t>(entry.merged_index);
        DbnArginInfo::Reader existing = field.list[entry.merged_index].asReader();
        if (argin.getObjectType() != existing.getObjectType()) {
          return fail(err, "At ", path, ", found two argins with name \"", name,
                      "\", but with differing objectTypes: ", object_type_name(argin.getObjectType()), " vs ",
                      object_type_name(existing.getObjectType()));
        }
        if (argin.getAnnotation() != existing.getAnnotation()) {
          return fail(err, "At ", path, ", found two argins with name \"", name, "\", but with differing annotations!");
        }
        if (argin.getData() != existing.getData()) {
          return fail(err, "At ", path, ", found two argins with name \"", name, "\", but with differing datas!");
        }
      } else {
        entry.merged_index = static_cast<int32_t>(n);
        field.list.setWithCaveats(n, argin);
        field.list[n].initDestinations(entry.destination_count);
        g.argin_remap.at(j)[k] = n;
        ++n;
      }
      if (!is_named) {
        name = numbered_name(name, h);
        ++h;
      }
      DbnArginInfo::Builder merged = field.list[entry.merged_index];
      merged.setName(name);

      auto destinations = merged.getDestinations();
      for (auto destination : argin.getDestinations()) {
        const uint32_t section = destination.getSectionIndex();
        uint32_t out_section = section + section_base;
        if (!g.section_remap.empty()) {
          out_section = g.section_remap.at(j).at(section);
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
  }
  if (n != total) {
    return fail(err, "At ", path, ", was supposed to populate ", total, " argins, but only populated ", n);
  }
  return true;
}

}  // namespace dbn_merge
