// Argins, host attributes and dimension names folded across inputs.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "dbn/MergeArgins"

namespace dbn_merge {
namespace {

namespace fx = qv::testing::dbn;
using testing::TopoMerge;

constexpr auto kLo = fx::DbnArginAnnotation::HYPERSECTION_LO;
constexpr auto kHi = fx::DbnArginAnnotation::HYPERSECTION_HI;

fx::Argin Argin(const std::string& name, std::vector<fx::ArginDestination> destinations,
                fx::DbnArginAnnotation annotation = fx::DbnArginAnnotation::NONE,
                fx::DbnArginObjectType object_type = fx::DbnArginObjectType::UINT32) {
  fx::Argin a;
  a.name = name;
  a.annotation = annotation;
  a.object_type = object_type;
  a.destinations = std::move(destinations);
  return a;
}

// Function 0 is the default because the merge leaves it at 0, while other numbers are shifted by
// the totals of the inputs before.
fx::ArginDestination Dest(uint32_t section, uint32_t function = 0) {
  fx::ArginDestination d;
  d.section = section;
  d.argin_func_id = function;
  return d;
}

// The section count matters even where no destination names a section: TopoMerge adds it to the
// running totals, so with the default the sections of input 1 start at 8.
fx::Program WithArgins(std::vector<fx::Argin> argins, uint32_t sections = 8) {
  fx::Program p;
  p.argins = std::move(argins);
  p.sections.resize(sections);
  return p;
}

std::vector<std::string> Names(capnp::List<dbn2_0_0::DbnArginInfo>::Reader argins) {
  std::vector<std::string> names;
  for (auto a : argins) names.push_back(a.getName().cStr());
  return names;
}

// Input 0 holds "a" twice and input 1 holds "b" and then "a". All three "a" fold into output 0
// with 3 + 2 destinations in input order, and "b" becomes output 1. Sections of input 1 move by
// the 8 sections before them (4 becomes 12) and its functions by 10 (5 becomes 15).
TEST(MergeArgins, EqualNamesFoldAndDestinationsMove) {
  TopoMerge m{WithArgins({Argin("a", {Dest(0), Dest(1, 3)}), Argin("a", {Dest(2)})}),
              WithArgins({Argin("b", {}), Argin("a", {Dest(4), Dest(5, 5)})})};
  ASSERT_TRUE(m.Run(merge_argins)) << m.err();
  auto out = m.out().getArgins();
  EXPECT_EQ(Names(out), (std::vector<std::string>{"a", "b"}));
  auto dests = out[0].getDestinations();
  ASSERT_EQ(dests.size(), 5u);
  EXPECT_EQ(dests[1].getArginFuncId(), 3u);  // input 0 keeps its numbers
  EXPECT_EQ(dests[3].getSectionIndex(), 4u + 8);
  EXPECT_EQ(dests[3].getArginFuncId(), 0u);  // 0 stays 0
  EXPECT_EQ(dests[4].getArginFuncId(), 5u + 10);
  // Both argins of input 0 lead to output 0. In input 1 the order is swapped: its "b" at 0 goes to
  // 1 and its "a" at 1 goes to 0.
  EXPECT_EQ(m.state().argin_remap[0], (IndexMap{{0, 0}, {1, 0}}));
  EXPECT_EQ(m.state().argin_remap[1], (IndexMap{{0, 1}, {1, 0}}));
}

TEST(MergeArgins, DroppedSectionsLoseTheirDestinations) {
  TopoMerge m{WithArgins({Argin("a", {Dest(0), Dest(1)})}, 2),
              WithArgins({Argin("a", {Dest(0), Dest(1), Dest(2)})}, 3)};
  // With a remap set, section numbers come from it and not from the running totals. Input 1 sends
  // section 0 to 2 and section 2 to 3, and its section 1 is dropped, so 2 + 2 destinations remain
  // of the 5 given.
  m.state().section_remap = {{0, 1}, {2, kSectionRemapDropped, 3}};
  ASSERT_TRUE(m.Run(merge_argins)) << m.err();
  auto dests = m.out().getArgins()[0].getDestinations();
  ASSERT_EQ(dests.size(), 4u);
  EXPECT_EQ(dests[2].getSectionIndex(), 2u);
  EXPECT_EQ(dests[3].getSectionIndex(), 3u);
}

// Annotated argins get a number that runs on across the inputs, here 0 to 6, so the "w_lo" of each
// input stays separate. The expected names fit a cut behind the first "lo" or "hi": "global_hi" is
// cut to "glo" although it is annotated as the high half, and "w_hi_7" loses its old number. A
// name with neither keeps at most its first character, as "abc" becomes "a_2" and the empty name
// "_6".
TEST(MergeArgins, HypersectionArginsAreNumbered) {
  TopoMerge m{WithArgins({Argin("w_lo", {}, kLo), Argin("global_hi", {}, kHi), Argin("abc", {}, kLo)}),
              WithArgins({Argin("w_lo", {}, kLo), Argin("w_hi_7", {}, kHi), Argin("x", {}, kLo), Argin("", {}, kHi)})};
  ASSERT_TRUE(m.Run(merge_argins)) << m.err();
  EXPECT_EQ(Names(m.out().getArgins()),
            (std::vector<std::string>{"w_lo_0", "glo_1", "a_2", "w_lo_3", "w_hi_4", "x_5", "_6"}));
}

// The prefix counts as part of the name when argins are compared, so two equal names under
// different prefixes do not fold.
TEST(MergeArgins, PrefixesKeepInputsApart) {
  TopoMerge m{WithArgins({Argin("a", {})}), WithArgins({Argin("a", {})})};
  m.options().name_prefixes = {{0, "p0_"}, {1, "p1_"}};
  ASSERT_TRUE(m.Run(merge_argins)) << m.err();
  EXPECT_EQ(Names(m.out().getArgins()), (std::vector<std::string>{"p0_a", "p1_a"}));
}

// Two argins of one name fold only if their object type, annotation and data agree. The type
// message puts the later input first, hence int32 before uint64.
TEST(MergeArgins, Refusals) {
  const std::string p = "At DbnMain::topoInfo[0].DbnTopoInfo::argins";
  {
    TopoMerge m{WithArgins({Argin("a", {}, fx::DbnArginAnnotation::NONE, fx::DbnArginObjectType::UINT64)}),
                WithArgins({Argin("a", {}, fx::DbnArginAnnotation::NONE, fx::DbnArginObjectType::INT32)})};
    EXPECT_FALSE(m.Run(merge_argins));
    EXPECT_EQ(m.err(), p + ", found two argins with name \"a\", but with differing objectTypes: int32 vs uint64");
  }
  {
    // The clash is reported under the plain name "a", without the number a hypersection argin gets
    // in the output.
    TopoMerge m{WithArgins({Argin("a", {Dest(0), Dest(1), Dest(2)}, kLo)}), WithArgins({Argin("a", {Dest(0)})})};
    EXPECT_FALSE(m.Run(merge_argins));
    EXPECT_EQ(m.err(), p + ", found two argins with name \"a\", but with differing annotations!");
  }
  {
    auto a = Argin("a", {});
    auto b = Argin("a", {});
    b.data = 1;
    TopoMerge m{WithArgins({a}), WithArgins({b})};
    EXPECT_FALSE(m.Run(merge_argins));
    EXPECT_EQ(m.err(), p + ", found two argins with name \"a\", but with differing datas!");
  }
  {
    TopoMerge m{WithArgins({}), WithArgins({})};
    // The totals are required even when there is no argin to move. The section total is checked
    // first, so it is set to a known value before the second run reaches the function total.
    m.state().cumulative_dbn_section_counts[1] = kUnknownTotal;
    EXPECT_FALSE(m.Run(merge_argins));
    EXPECT_EQ(m.err(), p + ", expected value for cumulative_dbn_section_counts[1] but it was undefined!");
    m.state().cumulative_dbn_section_counts[1] = 0;
    m.state().cumulative_dbn_argin_function_count[0] = kUnknownTotal;
    EXPECT_FALSE(m.Run(merge_argins));
    EXPECT_EQ(m.err(), p + ", expected value for cumulative_dbn_argin_function_count[0] but it was undefined!");
  }
}

TEST(MergeArgins, NoArginsGiveAnEmptyList) {
  TopoMerge m{WithArgins({}), WithArgins({})};
  ASSERT_TRUE(m.Run(merge_argins));
  // The list must be set and empty. A field left null would also read as size 0, so the size check
  // alone would not tell the two apart.
  EXPECT_TRUE(m.out().hasArgins());
  EXPECT_EQ(m.out().getArgins().size(), 0u);
}

fx::Program WithHostAttrs(std::vector<std::pair<std::string, uint64_t>> attrs, std::vector<std::string> dims = {}) {
  fx::Program p;
  for (auto& [name, value] : attrs) {
    fx::HostAttr a;
    a.name = name;
    a.value = value;
    p.host_attrs.push_back(a);
  }
  p.dimension_names = std::move(dims);
  return p;
}

std::vector<std::string> AttrNames(capnp::List<dbn2_0_0::DbnHostAttr>::Reader attrs) {
  std::vector<std::string> names;
  for (auto a : attrs) names.push_back(a.getName().cStr());
  return names;
}

// A linked attribute appears once under its plain name, and one that is not linked gets its
// input's prefix. With link_dbns only the listed names are linked; with modular_link all are, and
// the list no longer matters: the last case lists just "none", which no attribute has, and still
// links "n". Output order is that of first appearance.
TEST(LinkHostAttrs, LinkabilityFollowsTheOptions) {
  struct Case {
    bool link_dbns;
    bool modular_link;
    std::vector<std::string> listed;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {false, false, {}, {"p0_n", "p0_m", "p1_n", "p1_x", "p1_y"}},
      {false, true, {}, {"n", "m", "x", "y"}},
      {true, false, {"n"}, {"n", "p0_m", "p1_x", "p1_y"}},
      {true, true, {"none"}, {"n", "m", "x", "y"}},
  };
  for (const auto& c : cases) {
    TopoMerge m{WithHostAttrs({{"n", 0}, {"m", 0}}), WithHostAttrs({{"n", 0}, {"x", 0}, {"y", 0}})};
    m.options().link_dbns = c.link_dbns;
    m.options().modular_link = c.modular_link;
    m.options().linked_host_attr_names.insert(c.listed.begin(), c.listed.end());
    m.options().name_prefixes = {{0, "p0_"}, {1, "p1_"}};
    ASSERT_TRUE(m.Run(link_host_attrs)) << m.err();
    EXPECT_EQ(AttrNames(m.out().getHostAttrs()), c.names);
  }
}

// The middle input lacks "n", so the clash is between the first and third inputs. The message
// counts inputs from 1, which makes them DBN 1 and DBN 3, and the refused merge leaves no
// attribute list in the output.
TEST(LinkHostAttrs, LinkedAttributesMustAgree) {
  fx::Program a = WithHostAttrs({{"n", 1}});
  fx::Program b = WithHostAttrs({});
  fx::Program c = WithHostAttrs({{"n", 2}});
  TopoMerge m{a, b, c};
  m.options().modular_link = true;
  EXPECT_FALSE(m.Run(link_host_attrs));
  EXPECT_EQ(m.err(), "Can't link HostAttr \"n\" DBN 1 to DBN 3: Mismatching default");
  EXPECT_FALSE(m.out().hasHostAttrs());

  // Value and data type now both differ, and the type is the one reported, so it is compared
  // before the default.
  c.host_attrs[0].data_type = fx::DbnHostAttrDataType::INT32;
  TopoMerge typed{a, c};
  typed.options().modular_link = true;
  EXPECT_FALSE(typed.Run(link_host_attrs));
  EXPECT_EQ(typed.err(), "Can't link HostAttr \"n\" DBN 1 to DBN 2: Mismatching dataType");
}

TEST(LinkDimensionNames, SharedWhenLinkedPrefixedOtherwise) {
  TopoMerge linked{WithHostAttrs({}, {"d", "e"}), WithHostAttrs({}, {"d"})};
  linked.options().modular_link = true;
  ASSERT_TRUE(linked.Run(link_symbol_dimension_names));
  EXPECT_EQ(linked.out().getSymbolDimensionNames().size(), 2u);
  // The only name of input 1 is its "d" at index 0, which leads to the "d" that input 0 already
  // placed at output 0.
  EXPECT_EQ(linked.state().dimension_name_remap[1], (IndexMap{{0, 0}}));

  TopoMerge apart{WithHostAttrs({}, {"d"}), WithHostAttrs({}, {"d"})};
  // Input 0 has no entry here, so its name stays "d" and only the second one is prefixed.
  apart.options().name_prefixes = {{1, "p1_"}};
  ASSERT_TRUE(apart.Run(link_symbol_dimension_names));
  auto names = apart.out().getSymbolDimensionNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(std::string(names[0].cStr()), "d");
  EXPECT_EQ(std::string(names[1].cStr()), "p1_d");
}

// A name is all of its bytes: one holding a NUL differs from another that
// only agrees up to it, and keeps its tail behind a prefix.
TEST(LinkNames, NamesWithNulBytesStayWhole) {
  // The length is passed explicitly, because building a string from the literal alone would stop
  // at the NUL and leave both names equal to "d".
  const std::string x("d\0x", 3);
  const std::string y("d\0y", 3);
  auto named = [](const std::string& name) {
    fx::Program p = WithHostAttrs({{"h", 0}}, {"d"});
    // The edit replaces the placeholder names "h" and "d", which must exist so that index 0 is
    // valid. It holds its own copy of the name, since it is called after this lambda has returned.
    p.raw_edit = [name](dbn2_0_0::DbnMain::Builder root) {
      auto topo = root.getTopoInfo()[0];
      const capnp::Text::Reader text(name.data(), name.size());
      topo.getSymbolDimensionNames().set(0, text);
      topo.getHostAttrs()[0].setName(text);
    };
    return p;
  };
  // Takes the length from the reader, so the comparison covers the bytes behind the NUL.
  auto bytes = [](capnp::Text::Reader t) { return std::string(t.cStr(), t.size()); };

  TopoMerge dims{named(x), named(y)};
  dims.options().modular_link = true;
  ASSERT_TRUE(dims.Run(link_symbol_dimension_names)) << dims.err();
  auto names = dims.out().getSymbolDimensionNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(bytes(names[0]), x);
  EXPECT_EQ(bytes(names[1]), y);

  TopoMerge attrs{named(x), named(y)};
  attrs.options().modular_link = true;
  ASSERT_TRUE(attrs.Run(link_host_attrs)) << attrs.err();
  auto linked = attrs.out().getHostAttrs();
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(bytes(linked[0].getName()), x);
  EXPECT_EQ(bytes(linked[1].getName()), y);

  TopoMerge prefixed{named(x), named(y)};
  prefixed.options().name_prefixes = {{0, "p0_"}, {1, "p1_"}};
  ASSERT_TRUE(prefixed.Run(link_host_attrs)) << prefixed.err();
  // Both mergers write to the same output message, each to its own list, so the attributes are
  // still there to check afterwards.
  ASSERT_TRUE(prefixed.Run(link_symbol_dimension_names)) << prefixed.err();
  EXPECT_EQ(bytes(prefixed.out().getHostAttrs()[1].getName()), "p1_" + y);
  EXPECT_EQ(bytes(prefixed.out().getSymbolDimensionNames()[1]), "p1_" + y);
}

}  // namespace
}  // namespace dbn_merge
