// The index check of the inputs' topology records. The passes renumber
// indices through maps that only hold the records an input has; an index
// beyond them would otherwise surface as a failed lookup naming nothing, or,
// where a section index is shifted by the input's place, land silently on
// another input's record.
#include "common/dbn/src/lib/internal/InputChecks"

#include <string>
#include <utility>

#include "common/dbn/src/lib/internal/CapnpText"
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SegmentLayout"

namespace dbn_merge::detail {

using dbn2_0_0::DbnSchedule;
using dbn2_0_0::DbnTopoInfo;

namespace {

// Stands for "no preface function" in a schedule. It has to be tested before the bound, since as a
// number it lies beyond any list.
constexpr uint32_t kNoIndex32 = 0xFFFFFFFFu;
// The 64-bit counterpart, used for dimension name indices: all ones means that the record names no
// dimension.
constexpr uint64_t kNoIndex64 = ~uint64_t{0};

// One input's record and the sizes of the lists its indices point into.
class InputIndices {
 public:
  // The list sizes are read once here, so the checks below compare against plain counts. The
  // replacement flag only decides whether the all-reduce operand counts are checked.
  InputIndices(DbnTopoInfo::Reader topo, std::string input, bool replace_schedules, char* err)
      : topo_(topo),
        replace_schedules_(replace_schedules),
        input_(std::move(input)),
        err_(err),
        symbols_(topo.getSymbols().size()),
        sections_(topo.getSections().size()),
        schedules_(topo.getSchedules().size()),
        dimension_names_(topo.getSymbolDimensionNames().size()),
        host_attrs_(topo.getHostAttrs().size()),
        argins_(topo.getArgins().size()),
        prefaces_(topo.getPrefaceFuncParamInfo().size()) {}

  // Runs the groups in order and stops at the first bad index, so err describes a single record.
  // True means that no check refused anything.
  bool check() {
    return check_symbols() && check_symbol_lists() && check_section_lists() && check_schedules() &&
           check_prefaces() && check_segments();
  }

 private:
  // "merge_dbns: In DBN 1 (\"a.dbn\"), symbol 3 \"w\" has invalid segment ID 7 for vsnode 0!"
  template <typename... Pieces>
  bool refuse(const Pieces&... pieces) {
    // Yields what fail returns. Callers use it as the right side of an || or return it directly,
    // so it must be false for a refusal to stop the walk.
    return fail(err_, "merge_dbns: In ", input_, ", ", pieces..., "!");
  }

  // The record pieces name the owner of the index and are only put together on refusal. A caller
  // passing "host token ", 2 with index 9 in a DBN of 4 sections gets "host token 2 has invalid
  // section index 9 (the DBN has 4 sections)".
  template <typename... Record>
  bool section(uint32_t s, const Record&... record) {
    return s < sections_ || refuse(record..., " has invalid section index ", s, " (the DBN has ", sections_,
                                   " sections)");
  }

  // Works like section() for symbol IDs. There is no "none" value here: all ones is refused like
  // any other ID past the list, and a DBN without symbols refuses every ID.
  template <typename... Record>
  bool symbol(uint32_t u, const Record&... record) {
    return u < symbols_ || refuse(record..., " has invalid symbol ID ", u, " (the DBN has ", symbols_, " symbols)");
  }

  // Dimension ids of a symbol's formats: all ones means none.
  bool dimension_ids(capnp::List<uint64_t>::Reader ids, uint32_t j, const std::string& name, const char* field) {
    // An empty list passes, as does one made up only of "none" entries. The field name goes into
    // the message because one symbol has three such lists.
    for (uint64_t id : ids) {
      if (id != kNoIndex64 && static_cast<uint32_t>(id) >= dimension_names_) {
        return refuse("symbol ", j, " \"", name, "\" has invalid dimension name index ", id, " in ", field);
      }
    }
    return true;
  }

  // Covers the indices held by the symbol records themselves; the lists elsewhere that refer to
  // symbols are left to the later checks.
  bool check_symbols() {
    auto vsnodes = topo_.getVsnodeInfo();
    auto list = topo_.getSymbols();
    for (uint32_t j = 0; j < list.size(); ++j) {
      auto s = list[j];
      const std::string name = text(s.getName());
      const uint32_t v = s.getVsnodeId();
      // Must come before the segment test, which uses v to index the vsnode list.
      if (v >= vsnodes.size()) return refuse("symbol ", j, " \"", name, "\" has invalid vsnode ID ", v);
      // Segment IDs are counted per vsnode, so the bound is that of the symbol's own vsnode. With
      // 2 segments on vsnode 0 and 5 on vsnode 1, ID 3 is valid only for a symbol on vsnode 1.
      if (s.getSegmentId() >= vsnodes[v].getSegments().size()) {
        return refuse("symbol ", j, " \"", name, "\" has invalid segment ID ", s.getSegmentId(), " for vsnode ", v);
      }
      auto uses = s.getSectionUses();
      for (uint32_t k = 0; k < uses.size(); ++k) {
        if (!section(uses[k].getSection(), "symbol ", j, " \"", name, "\" section use ", k)) return false;
      }
      if (!dimension_ids(s.getDeviceFormat().getDynamicDims(), j, name, "deviceFormat") ||
          !dimension_ids(s.getHostFormat().getDynamicDims(), j, name, "hostFormat") ||
          !dimension_ids(s.getDynamicHostOffset(), j, name, "dynamicHostOffset")) {
        return false;
      }
    }
    return true;
  }

  // Goes through the records that refer to symbols by ID: grouping tables, replica tables and the
  // sections' symbol lists. The group or primary symbol is held to the same bound as the members.
  bool check_symbol_lists() {
    auto groups = topo_.getSymbolGroupingTables();
    for (uint32_t k = 0; k < groups.size(); ++k) {
      if (!symbol(groups[k].getGroupSymbolId(), "symbol grouping table ", k)) return false;
      for (uint32_t u : groups[k].getSubSymbolIds()) {
        if (!symbol(u, "symbol grouping table ", k)) return false;
      }
    }
    auto replicas = topo_.getReplicaTables();
    for (uint32_t k = 0; k < replicas.size(); ++k) {
      if (!symbol(replicas[k].getPrimarySymbolId(), "replica table ", k)) return false;
      for (uint32_t u : replicas[k].getSecondarySymbolIds()) {
        if (!symbol(u, "replica table ", k)) return false;
      }
    }
    auto sections = topo_.getSections();
    for (uint32_t k = 0; k < sections.size(); ++k) {
      for (uint32_t u : sections[k].getSymbolIds()) {
        if (!symbol(u, "section ", k)) return false;
      }
    }
    return true;
  }

  // Goes through the records outside symbols and schedules that point at a section. Section
  // indices are the ones shifted by the input's place, so one missed here could end up naming
  // another input's section.
  bool check_section_lists() {
    auto tokens = topo_.getHostTokens();
    for (uint32_t k = 0; k < tokens.size(); ++k) {
      if (!section(tokens[k].getSectionIndex(), "host token ", k)) return false;
    }
    auto streams = topo_.getP2pStreams();
    for (uint32_t k = 0; k < streams.size(); ++k) {
      if (!section(streams[k].getSectionIndex(), "p2p stream ", k)) return false;
    }
    // Renumbered only by the replacement mode; otherwise the inputs' lists
    // must be equal.
    auto operands = topo_.getAllReduceSectionNumOperands();
    for (uint32_t k = 0; replace_schedules_ && k < operands.size(); ++k) {
      if (!section(operands[k].getSectionIndex(), "all-reduce operand count ", k)) return false;
    }
    auto counters = topo_.getPerSectionCounters();
    for (uint32_t k = 0; k < counters.size(); ++k) {
      if (!section(counters[k].getSectionId(), "section counters ", k)) return false;
      auto metapipes = counters[k].getMetapipeCounters();
      for (uint32_t m = 0; m < metapipes.size(); ++m) {
        const uint64_t x = metapipes[m].getDimensionNameIndex();
        // The "none" value is let through first; any other index must fall within this input's
        // symbol dimension names.
        if (x != kNoIndex64 && static_cast<uint32_t>(x) >= dimension_names_) {
          return refuse("section counters ", k, " metapipe counter ", m, " has invalid dimension name index ", x);
        }
      }
    }
    auto argins = topo_.getArgins();
    for (uint32_t k = 0; k < argins.size(); ++k) {
      auto destinations = argins[k].getDestinations();
      for (uint32_t d = 0; d < destinations.size(); ++d) {
        if (!section(destinations[d].getSectionIndex(), "argin ", k, " destination ", d)) return false;
      }
    }
    auto functions = topo_.getHostFunctions();
    for (uint32_t k = 0; k < functions.size(); ++k) {
      auto fifos = functions[k].getFifo();
      for (uint32_t f = 0; f < fifos.size(); ++f) {
        if (!section(fifos[f].getSectionIndex(), "host function ", k, " fifo ", f)) return false;
      }
    }
    return true;
  }

  // Shared by the main schedule and the listed ones; label is the only thing that tells them apart
  // in a message.
  bool check_schedule(DbnSchedule::Reader schedule, const std::string& label) {
    auto calls = schedule.getSectionCalls();
    for (uint32_t e = 0; e < calls.size(); ++e) {
      if (!section(calls[e].getSectionIndex(), label, " section call ", e)) return false;
      auto args = calls[e].getArgs();
      for (uint32_t a = 0; a < args.size(); ++a) {
        if (!symbol(args[a].getSymbolIndex(), label, " section call ", e, " argument ", a)) return false;
        const uint64_t x = args[a].getDimensionNameIndex();
        if (x != kNoIndex64 && static_cast<uint32_t>(x) >= dimension_names_) {
          return refuse(label, " section call ", e, " argument ", a, " has invalid dimension name index ", x);
        }
      }
    }
    auto schedule_calls = schedule.getScheduleCalls();
    for (uint32_t h = 0; h < schedule_calls.size(); ++h) {
      const uint32_t x = schedule_calls[h].getScheduleIndex();
      // The bound counts the listed schedules alone. The main schedule is held in its own field
      // and takes no index, so with 3 listed schedules the valid values are 0 to 2.
      if (x >= schedules_) {
        return refuse(label, " schedule call ", h, " has invalid schedule index ", x, " (the DBN has ", schedules_,
                      " schedules)");
      }
    }
    const uint32_t preface = schedule.getPrefaceFuncId();
    // A schedule may do without a preface function, so the "none" value passes even when the DBN
    // has no preface functions at all.
    if (preface != kNoIndex32 && preface >= prefaces_) {
      return refuse(label, " has invalid preface function ID ", preface, " (the DBN has ", prefaces_,
                    " preface functions)");
    }
    return true;
  }

  bool check_schedules() {
    if (!check_schedule(topo_.getMainSchedule(), "mainSchedule")) return false;
    auto list = topo_.getSchedules();
    for (uint32_t j = 0; j < list.size(); ++j) {
      // The label carries both position and name, for example: schedule 2 "decode". The name alone
      // might be empty or repeated.
      if (!check_schedule(list[j], "schedule " + std::to_string(j) + " \"" + text(list[j].getName()) + "\"")) {
        return false;
      }
    }
    return true;
  }

  // Inputs of a preface function point into the host attributes, while the list an output points
  // into depends on its type.
  bool check_prefaces() {
    auto list = topo_.getPrefaceFuncParamInfo();
    for (uint32_t k = 0; k < list.size(); ++k) {
      auto inputs = list[k].getInputs();
      for (uint32_t n = 0; n < inputs.size(); ++n) {
        const uint32_t x = inputs[n].getHostAttrIndex();
        if (x >= host_attrs_) {
          return refuse("preface function ", k, " input ", n, " has invalid host attribute index ", x,
                        " (the DBN has ", host_attrs_, " host attributes)");
        }
      }
      auto outputs = list[k].getOutputs();
      for (uint32_t n = 0; n < outputs.size(); ++n) {
        const uint16_t kind = static_cast<uint16_t>(outputs[n].getType());
        const uint32_t x = outputs[n].getIndex();
        // Type 0 indexes the dimension names and type 1 the argins. An output of another type has
        // its index left untested, so a new type that carries an index needs its own branch here.
        if (kind == 0 && x >= dimension_names_) {
          return refuse("preface function ", k, " output ", n, " has invalid dimension name index ", x);
        }
        if (kind == 1 && x >= argins_) {
          return refuse("preface function ", k, " output ", n, " has invalid argin index ", x, " (the DBN has ",
                        argins_, " argins)");
        }
      }
    }
    return true;
  }

  bool check_segments() {
    auto vsnodes = topo_.getVsnodeInfo();
    for (uint32_t v = 0; v < vsnodes.size(); ++v) {
      auto segments = vsnodes[v].getSegments();
      for (uint32_t l = 0; l < segments.size(); ++l) {
        auto s = segments[l];
        // Element k of the AGCU list describes section k.
        if (s.getSectionAgcuInfo().size() > sections_) {
          // The last element is reported as the offending index: 5 entries in a DBN of 4 sections
          // give index 4. The subtraction cannot wrap, because a list longer than the section
          // count has at least one element. A shorter list is accepted.
          return refuse("segment ", l, " of vsnode ", v, " has invalid section index ",
                        s.getSectionAgcuInfo().size() - 1, " (the DBN has ", sections_, " sections)");
        }
        // The remote segment ID is only looked at for segments whose location is remote.
        if (static_cast<uint16_t>(s.getMemLocation()) != kRemote) continue;
        const uint32_t w = s.getRemoteVsnodeId();
        // The test on w comes first so that vsnodes[w] is only read inside the list. The segment
        // ID is then bounded by the remote vsnode's list, not by that of v.
        if (w < vsnodes.size() && s.getRemoteSegmentId() >= vsnodes[w].getSegments().size()) {
          return refuse("segment ", l, " of vsnode ", v, " has invalid remote segment ID ", s.getRemoteSegmentId(),
                        " for vsnode ", w);
        }
      }
    }
    return true;
  }

  // A reader is a view into the input's message, so that message must stay alive while the checks
  // run.
  DbnTopoInfo::Reader topo_;
  bool replace_schedules_;
  std::string input_;
  char* err_;
  uint32_t symbols_, sections_, schedules_, dimension_names_, host_attrs_, argins_, prefaces_;
};

}  // namespace

// Inputs count from zero but are named from one: input 0 with path a.dbn becomes DBN 1 ("a.dbn"),
// or plain DBN 1 when no path is recorded for it.
std::string input_name(const GlobalState& g, uint32_t input) {
  std::string name = "DBN " + std::to_string(input + 1);
  if (input < g.input_paths.size()) name += " (\"" + g.input_paths[input] + "\")";
  return name;
}

// Inputs are checked in order and the first bad one ends the walk, so the message names the
// lowest-numbered input with an invalid index. An empty list passes.
bool check_input_indices(const std::vector<DbnTopoInfo::Reader>& topos, const GlobalState& g, char* err) {
  for (uint32_t i = 0; i < topos.size(); ++i) {
    if (!InputIndices(topos[i], input_name(g, i), g.options.replace_schedules, err).check()) return false;
  }
  return true;
}

}  // namespace dbn_merge::detail
