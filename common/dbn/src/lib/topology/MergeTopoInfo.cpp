// The topology record merge: running totals of sections and generated
// functions, the section map of the replacement mode, then the cross-field
// passes in their fixed order and the final walk of the record.
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/dbn/src/lib/internal/CapnpText"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/InputChecks"
#include "common/dbn/src/lib/internal/TileMap"
#include "common/dbn/src/lib/internal/TopoMergers"
#include "dbn/MergeArgins"
#include "dbn/MergeCore"
#include "dbn/MergeFunctions"
#include "dbn/MergePriorityOrder"
#include "dbn/MergeSchedules"
#include "dbn/MergeSegments"
#include "dbn/MergeSymbols"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge::merge_internal {

using dbn2_0_0::DbnTopoInfo;

namespace {

constexpr const char* kTopo = "DbnMain::topoInfo[0].DbnTopoInfo::";

// A function number far above the limit: bigger numbers read as this, so the
// sum of four counts cannot wrap.
constexpr uint64_t kNumberCap = uint64_t{1} << 40;

// The largest number after `prefix` in `source`, plus `extra`; 0 without any.
bool count_functions(std::string_view source, const char* prefix, uint64_t extra, uint32_t input, uint64_t& count,
                     char* err) {
  // Reads the digits between each occurrence of the prefix and the next '('. With numbers 3 and 7
  // the count is 7 for an extra of 0, and 8 for an extra of 1. Anything but digits there is an
  // error, while no digits at all read as 0.
  const std::string_view p(prefix);
  count = 0;
  std::size_t pos = 0;
  while ((pos = source.find(p, pos)) != std::string_view::npos) {
    const std::size_t digits = pos + p.size();
    const std::size_t paren = source.find('(', digits);
    if (paren == std::string_view::npos) {
      return fail(err, "Couldn't find '(' after '", prefix, "' in DBN ", input + 1, " C functions");
    }
    uint64_t value = 0;
    for (std::size_t c = digits; c < paren; ++c) {
      if (source[c] < '0' || source[c] > '9') {
        return fail(err, "Found non-numeric character between '", prefix, "' and '(' in DBN ", input + 1,
                    " C functions");
      }
      // Capping at every digit also keeps the multiplication by ten from wrapping, however long
      // the number is.
      value = std::min(kNumberCap, value * 10 + static_cast<uint64_t>(source[c] - '0'));
    }
    count = std::max(count, value + extra);
    // The search resumes right after the prefix, so later occurrences are still found.
    pos = digits;
  }
  return true;
}

// Gives an empty view when the record has no C source, which then counts as no functions.
// Otherwise the view points into the input message and is valid only as long as that message is.
std::string_view c_source(DbnTopoInfo::Reader topo) {
  if (!topo.hasCFunctions() || !topo.getCFunctions().hasSource()) return {};
  auto text = topo.getCFunctions().getSource();
  return {text.cStr(), text.size()};
}

// Each total includes its own input: section counts of 3 and 2 give totals of 3 and 5, so the
// second input's sections start at 3, the total before it.
bool compute_running_totals(const std::vector<DbnTopoInfo::Reader>& topos, GlobalState& g, char* err) {
  struct Family {
    const char* prefix;
    uint64_t extra;
    std::vector<uint32_t>* totals;
  };
  // The extra of 1 makes a number 0 in the last family count as one function. In the other
  // families the largest number is itself the count.
  const Family families[] = {{kArginFuncPrefix, 0, &g.cumulative_dbn_argin_function_count},
                             {kSymInitFuncPrefix, 0, &g.cumulative_dbn_symbol_function_count},
                             {kHostFuncPrefix, 0, &g.cumulative_dbn_host_function_count},
                             {kPrefaceFuncPrefix, 1, &g.cumulative_dbn_preface_function_count}};
  // Sums in 64 bits: the limit is checked before any total is stored, so no
  // total ever wraps into another program's numbers.
  std::vector<std::vector<uint64_t>> totals(4, std::vector<uint64_t>(topos.size()));
  uint64_t sections = 0;
  for (uint32_t i = 0; i < topos.size(); ++i) {
    sections += topos[i].getSections().size();
    g.cumulative_dbn_section_counts.at(i) = static_cast<uint32_t>(sections);
    const std::string_view source = c_source(topos[i]);
    for (std::size_t f = 0; f < 4; ++f) {
      uint64_t count = 0;
      if (!count_functions(source, families[f].prefix, families[f].extra, i, count, err)) return false;
      totals[f][i] = (i == 0 ? 0 : totals[f][i - 1]) + count;
    }
  }
  // The last entry of a family is its sum over all inputs. The limit applies to the four families
  // together, not to each one.
  uint64_t total = 0;
  for (const auto& family : totals) total += family.empty() ? 0 : family.back();
  if (total > kMaxDbnFunctions) {
    return fail(err, "Maximum number of DBN functions exceeded: found ", total, ", maximum = ", kMaxDbnFunctions);
  }
  for (std::size_t f = 0; f < 4; ++f) {
    for (uint32_t i = 0; i < topos.size(); ++i) families[f].totals->at(i) = static_cast<uint32_t>(totals[f][i]);
  }
  return true;
}

// Gives each section that stays its slot in the merged program. Sections of the first input stay
// if the main schedule or a schedule that isn't replaced reaches them, and all sections of later
// inputs stay. Later sections first fill the places of dropped ones, then follow at the end.
bool compute_section_remap(const std::vector<DbnTopoInfo::Reader>& topos, GlobalState& g, char* err) {
  const auto first = topos.at(0);
  const uint32_t k_sections = first.getSections().size();
  const auto schedules = first.getSchedules();
  const uint32_t l_schedules = schedules.size();
  std::vector<bool> reachable(k_sections, false);
  std::vector<bool> visited(l_schedules, false);
  std::vector<uint32_t> stack;

  // A schedule of the first input counts as replaced when any later input has one of the same
  // name.
  std::unordered_set<std::string> later_names;
  for (std::size_t i = 1; i < topos.size(); ++i) {
    for (auto s : topos[i].getSchedules()) later_names.insert(text(s.getName()));
  }
  // Each name is read once: a schedule called many times would otherwise
  // have its name fetched (and charged to the message's traversal bound)
  // and copied at every call.
  std::vector<bool> replaced(l_schedules, false);
  for (uint32_t k = 0; k < l_schedules; ++k) replaced[k] = later_names.count(text(schedules[k].getName())) != 0;
  // Marks the sections a schedule calls and queues the schedules it calls. Indices out of range
  // are passed over.
  auto visit = [&](dbn2_0_0::DbnSchedule::Reader schedule) {
    for (auto call : schedule.getSectionCalls()) {
      if (call.getSectionIndex() < k_sections) reachable[call.getSectionIndex()] = true;
    }
    for (auto call : schedule.getScheduleCalls()) {
      const uint32_t callee = call.getScheduleIndex();
      // Calls into a replaced schedule are not followed, so a section reached only through such
      // schedules is dropped.
      if (callee >= l_schedules || replaced[callee]) continue;
      if (!visited[callee]) {
        // Marking at the push, not at the pop, queues a schedule at most once, so schedules that
        // call each other can't loop forever.
        visited[callee] = true;
        stack.push_back(callee);
      }
    }
  };
  // The main schedule is a field of its own without an index in the list, so it is visited
  // directly.
  visit(first.getMainSchedule());
  // Every schedule that isn't replaced is a starting point too, even if nothing calls it.
  for (uint32_t k = 0; k < l_schedules; ++k) {
    if (!replaced[k] && !visited[k]) {
      visited[k] = true;
      stack.push_back(k);
    }
  }
  while (!stack.empty()) {
    const uint32_t k = stack.back();
    stack.pop_back();
    visit(schedules[k]);
  }

  // Everything starts as dropped. For the first input that mark may remain; for later ones the
  // check below treats it as an error.
  g.section_remap.assign(topos.size(), {});
  for (std::size_t i = 0; i < topos.size(); ++i) {
    g.section_remap[i].assign(topos[i].getSections().size(), kSectionRemapDropped);
  }
  uint32_t slot = 0;
  std::size_t j = 1;
  uint32_t f = 0;
  // Moves the cursor (j, f) to the next later section without a slot, stepping over inputs that
  // are used up or have no sections. It returns false when none is left, and the caller advances f
  // after using it.
  auto next_later = [&]() -> bool {
    while (j < topos.size() && f >= g.section_remap[j].size()) {
      ++j;
      f = 0;
    }
    return j < topos.size();
  };
  uint64_t reachable_count = 0;
  // Say the first input has four sections, of which 1 and 2 are unreachable, and the second has
  // three. The first keeps slots 0 and 3, and the second gets 1, 2 and 4. Had the second only one
  // section, it would get slot 1, nothing would fill the other gap, and section 3 would move down
  // to slot 2.
  for (uint32_t k = 0; k < k_sections; ++k) {
    if (reachable[k]) {
      g.section_remap[0][k] = slot++;
      ++reachable_count;
    } else if (next_later()) {
      g.section_remap[j][f++] = slot++;
    }
  }
  while (next_later()) g.section_remap[j][f++] = slot++;

  // Counts what should have been placed independently of `slot`, so that a section missed or
  // placed twice shows up.
  uint64_t expected = reachable_count;
  for (std::size_t i = 1; i < topos.size(); ++i) {
    expected += g.section_remap[i].size();
    for (uint32_t m : g.section_remap[i]) {
      if (m == kSectionRemapDropped) {
        return fail(err, "compute_section_remap: a section in DBN ", i + 1, " was not assigned an output slot!");
      }
    }
  }
  if (slot != expected) {
    return fail(err, "compute_section_remap: assigned ", slot, " output sections, expected ", expected,
                " (reachable DBN0 + all later sections)!");
  }
  return true;
}

}  // namespace

// Fills the shared state first, then runs the passes, then walks the whole record. The passes
// receive copies of the context, but these point to the same global state, so what one pass stores
// there is visible to the next.
bool merge_topo_info(const Inputs& inputs, Output& output, char* err, LocalState context) {
  GlobalState& g = *context.global;
  std::vector<DbnTopoInfo::Reader> topos;
  topos.reserve(inputs.size());
  for (const auto& input : inputs) topos.push_back(input.as<DbnTopoInfo>());

  if (!check_input_indices(topos, g, err)) return false;
  if (!compute_running_totals(topos, g, err)) return false;
  // Taken from the first input alone; merge_vstile_info_list holds the tile lists of all inputs
  // against its last entry.
  g.vsnode_first_tile = vsnode_first_tiles(topos.at(0).getVsnodeInfo());
  // Only this mode builds the section map here. List mergers such as merge_nbitfiles test whether
  // the map is empty to choose between plain concatenation and remapped sections.
  if (g.options.replace_schedules) {
    if (g.options.hbm_bytes_for_artifacts != 0) {
      return fail(err, "dbn merge does not support replace_schedules combined with hbm_bytes_for_artifacts > 0.");
    }
    if (!compute_section_remap(topos, g, err)) return false;
  }
  if (g.options.hbm_bytes_for_artifacts != 0 && !compute_bitfile_priority_order(topos, g, err)) return false;

  auto path = [](const char* field) { return std::string(kTopo) + field; };
  struct Pass {
    Merger run;
    std::vector<std::pair<std::string, Merger>> overrides;
  };
  // Each pass is paired with the mergers that take over its fields in the final walk, so that the
  // walk doesn't merge those fields in the general way.
  const Pass passes[] = {
      {merge_argins, {{path("argins"), merge_nothing}}},
      {link_host_attrs, {{path("hostAttrs"), merge_nothing}}},
      {link_symbol_dimension_names, {{path("symbolDimensionNames"), merge_nothing}}},
      {link_symbols,
       {{path("symbols"), merge_nothing},
        {path("symbolGroupingTables"), merge_nothing},
        {path("replicaTables"), merge_nothing}}},
      {merge_segments, {{path("vsnodeInfo[*].DbnVsnodeInfo::segments"), create_new_segments}}},
      {merge_preface_func_info, {{path("prefaceFuncParamInfo"), merge_nothing}}},
      {merge_schedules, {{path("mainSchedule"), update_main_schedule}, {path("schedules"), update_schedules}}},
  };
  // Overrides are entered only after their pass has succeeded, and the first failure ends the
  // merge.
  for (const Pass& pass : passes) {
    if (!pass.run(inputs, output, err, context)) return false;
    for (const auto& [key, merger] : pass.overrides) g.overrides[key] = merger;
  }

  // The walk works on the same inputs as the passes, viewed as untyped structs.
  std::vector<capnp::DynamicStruct::Reader> structs;
  structs.reserve(inputs.size());
  for (const auto& input : inputs) structs.push_back(input.as<capnp::DynamicStruct>());
  if (!merge_struct(structs, output.as<capnp::DynamicStruct>(), err, context)) return false;
  // The merged program has no main schedule (named ones became schedules).
  // The walk allocated an empty one because the inputs have theirs; drop it.
  // The dropped words stay behind in this scratch message only.
  auto topo = output.as<DbnTopoInfo>();
  if (topo.hasMainSchedule()) topo.disownMainSchedule();
  return true;
}

}  // namespace dbn_merge::merge_internal
