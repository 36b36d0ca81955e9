// Indices that point past the lists of their own input: refused before any
// pass, naming the input and the record, in both modes (shifted by the
// earlier inputs' sections, a section index would otherwise land on another
// input's section).
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

// Each case takes a well-formed two-section program, plants one index past the end of a list, and
// merges it as the second input, expecting the exact refusal. WithSymbol and WithSchedule extend
// that base for indices held in symbols and schedules, while the other cases edit it directly. The
// whole merge runs here, once for each setting of replace_schedules.
fx::Program TwoSections() {
  fx::Program p;
  p.sections = {{"s0", {}}, {"s1", {}}};
  return p;
}

// One vsnode with one segment exists, so 0 and 0 are the only valid arguments; a case sets one of
// them out of range and keeps the other valid.
fx::Program WithSymbol(uint32_t vsnode, uint32_t segment) {
  fx::Program p = TwoSections();
  p.vsnodes.resize(1);
  p.vsnodes[0].segments.resize(1);
  p.vsnodes[0].segments[0].size = 64;
  fx::Symbol s;
  s.name = "w";
  s.size = 64;
  s.vsnode_id = vsnode;
  s.segment_id = segment;
  p.symbols.push_back(s);
  return p;
}

// The edit runs before the schedule is copied into the program and before this returns, so a
// callback may capture locals by reference.
fx::Program WithSchedule(const std::function<void(fx::Schedule&)>& edit) {
  fx::Program p = TwoSections();
  fx::Schedule s;
  s.name = "run";
  edit(s);
  p.schedules.push_back(s);
  return p;
}

TEST(InputIndices, OutOfRangeIndicesAreRefusedNamingInputAndRecord) {
  struct Case {
    fx::Program second;
    std::string message;
  };
  const std::string head = "merge_dbns: In DBN 2, ";
  std::vector<Case> cases;
  fx::Program tokens = TwoSections();
  // Index 1 is the last valid one and 2 equals the section count, so this pins the boundary
  // itself; token 0 has to pass for the message to name token 1.
  tokens.topo_text = "(hostTokens = [(sectionIndex = 1), (sectionIndex = 2)])";
  cases.push_back({tokens, "host token 1 has invalid section index 2 (the DBN has 2 sections)!"});
  cases.push_back({WithSchedule([](fx::Schedule& s) { s.CallSection({5, {}}); }),
                   "schedule 0 \"run\" section call 0 has invalid section index 5 (the DBN has 2 sections)!"});
  fx::Program argins = TwoSections();
  argins.argins = {{"a", {}, {}, 0, {{0, 0, 1}, {0, 0, 2}}}};
  cases.push_back({argins, "argin 0 destination 1 has invalid section index 2 (the DBN has 2 sections)!"});
  cases.push_back({WithSymbol(0, 1), "symbol 0 \"w\" has invalid segment ID 1 for vsnode 0!"});
  cases.push_back({WithSymbol(3, 0), "symbol 0 \"w\" has invalid vsnode ID 3!"});
  fx::Program replicas = WithSymbol(0, 0);
  // The primary, 0, is valid and the secondary, 4, is not, so the secondaries must be checked too.
  replicas.replica_tables = {{0, {4}}};
  cases.push_back({replicas, "replica table 0 has invalid symbol ID 4 (the DBN has 1 symbols)!"});
  fx::SectionCallArg arg;
  arg.symbol = 3;
  cases.push_back({WithSchedule([&arg](fx::Schedule& s) { s.CallSection({0, {arg}}); }),
                   "schedule 0 \"run\" section call 0 argument 0 has invalid symbol ID 3 (the DBN has 0 symbols)!"});
  cases.push_back({WithSchedule([](fx::Schedule& s) { s.CallSchedule(4); }),
                   "schedule 0 \"run\" schedule call 0 has invalid schedule index 4 (the DBN has 1 schedules)!"});
  // With an empty list even index 0 is out of range.
  cases.push_back({WithSchedule([](fx::Schedule& s) { s.preface_func_id = 0; }),
                   "schedule 0 \"run\" has invalid preface function ID 0 (the DBN has 0 preface functions)!"});
  fx::Program counters = TwoSections();
  // The first metapipe counter sets no dimension name and has to pass, so the message names
  // counter 1.
  counters.topo_text = "(perSectionCounters = [(sectionId = 1, metapipeCounters = [(), (dimensionNameIndex = 3)])])";
  cases.push_back({counters, "section counters 0 metapipe counter 1 has invalid dimension name index 3!"});
  fx::Program prefaces = TwoSections();
  prefaces.preface_funcs = {{{0}, {}}};
  cases.push_back(
      {prefaces, "preface function 0 input 0 has invalid host attribute index 0 (the DBN has 0 host attributes)!"});

  for (const bool replace : {false, true}) {
    for (const Case& c : cases) {
      fx::Program first = TwoSections();
      // The third section makes the inputs' counts differ: index 2 would be valid in the first
      // input, and the "2 sections" in the messages can only be the second input's own count.
      first.sections.push_back({"s2", {}});
      Inputs inputs{first, c.second};
      dbn_merging_options options;
      options.replace_schedules = replace;
      auto run = RunMerge(inputs, &options);
      EXPECT_FALSE(run.ok);
      EXPECT_EQ(run.error, head + c.message) << "replace_schedules " << replace;
    }
  }
}

}  // namespace
}  // namespace dbn_merge
