// Mergers of single list fields of the topology record: entries keyed by
// section are concatenated and moved into the merged section numbering, in
// the replacement mode without the entries of dropped sections.
#include <optional>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/internal/SectionMap"
#include "common/dbn/src/lib/internal/TopoMergers"
#include "dbn/MergeCore"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge::merge_internal {

using namespace dbn2_0_0;

namespace {

// Copies the kept entries of every input, in order and without gaps, and
// writes their merged section; `fix(input, copy)` does the rest of one kind.
template <typename Element, typename GetSection, typename SetSection, typename Fix>
bool concat_by_section(const Inputs& inputs, Output& output, LocalState& context, GetSection get_section,
                       SetSection set_section, Fix fix) {
  const GlobalState& g = *context.global;
  uint64_t count = 0;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    for (auto e : inputs[i].as<capnp::List<Element>>()) count += merged_section(g, i, get_section(e)) ? 1 : 0;
  }
  context.init_output(static_cast<uint32_t>(count));
  auto list = output.as<capnp::List<Element>>();
  uint32_t next = 0;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    for (auto e : inputs[i].as<capnp::List<Element>>()) {
      const auto section = merged_section(g, i, get_section(e));
      if (!section) continue;
      list.setWithCaveats(next, e);
      auto copy = list[next++];
      set_section(copy, *section);
      fix(i, copy);
    }
  }
  return true;
}

auto no_fix = [](uint32_t, auto) {};

}  // namespace

bool merge_p2p_streams(const Inputs& inputs, Output& output, char*, LocalState context) {
  return concat_by_section<DbnP2pStream>(
      inputs, output, context, [](auto e) { return e.getSectionIndex(); },
      [](auto e, uint32_t s) { e.setSectionIndex(s); }, no_fix);
}

bool merge_host_tokens(const Inputs& inputs, Output& output, char*, LocalState context) {
  return concat_by_section<DbnHostToken>(
      inputs, output, context, [](auto e) { return e.getSectionIndex(); },
      [](auto e, uint32_t s) { e.setSectionIndex(s); }, no_fix);
}

bool merge_all_reduce_section_num_operands(const Inputs& inputs, Output& output, char*, LocalState context) {
  return concat_by_section<DbnAllReduceSectionNumOperands>(
      inputs, output, context, [](auto e) { return e.getSectionIndex(); },
      [](auto e, uint32_t s) { e.setSectionIndex(s); }, no_fix);
}

bool merge_section_ctrs(const Inputs& inputs, Output& output, char*, LocalState context) {
  const GlobalState& g = *context.global;
  return concat_by_section<DbnSectionCounters>(
      inputs, output, context, [](auto e) { return e.getSectionId(); }, [](auto e, uint32_t s) { e.setSectionId(s); },
      [&g](uint32_t i, DbnSectionCounters::Builder copy) {
        for (auto counter : copy.getMetapipeCounters()) {
          // Stored XOR its all-ones default: a stored 0 names no dimension.
          const uint64_t stored = counter.getDimensionNameIndex() ^ ~uint64_t{0};
          if (stored == 0) continue;
          const uint32_t x = static_cast<uint32_t>(~stored);
          const uint32_t merged = g.dimension_name_remap.at(i).at(x);
          counter.setDimensionNameIndex(merged);
        }
      });
}

bool merge_sections(const Inputs& inputs, Output& output, char*, LocalState context) {
  const GlobalState& g = *context.global;
  context.init_output(merged_section_count(g));
  auto list = output.as<capnp::List<DbnSectionInfo>>();
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    auto sections = inputs[i].as<capnp::List<DbnSectionInfo>>();
    for (uint32_t s = 0; s < sections.size(); ++s) {
      const auto e = merged_section(g, i, s);
      if (!e) continue;
      list.setWithCaveats(*e, sections[s]);
      auto copy = list[*e];
      if (g.options.strip) {
        copy.initSymbolIds(0);
        continue;
      }
      auto ids = copy.getSymbolIds();
      for (uint32_t k = 0; k < ids.size(); ++k) ids.set(k, g.symbol_remap.at(i).at(ids[k]));
    }
  }
  return true;
}

bool merge_nbitfiles(const Inputs& inputs, Output&, char*, LocalState context) {
  const GlobalState& g = *context.global;
  uint32_t total = 0;
  if (g.section_remap.empty()) {
    for (const auto& input : inputs) total += input.as<uint32_t>();
  } else {
    total = merged_section_count(g);
  }
  context.set_output(capnp::DynamicValue::Reader(total));
  return true;
}

bool unsupported_lists(const Inputs& inputs, Output&, char* err, LocalState context) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].as<capnp::DynamicList>().size() != 0) {
      return fail(err, "unsupported_lists: At ", context.path, ", encountered non-empty list in input ", i + 1,
                  ", but we do not yet support entries for this field.");
    }
  }
  return true;
}

bool merge_graph_timeout(const Inputs& inputs, Output&, char*, LocalState context) {
  std::size_t pick = 0;
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].as<uint64_t>() > inputs[pick].as<uint64_t>()) pick = i;
  }
  context.set_output(inputs[pick]);
  return true;
}

namespace {

// Element-wise merge of a list of records, publishing the element index.
bool merge_records_with_index(const Inputs& inputs, Output& output, char* err, LocalState context,
                              uint32_t* index) {
  struct Slot {
    LocalState enclosing;
    Output* output;
    capnp::DynamicList::Builder list;
  };
  Slot slot{context, &output, output.as<capnp::DynamicList>()};
  LocalState element_context = context;
  element_context.set_output = [s = &slot](capnp::DynamicValue::Reader v) {
    s->enclosing.set_output(v);
    s->list = s->output->as<capnp::DynamicList>();
  };
  element_context.init_output = [s = &slot](uint32_t n) {
    s->enclosing.init_output(n);
    s->list = s->output->as<capnp::DynamicList>();
  };
  std::vector<capnp::DynamicList::Reader> lists;
  lists.reserve(inputs.size());
  for (const auto& input : inputs) lists.push_back(input.as<capnp::DynamicList>());
  return merge_list_with_iter(lists, slot.list, index, err, std::move(element_context));
}

}  // namespace

bool merge_vsnode_info_list(const Inputs& inputs, Output& output, char* err, LocalState context) {
  GlobalState& g = *context.global;
  return merge_records_with_index(inputs, output, err, std::move(context), &g.vsnode_index);
}

bool merge_vstile_info_list(const Inputs& inputs, Output& output, char* err, LocalState context) {
  GlobalState& g = *context.global;
  // Tile records are listed vsnode by vsnode: a list of another length than
  // the vsnodes' tiles would put records on the wrong vsnode (or none).
  if (!g.vsnode_first_tile.empty()) {
    const uint64_t tiles = g.vsnode_first_tile.back();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const uint32_t n = inputs[i].as<capnp::DynamicList>().size();
      if (n != tiles) {
        return fail(err, "merge_vstile_info_list: At ", context.path, ", DBN ", i + 1, " has ", n,
                    " tile records but its vsnodes have ", tiles, " tiles!");
      }
    }
  }
  return merge_records_with_index(inputs, output, err, std::move(context), &g.vstile_index);
}

bool merge_tile_bitfile(const Inputs& inputs, Output& output, char* err, LocalState context) {
  const GlobalState& g = *context.global;
  if (g.section_remap.empty()) {
    // One bitfile per section still holds without a section map: a short
    // list would hand the next input's bitfiles to this input's sections.
    // An input without any bitfiles is a short list too once a later input
    // brings bitfiles; behind the last input that has some, it moves nothing.
    std::optional<uint32_t> without_bitfiles;  // first such input with sections
    for (uint32_t i = 0; i < inputs.size(); ++i) {
      const uint32_t n = inputs[i].as<capnp::List<capnp::Data>>().size();
      if (g.cumulative_dbn_section_counts.at(i) == kUnknownTotal) continue;  // no topology record
      const uint32_t sections = section_count_of(g, i);
      if (n == 0) {
        if (sections != 0 && !without_bitfiles) without_bitfiles = i;
        continue;
      }
      if (without_bitfiles) {
        const uint32_t k = *without_bitfiles;
        return fail(err, "merge_tile_bitfile: At ", context.path, ", DBN ", k + 1, " has 0 bitfiles but ",
                    section_count_of(g, k), " sections; expected one bitfile per section.");
      }
      if (n != sections) {
        return fail(err, "merge_tile_bitfile: At ", context.path, ", DBN ", i + 1, " has ", n, " bitfiles but ",
                    sections, " sections; expected one bitfile per section.");
      }
    }
    return concat_lists(inputs, output, err, std::move(context));
  }
  // Where no input brings a bitfile that stays, the tile keeps no bitfiles,
  // as the concatenation gives: 0-byte bitfiles made up for every merged
  // section would be refused by the patch step.
  bool any_kept = false;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const uint32_t n = inputs[i].as<capnp::List<capnp::Data>>().size();
    if (n == 0) continue;
    const auto& map = g.section_remap.at(i);
    if (n != map.size()) {
      return fail(err, "merge_tile_bitfile: At ", context.path, ", DBN ", i + 1, " has ", n, " bitfiles but ",
                  map.size(), " sections; expected one bitfile per section.");
    }
    for (const uint32_t m : map) any_kept = any_kept || m != kSectionRemapDropped;
  }
  context.init_output(any_kept ? merged_section_count(g) : 0);
  if (!any_kept) return true;
  auto list = output.as<capnp::List<capnp::Data>>();
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    auto bitfiles = inputs[i].as<capnp::List<capnp::Data>>();
    const auto& map = g.section_remap.at(i);
    for (uint32_t s = 0; s < bitfiles.size(); ++s) {
      if (map[s] != kSectionRemapDropped) list.set(map[s], bitfiles[s]);
    }
  }
  return true;
}

}  // namespace dbn_merge::merge_internal
