// Host functions of all inputs, renamed into the merged numbering, with
// their FIFOs moved to the merged sections.
#include <string>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "dbn/MergeCore"
#include "dbn/MergeFunctions"
#include "dbn_capnp/dbn.capnp.h"

namespace dbn_merge {

using dbn2_0_0::DbnFunction;
using merge_internal::fail;

namespace {

constexpr const char* kHostFuncName = "host_func_";

// Passes on the result of fail, so a caller can report and refuse in one return statement.
bool undefined(const char* member, const std::string& path, uint32_t i, char* err) {
  return fail(err, "At ", path, ", expected value for ", member, "[", i, "] but it was undefined!");
}

}  // namespace

// The lists are joined first and the merged entries are then edited in place, while a running
// index tracks which input each entry came from. The cumulative counts include their own input, so
// the offset for input i is entry i - 1. They must be filled in before this runs.
bool merge_host_functions(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                          char* err, LocalState context) {
  GlobalState& g = *context.global;
  const std::string& path = context.path;
  if (!concat_lists(inputs, output, err, context)) return false;
  // Only entry 0 is checked here, and this happens even when there are no host functions. Later
  // entries are checked as the walk below enters each input.
  if (g.cumulative_dbn_host_function_count.at(0) == kUnknownTotal) {
    return undefined("cumulative_dbn_host_function_count", path, 0, err);
  }
  if (g.cumulative_dbn_section_counts.at(0) == kUnknownTotal) {
    return undefined("cumulative_dbn_section_counts", path, 0, err);
  }
  auto list = output.as<capnp::List<DbnFunction>>();
  if (list.size() == 0) return true;

  // i is the input that entry e came from, and end is one past that input's last entry in the
  // merged list.
  uint32_t i = 0;
  uint64_t end = inputs[0].as<capnp::DynamicList>().size();
  for (uint32_t e = 0; e < list.size(); ++e) {
    // A loop rather than a single step, so that inputs without host functions are passed over.
    // With list sizes 2, 0 and 3, end goes 2, 2, 5, and entry 2 moves i from 0 straight to 2.
    while (e == end) {
      if (i + 1 >= inputs.size()) return fail(err, "At ", path, ", could not determine source dbn for entry ", e);
      if (g.cumulative_dbn_section_counts.at(i + 1) == kUnknownTotal) {
        return undefined("cumulative_dbn_section_counts", path, i + 1, err);
      }
      end += inputs[i + 1].as<capnp::DynamicList>().size();
      if (g.cumulative_dbn_host_function_count.at(i + 1) == kUnknownTotal) {
        return undefined("cumulative_dbn_host_function_count", path, i + 1, err);
      }
      ++i;
    }
    auto function = list[e];
    const std::string name(function.getName().cStr(), function.getName().size());
    const std::string prefix(kHostFuncName);
    bool valid = name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
    uint64_t number = 0;
    // The loop stops at the first character that is not a digit; the number computed from that
    // character is never used, because valid is then false.
    for (std::size_t c = prefix.size(); valid && c < name.size(); ++c) {
      valid = name[c] >= '0' && name[c] <= '9';
      // The cap keeps a long run of digits from overflowing: ten times 2^40 plus 9 still fits
      // easily in 64 bits.
      number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(name[c] - '0'), uint64_t{1} << 40);
    }
    if (!valid) {
      return fail(err, "At ", path, "[", e, "]::DbnFunction::name, found name \"", name,
                  "\", but expected all function names to be of the form host_func_XXX where XXX is a positive "
                  "integer!");
    }
    // Names from the first input keep their numbers. If the first input counts 3 host functions,
    // host_func_1 of the second becomes host_func_4.
    if (i > 0) {
      // The topology merge refused totals above the function limit, so
      // numbers of this size cannot wrap.
      const uint64_t merged = number + g.cumulative_dbn_host_function_count.at(i - 1);
      function.setName(prefix + std::to_string(static_cast<uint32_t>(merged)));
    }
    auto fifos = function.getFifo();
    for (uint32_t k = 0; k < fifos.size(); ++k) {
      auto fifo = fifos[k];
      const uint32_t s = fifo.getSectionIndex();
      // Without a remap table the sections of the inputs simply follow one another: if input 0 has
      // 4 sections, section 2 of input 1 becomes 6. With a table, the merged index is looked up
      // instead.
      if (g.section_remap.empty()) {
        fifo.setSectionIndex(s + (i == 0 ? 0 : g.cumulative_dbn_section_counts.at(i - 1)));
      } else {
        const uint32_t m = g.section_remap.at(i).at(s);
        // A FIFO must refer to an existing section, so one whose section was dropped cannot be
        // carried over.
        if (m == kSectionRemapDropped) {
          return fail(err, "At ", path, "[", e, "].DbnFunction::fifo[", k, "], section ", s, " in DBN ", i + 1,
                      " has no slot in the merged output!");
        }
        fifo.setSectionIndex(m);
      }
      auto symbol = fifo.getSymbol();
      const std::string at = path + "[" + std::to_string(e) + "].DbnFunction::fifo[" + std::to_string(k) +
                             "].DbnFifoInfo::symbol.DbnSymbolInfo::";
      const std::string symbol_name(symbol.getName().cStr(), symbol.getName().size());
      // The set belongs to the global state, so a name is checked against the symbols of all
      // inputs handled so far and anything else already recorded there.
      if (!g.symbol_names.insert(symbol_name)) {
        return fail(err, "At ", at, "name, found a symbol of name \"", symbol_name,
                    "\", but we already have a symbol with this name!");
      }
      // All ones means that the symbol has no segment, which is the only value accepted for a
      // FIFO.
      if (symbol.getSegmentId() != 0xFFFFFFFFu) {
        return fail(err, "At ", at, "segmentId, found a real segmentID, but FIFO symbols are not allowed to have a "
                    "segment!");
      }
      if (symbol.getInitFuncId() != 0) {
        return fail(err, "At ", at, "initFuncId, found a symbol init function, but FIFO symbols are not allowed to "
                    "have a symbol init function!");
      }
    }
  }
  return true;
}

}  // namespace dbn_merge
