// The merged schedule list and the rewrite of every reference inside it.
#include "dbn/MergeSchedules"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/dbn/src/lib/internal/CapnpText"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/ListSlot"
#include "common/dbn/src/lib/internal/SectionMap"
#include "dbn/MergeCore"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using dbn2_0_0::DbnSchedule;
using dbn2_0_0::DbnTopoInfo;
using merge_internal::fail;
using merge_internal::text;

namespace {

// Has two uses: in schedule_origins it marks a slot filled from an input's main schedule, and in
// schedule_remap it marks a schedule that has no merged slot yet.
constexpr uint32_t kMainSchedule = 0xFFFFFFFF;

// An input without a prefix keeps the name unchanged.
std::string prefixed(const GlobalState& g, uint32_t input, const std::string& name) {
  auto it = g.options.name_prefixes.find(input);
  return it == g.options.name_prefixes.end() ? name : it->second + name;
}

// Inputs with a name for their main schedule, in input order.
std::vector<uint32_t> named_mains(const GlobalState& g, std::size_t n) {
  std::vector<uint32_t> named;
  for (uint32_t i = 0; i < n; ++i) {
    if (g.options.main_schedule_names.count(i) != 0) named.push_back(i);
  }
  return named;
}

// The first input fixes the list, named main schedules are appended, and schedules of later inputs
// overwrite the slot with the same name. If the first input has A and B, and the second has B plus
// a named main schedule, the list has three slots, with origins {0, 0}, {1, 0} and {1,
// kMainSchedule}.
bool replace_schedules(const std::vector<DbnTopoInfo::Reader>& topos, merge_internal::TopoListField<DbnSchedule>& field,
                       const LocalState& ctx, char* err, const std::string& topo_path) {
  GlobalState& g = *ctx.global;
  const auto first = topos.at(0).getSchedules();
  const uint32_t l0 = first.size();
  const auto named = named_mains(g, topos.size());
  // The size is final here, because a replacement reuses a slot and never adds one.
  ctx.init_output(static_cast<uint32_t>(l0 + named.size()));
  for (uint32_t l = 0; l < l0; ++l) field.list.setWithCaveats(l, first[l]);
  for (std::size_t k = 0; k < named.size(); ++k) {
    field.list.setWithCaveats(static_cast<uint32_t>(l0 + k), topos[named[k]].getMainSchedule());
  }
  g.schedule_origins.assign(l0 + named.size(), {0, 0});
  g.schedule_remap.assign(topos.size(), {});
  for (uint32_t l = 0; l < l0; ++l) g.schedule_origins[l] = {0, l};
  for (std::size_t k = 0; k < named.size(); ++k) g.schedule_origins[l0 + k] = {named[k], kMainSchedule};
  g.schedule_remap[0].resize(l0);
  // Stays an identity map even for slots that are replaced below, so a call in the first input to
  // a replaced schedule reaches its replacement.
  for (uint32_t l = 0; l < l0; ++l) g.schedule_remap[0][l] = l;

  std::unordered_map<std::string, uint32_t> position;
  // Names are compared with each input's prefix applied, as they will read in the result. The
  // records themselves still hold bare names; update_schedules adds the prefix later.
  for (uint32_t l = 0; l < l0; ++l) position[prefixed(g, 0, text(first[l].getName()))] = l;
  for (uint32_t i = 1; i < topos.size(); ++i) {
    const auto schedules = topos[i].getSchedules();
    g.schedule_remap[i].assign(schedules.size(), kMainSchedule);
    for (uint32_t m = 0; m < schedules.size(); ++m) {
      const std::string name = prefixed(g, i, text(schedules[m].getName()));
      auto found = position.find(name);
      // A name unknown to the first input is refused rather than appended. Named main schedules
      // are not in the position map, so they cannot be replaced either.
      if (found == position.end()) {
        return fail(err, "At ", topo_path, ".DbnTopoInfo::schedules[", m, "] in DBN ", i + 1, ", schedule \"", name,
                    "\" does not replace any schedule from the first DBN");
      }
      field.list.setWithCaveats(found->second, schedules[m]);
      // The origin must change together with the record, since update_schedules uses it to pick
      // the tables that translate the record's references. If several inputs replace the same
      // slot, the last one wins in both.
      g.schedule_origins[found->second] = {i, m};
      g.schedule_remap[i][m] = found->second;
    }
  }
  return true;
}

// Places the schedules of all inputs one after another, followed by the named main schedules. With
// 2 and 3 schedules and a main schedule name for input 0 only, slots 0 to 4 are the ordinary ones
// and slot 5 has origin {0, kMainSchedule}.
bool concat_schedules(const std::vector<capnp::DynamicValue::Reader>& inputs,
                      const std::vector<DbnTopoInfo::Reader>& topos, merge_internal::TopoListField<DbnSchedule>& field,
                      const LocalState& ctx, char* err) {
  GlobalState& g = *ctx.global;
  const auto named = named_mains(g, topos.size());
  std::vector<capnp::DynamicValue::Reader> lists;
  std::vector<capnp::DynamicValue::Reader> extras;
  for (const auto& input : inputs) lists.push_back(input.as<capnp::DynamicStruct>().get("schedules"));
  for (uint32_t i : named) extras.push_back(inputs[i].as<capnp::DynamicStruct>().get("mainSchedule"));
  if (!concat_lists_with_extras(lists, field.slot, err, ctx, extras)) return false;

  uint64_t total = named.size();
  for (auto topo : topos) total += topo.getSchedules().size();
  g.schedule_origins.assign(total, {0, 0});
  g.schedule_remap.assign(topos.size(), {});
  uint32_t p = 0;
  for (uint32_t i = 0; i < topos.size(); ++i) {
    const uint32_t count = topos[i].getSchedules().size();
    g.schedule_remap[i].resize(count);
    // p keeps counting across inputs: with 2 and 3 schedules, schedule 1 of the second input gets
    // slot 3.
    for (uint32_t j = 0; j < count; ++j, ++p) {
      g.schedule_origins[p] = {i, j};
      g.schedule_remap[i][j] = p;
    }
  }
  // Follows the order in which extras was filled, so that each origin describes the record in its
  // slot. No schedule_remap entry leads to these slots.
  for (uint32_t i : named) g.schedule_origins[p++] = {i, kMainSchedule};
  return true;
}

}  // namespace

// Either branch fills schedule_origins and schedule_remap along with the list, and
// update_schedules depends on both. With strip set nothing is written and the tables stay
// untouched, which is why update_schedules tests the same flag.
bool merge_schedules(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                     char* err, LocalState context) {
  GlobalState& g = *context.global;
  if (g.options.strip) return true;
  std::vector<DbnTopoInfo::Reader> topos;
  for (const auto& input : inputs) topos.push_back(input.as<DbnTopoInfo>());
  merge_internal::TopoListField<DbnSchedule> field{output.as<capnp::DynamicStruct>(), "schedules"};
  const LocalState ctx = field.context_for(context, ".DbnTopoInfo::schedules");
  if (g.options.replace_schedules) return replace_schedules(topos, field, ctx, err, context.path);
  return concat_schedules(inputs, topos, field, ctx, err);
}

// Changes nothing and only checks. A main schedule reaches the merged list only if a name was
// given for it, so one without a name must be empty or its contents would be lost. Each input here
// is a main schedule itself, and only the first non-empty list found is reported.
bool update_main_schedule(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder&,
                          char* err, LocalState context) {
  const GlobalState& g = *context.global;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    if (g.options.main_schedule_names.count(i) != 0) continue;
    auto main = inputs[i].as<DbnSchedule>();
    const char* field = nullptr;
    if (main.getInstructions().size() != 0) {
      field = ".DbnSchedule::instructions, encountered non-empty list in ";
    } else if (main.getSectionCalls().size() != 0) {
      field = ".DbnSchedule::sectionCalls, encountered non-empty list in ";
    } else if (main.getHostCalls().size() != 0) {
      field = ".DbnSchedule::hostCalls, encountered non-empty list in ";
    } else if (main.getScheduleCalls().size() != 0) {
      field = ".DbnSchedule::scheduleCalls, encountered non-empty list in ";
    }
    if (field != nullptr) {
      return fail(err, "merge_main_schedule: At ", context.path, field, "DBN ", i + 1,
                  ", but no name has been specified for ", "DBN ", i + 1, "'s mainSchedule.");
    }
  }
  return true;
}

// Looks up the origin of each merged slot and uses that input's tables to rewrite the name and
// every reference in place. All the remap tables and the symbol addresses must be final by then.
// The references are read in the input's numbering, so a second run would translate them twice.
bool update_schedules(const std::vector<capnp::DynamicValue::Reader>&, capnp::DynamicValue::Builder& output, char* err,
                      LocalState context) {
  const GlobalState& g = *context.global;
  if (g.options.strip) return true;
  auto schedules = output.as<capnp::List<DbnSchedule>>();
  std::unordered_set<std::string> written;
  for (uint32_t k = 0; k < schedules.size(); ++k) {
    auto schedule = schedules[k];
    const auto [i, j] = g.schedule_origins.at(k);
    const std::string dbn = "DBN " + std::to_string(i + 1);
    std::string name;
    std::string p;
    // Ordinary schedules are reported by their index in their own input, not by their merged slot.
    // A main schedule takes the name from the options in place of the one in its record.
    if (j != kMainSchedule) {
      name = text(schedule.getName());
      p = context.path + "[" + std::to_string(j) + "]";
    } else {
      name = g.options.main_schedule_names.at(i);
      // Cuts the nine letters of "schedules" off the end of the path, so that the message points
      // to the mainSchedule field. The path must end in that word.
      p = context.path.substr(0, context.path.size() - 9) + "mainSchedule";
    }
    name = prefixed(g, i, name);
    schedule.setName(merge_internal::as_text(name));
    // The test comes after prefixing, so equal names from two inputs pass if their prefixes make
    // them differ.
    if (!written.insert(name).second) {
      return fail(err, "At ", p, " in ", dbn, ", found a schedule with name \"", name,
                  "\", but we already have a schedule with that name!");
    }

    auto calls = schedule.getScheduleCalls();
    for (uint32_t h = 0; h < calls.size(); ++h) {
      // The stored index counts within input i, so it is translated with that input's table,
      // whichever slot the calling schedule now occupies.
      const uint32_t x = g.schedule_remap.at(i).at(calls[h].getScheduleIndex());
      if (x == kMainSchedule) {
        return fail(err, "At ", p, " in ", dbn, ", schedule call ", h, " targets a schedule that was not mapped");
      }
      calls[h].setScheduleIndex(x);
    }
    if (schedule.getHostCalls().size() != 0) {
      return fail(err, "At ", p, ".DbnSchedule::hostCalls in ", dbn,
                  ", found a non-empty list, but we do not yet support entries for this field!");
    }
    // The first input has no earlier total to add, hence the i > 0. For the others, an unknown
    // total stops the work before any section call is rewritten.
    if (i > 0 && g.cumulative_dbn_section_counts.at(i - 1) == kUnknownTotal) {
      return fail(err, "At ", p, " in ", dbn, ", cumulative_dbn_section_counts[", i - 1, "] is undefined!");
    }

    auto section_calls = schedule.getSectionCalls();
    for (uint32_t e = 0; e < section_calls.size(); ++e) {
      auto call = section_calls[e];
      const uint32_t s = call.getSectionIndex();
      const auto merged = merge_internal::merged_section(g, i, s);
      // An empty result means that the section has no place in the merged output, so the call
      // would have no target.
      if (!merged) {
        return fail(err, "At ", p, " in ", dbn, ", section call ", e, " references section ", s, " in DBN ", i + 1,
                    " which has no slot in the merged output!");
      }
      call.setSectionIndex(*merged);
      auto args = call.getArgs();
      for (uint32_t a = 0; a < args.size(); ++a) {
        auto arg = args[a];
        // Only a refusal names the argument: not a string per argument.
        auto ap = [&] {
          return p + ".DbnSchedule::sectionCalls[" + std::to_string(e) + "].DbnSectionCall::args[" +
                 std::to_string(a) + "]";
        };
        const auto& argins = g.argin_remap.at(i);
        // Uses find rather than at, so that an unknown ID yields a message naming the exact
        // argument instead of an exception. Both halves are looked up before either is written.
        auto hi = argins.find(arg.getArginIdHi());
        if (hi == argins.end()) {
          return fail(err, "At ", ap(), ".DbnSectionCallArg::arginIdHi in ", dbn,
                      ", found argin ID without mapping into merged DBN!");
        }
        auto lo = argins.find(arg.getArginIdLo());
        if (lo == argins.end()) {
          return fail(err, "At ", ap(), ".DbnSectionCallArg::arginIdLo in ", dbn,
                      ", found argin ID without mapping into merged DBN!");
        }
        arg.setArginIdHi(hi->second);
        arg.setArginIdLo(lo->second);
        const uint32_t u = g.symbol_remap.at(i).at(arg.getSymbolIndex());
        arg.setSymbolIndex(u);
        // The address in the input was made for that input's own layout, so it is computed again
        // from the merged symbol. A symbol at 0x1000 with offset 0x20 gives 0x1020. The vaddr must
        // already be assigned.
        arg.setAddress(g.linked_symbols.at(u).vaddr + arg.getOffset());
        // All ones stands for no dimension name, and the XOR turns exactly that value into 0. For
        // index 3, stored is ~3 and ~stored gives 3 back for the lookup; an absent name stays as
        // it is.
        const uint64_t stored = arg.getDimensionNameIndex() ^ ~uint64_t{0};
        if (stored != 0) {
          arg.setDimensionNameIndex(g.dimension_name_remap.at(i).at(static_cast<uint32_t>(~stored)));
        }
      }
    }
    // Same test in 32 bits: all ones means that there is no preface function, and the field is
    // left alone. Otherwise the new ID is the function's own merged slot or, if it was grouped,
    // that of its group.
    const uint32_t stored_preface = schedule.getPrefaceFuncId() ^ 0xFFFFFFFFu;
    if (stored_preface != 0) {
      schedule.setPrefaceFuncId(g.preface_func_remap.at(i).at(~stored_preface));
    }
  }
  return true;
}

}  // namespace dbn_merge
