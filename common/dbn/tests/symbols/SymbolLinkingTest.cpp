// Symbol linking, sharded symbols and replica tables over fixture programs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/dbn/tests/MergeTestSupport.h"
#include "dbn/MergeSymbols"

namespace dbn_merge {
namespace {

namespace fx = qv::testing::dbn;
using testing::TopoMerge;

// Small fixture programs go through the link_symbols pass alone, and the merged symbol list, the
// remap tables in the shared state or the refusal text is compared with exact values. Sym and
// WithSymbols build the inputs, and Replicas and Table add replica tables on top of them. Options
// and any preset remap tables have to be in place before Run, because the pass reads them there;
// out(), state() and err() are looked at afterwards. A symbol's position in its vector is its id
// within that input, so reordering a fixture changes the expected numbers.
fx::Symbol Sym(const std::string& name, uint32_t vsnode = 0, uint16_t type = 0, uint16_t source = 0) {
  fx::Symbol s;
  s.name = name;
  s.size = 64;
  s.vsnode_id = vsnode;
  s.symbol_type = static_cast<fx::DbnSymbolType>(type);
  s.source_annotation = static_cast<fx::DbnSourceAnnotation>(source);
  s.host_offset = {0};
  return s;
}

// Two vsnodes with one DDR segment each; sections for section uses.
fx::Program WithSymbols(std::vector<fx::Symbol> symbols) {
  fx::Program p;
  p.vsnodes.resize(2);
  for (auto& v : p.vsnodes) {
    v.segments.resize(1);
    v.segments[0].mem_location = fx::DbnMemoryLocation::DDR;
    v.segments[0].mem_type = fx::DbnMemoryType::INPUT;
  }
  // Sections 0 to 3 exist in each input built here, even one with no symbols, so without a preset
  // remap an input's section numbers move by 4 for each input before it.
  p.sections.resize(4);
  p.symbols = std::move(symbols);
  return p;
}

// Keeps the order of the output list, so one comparison checks the count and the commit order
// along with the names.
std::vector<std::string> Names(TopoMerge& m) {
  std::vector<std::string> names;
  for (auto s : m.out().getSymbols()) names.push_back(s.getName().cStr());
  return names;
}

TEST(LinkSymbols, OneInputWithoutLinking) {
  // Both "a" entries are generated replicas of one input and share fresh name 0, "c" gets 1, and
  // "b", which is not generated, keeps its name and uses up no number.
  TopoMerge plain{WithSymbols({Sym("a", 0, 1, 1), Sym("b"), Sym("a", 0, 1, 1), Sym("c", 0, 1, 1)})};
  ASSERT_TRUE(plain.Run(link_symbols)) << plain.err();
  EXPECT_EQ(Names(plain), (std::vector<std::string>{"_compiler_generated_symbol_0", "b", "_compiler_generated_symbol_0",
                                                    "_compiler_generated_symbol_1"}));
  // Sharing a name does not fold replicas together: the four inputs stay four outputs and the
  // remap is the identity.
  EXPECT_EQ(plain.state().symbol_remap[0], (IndexMap{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  ASSERT_EQ(plain.state().linked_symbols.size(), 4u);
  // A source packs the symbol's index into the high 32 bits and the input's index into the low 32,
  // so symbol 2 of input 0 is 2 << 32.
  EXPECT_EQ(plain.state().linked_symbols[2].sources, (std::vector<uint64_t>{uint64_t{2} << 32}));

  // With a prefix the generated "a" becomes "p_a" and gets no fresh name, since the prefix already
  // keeps it apart from other inputs.
  TopoMerge prefixed{WithSymbols({Sym("a", 0, 0, 1), Sym("b")})};
  prefixed.options().name_prefixes = {{0, "p_"}};
  ASSERT_TRUE(prefixed.Run(link_symbols)) << prefixed.err();
  EXPECT_EQ(Names(prefixed), (std::vector<std::string>{"p_a", "p_b"}));
}

// Generated symbols of inputs without a prefix take fresh names numbered in
// commit order across inputs; a name repeated within one input keeps its
// first fresh name (replicas, which may share a name within their input), the
// same name in another input gets a new one. Enough names that the fresh-name
// table of each input holds thousands.
TEST(LinkSymbols, FreshNamesAreNumberedPerInputInCommitOrder) {
  constexpr uint32_t kNames = 3000;
  auto generated = [](uint32_t salt) {
    std::vector<fx::Symbol> symbols;
    for (uint32_t k = 0; k < kNames; ++k) {
      // 7 and 1500 share no factor, so the 3000 steps hit each of the 1500 names twice, 1500 steps
      // apart: with salt 0, k = 0 and k = 1500 both give g0. The second hit has to find the first
      // one's fresh name.
      symbols.push_back(Sym("g" + std::to_string((k * 7 + salt) % (kNames / 2)), 0, 1, 1));
      // The salt in the name keeps user symbols of different inputs from clashing, which would be
      // refused. Mixed in between, they also show that symbols which are not generated do not
      // advance the numbering.
      if (k % 5 == 0) symbols.push_back(Sym("user_" + std::to_string(salt) + "_" + std::to_string(k)));
    }
    return symbols;
  };
  TopoMerge m{WithSymbols(generated(0)), WithSymbols(generated(1)), WithSymbols(generated(2))};
  m.options().name_prefixes = {{1, "p_"}};
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();

  // The numbering as a plain map per input gives it.
  std::vector<std::string> expected;
  std::map<std::pair<uint32_t, std::string>, uint32_t> fresh;
  for (uint32_t input = 0; input < 3; ++input) {
    for (const fx::Symbol& s : generated(input)) {
      if (input == 1) {
        expected.push_back("p_" + s.name);
      } else if (s.source_annotation == fx::DbnSourceAnnotation::COMPILER_GENERATED) {
        // The size is taken before the insertion, so a new name gets the count of names numbered
        // so far, while a repeated name finds its entry and leaves the count alone. Input 0 uses
        // up 0 to 1499, the prefixed input 1 none, and g2, the first symbol of input 2, gets 1500.
        auto [it, added] = fresh.try_emplace({input, s.name}, static_cast<uint32_t>(fresh.size()));
        expected.push_back("_compiler_generated_symbol_" + std::to_string(it->second));
      } else {
        expected.push_back(s.name);
      }
    }
  }
  EXPECT_EQ(Names(m), expected);
}

TEST(LinkSymbols, LinkedSymbolsBecomeOne) {
  TopoMerge m{WithSymbols({Sym("x"), Sym("w")}), WithSymbols({Sym("w"), Sym("y")})};
  m.options().modular_link = true;
  m.options().name_prefixes = {{0, "p0_"}, {1, "p1_"}};  // not applied with modular_link
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  EXPECT_EQ(Names(m), (std::vector<std::string>{"x", "w", "y"}));
  // The merged "w" lists one source per input: index 1 of input 0 is 1 << 32, and index 0 of input
  // 1 is plain 1.
  EXPECT_EQ(m.state().linked_symbols[1].sources, (std::vector<uint64_t>{uint64_t{1} << 32, 1}));
  // Input 1's "w" lands on the existing entry 1, so "y" takes the next free position, 2.
  EXPECT_EQ(m.state().symbol_remap[1], (IndexMap{{0, 1}, {1, 2}}));
}

TEST(LinkSymbols, SectionUsesAndInitFunctionsMoveToTheMergedNumbering) {
  auto a = Sym("w");
  a.section_uses.resize(1);
  a.section_uses[0].section = 1;
  auto b = Sym("w");
  b.section_uses.resize(2);
  b.section_uses[0].section = 2;
  b.section_uses[1].section = 3;
  auto init = Sym("i");
  init.init_func_id = 5;
  // The empty middle input adds no symbols but still shifts the third input's numbers, so an
  // offset counted from the inputs that hold "w" would give a wrong section. "i" stands in one
  // input only, so its init function is moved and not refused as it would be on a symbol linked
  // across inputs.
  TopoMerge m{WithSymbols({a}), WithSymbols({}), WithSymbols({b, init})};
  m.options().modular_link = true;
  m.options().linked_symbol_names = {"w"};
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  auto uses = m.out().getSymbols()[0].getSectionUses();
  ASSERT_EQ(uses.size(), 3u);
  EXPECT_EQ(uses[0].getSection(), 1u);
  // The linked symbol's uses are those of its sources in input order: section 1 of the first
  // input, then sections 2 and 3 of the third, moved by 8.
  EXPECT_EQ(uses[1].getSection(), 2u + 8);
  EXPECT_EQ(m.out().getSymbols()[1].getInitFuncId(), 5u + 200);

  TopoMerge dropped{WithSymbols({a}), WithSymbols({b})};
  dropped.options().modular_link = true;
  // A preset remap takes the place of the plain shift. Section 2 of the second input is dropped,
  // so the use of it disappears from the merged list, and section 3 becomes 6, which leaves the
  // uses 1 and 6.
  dropped.state().section_remap = {{0, 1, 2, 3}, {4, 5, kSectionRemapDropped, 6}};
  ASSERT_TRUE(dropped.Run(link_symbols)) << dropped.err();
  uses = dropped.out().getSymbols()[0].getSectionUses();
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[1].getSection(), 6u);
}

TEST(LinkSymbols, ShardsOfOneNameFollowKeyOrder) {
  // Replica symbols of one name may repeat within an input; each placement is
  // a key, and keys order by vsnode, then pool, then host offsets.
  auto at = [](uint32_t vsnode, uint32_t segment, std::vector<uint64_t> offsets, uint64_t size) {
    // Type 1 marks a replica, which is what lets one name repeat within an input. The size serves
    // as a tag that tells the shards apart in the output.
    auto s = Sym("w", vsnode, 1);
    s.segment_id = segment;
    s.host_offset = std::move(offsets);
    s.size = size;
    return s;
  };
  auto p = WithSymbols({at(1, 0, {0}, 1), at(0, 1, {0}, 2), at(0, 0, {0, 1}, 3), at(0, 0, {0}, 4), at(0, 0, {0}, 5)});
  p.vsnodes[0].segments.resize(2);
  // A segment's id must equal its index within the vsnode, or the pass refuses the input before it
  // gets to ordering.
  p.vsnodes[0].segments[1].id = 1;
  p.vsnodes[0].segments[1].mem_location = fx::DbnMemoryLocation::DDR;
  p.vsnodes[0].segments[1].mem_type = fx::DbnMemoryType::INPUT;
  // Location and type match segment 0, so the pool id alone separates the two keys.
  p.vsnodes[0].segments[1].pool_id = 1;
  TopoMerge m{p};
  m.options().modular_link = true;
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  std::vector<uint64_t> sizes;
  for (auto s : m.out().getSymbols()) sizes.push_back(s.getSize());
  // vsnode 0 pool 0 [0] (two groups, in input order), [0,1]; pool 1; vsnode 1.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{4, 5, 3, 2, 1}));
}

TEST(LinkSymbols, DynamicHostOffsetsMeetInTheMergedNumbering) {
  auto a = Sym("w");
  a.dynamic_host_offset = {5};
  auto b = Sym("w");
  b.dynamic_host_offset = {7};
  TopoMerge m{WithSymbols({a}), WithSymbols({b})};
  m.options().modular_link = true;
  // Dimension names 5 and 7 both map to 0 in the merged program. The shard key includes the
  // dynamic host offset, so compared by their local numbers the two placements would look
  // different and could not link.
  m.state().dimension_name_remap = {{{5, 0}}, {{7, 0}}};
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  ASSERT_EQ(m.out().getSymbols().size(), 1u);
  EXPECT_EQ(m.out().getSymbols()[0].getDynamicHostOffset()[0], 0u);
}

TEST(LinkSymbols, Refusals) {
  // A case holds one or two programs; with any other count the loop below builds no merge and
  // would go through a null pointer. An empty setup leaves the default options.
  struct Case {
    const char* name;
    std::vector<fx::Program> programs;
    std::function<void(GlobalState&)> setup;
    std::string message;
  };
  auto with_device_dims = [](std::vector<uint64_t> dims) {
    auto s = Sym("w");
    s.device_format = fx::SymbolFormat{};
    s.device_format->dims = std::move(dims);
    return s;
  };
  auto formatted = Sym("w");
  formatted.host_format = fx::SymbolFormat{};
  auto padded = formatted;
  padded.host_format->padding = 2;
  auto bigger = Sym("w");
  bigger.size = 128;
  auto with_init = Sym("w");
  with_init.init_func_id = 1;
  // Symbol 0 is the group and symbol 1 its sub symbol. One input is enough for these refusals, as
  // no counterpart in another input is needed.
  auto grouped = WithSymbols({Sym("g"), Sym("s")});
  grouped.groups = {fx::Group{0, {1}}};
  auto subbed = grouped;
  subbed.symbols[0].name = "other";
  auto bad_segment = WithSymbols({Sym("w")});
  // The wrong id sits in vsnode 1, which no symbol uses, so the check has to cover the input's
  // vsnodes and not just the placements in use.
  bad_segment.vsnodes[1].segments[0].id = 3;
  auto modular = [](GlobalState& g) { g.options.modular_link = true; };
  auto listed = [](GlobalState& g) {
    g.options.link_dbns = true;
    g.options.linked_symbol_names = {"w"};
  };
  // This text spells out the defaults of Sym and WithSymbols: vsnode 0, a DDR input segment, host
  // offset 0 and no dynamic offset. Changing those helpers changes the expected messages.
  const std::string shard_key = "<vsnode_id=0,pool=<loc=DDR,type=Input,pool=0>,host_offset=<0>,dyn_host_offset=<>>";
  const std::vector<Case> cases = {
      {"unlisted names clash",
       {WithSymbols({Sym("w")}), WithSymbols({Sym("w")})},
       [](GlobalState& g) { g.options.link_dbns = true; },
       "At DbnMain::topoInfo[0].DbnTopoInfo::symbols[1], found a symbol of name \"w\" from DBN 2, but we already "
       "have a symbol with this name!"},
      {"compiler-generated symbols are not linked",
       {WithSymbols({Sym("w", 0, 0, 1)}), WithSymbols({Sym("w", 0, 0, 1)})},
       modular,
       "At DbnMain::topoInfo[0].DbnTopoInfo::symbols[1], found a symbol of name \"w\" from DBN 2, but we already "
       "have a symbol with this name!"},
      {"replica names clash",
       {WithSymbols({Sym("r", 0, 1)}), WithSymbols({Sym("r", 0, 1)})},
       nullptr,
       "At DbnMain::topoInfo[0].DbnTopoInfo::symbols[1], found a replica symbol/sub symbol of name \"r\" from DBN 2, "
       "but we already have a replica symbol/sub symbol with this name!"},
      {"group symbol", {grouped}, modular, "Attempted to link symbol \"g\". Don't support linking group symbols."},
      {"sub symbol",
       {subbed},
       [](GlobalState& g) {
         g.options.link_dbns = true;
         // Listing "s" alone keeps the group symbol out of linking, so the sub symbol check is the
         // one that answers.
         g.options.linked_symbol_names = {"s"};
       },
       "Attempted to link symbol \"s\". Don't support linking sub symbols."},
      {"placements differ",
       {WithSymbols({Sym("w", 0), Sym("w", 1)}), WithSymbols({Sym("w", 0)})},
       modular,
       "Linked shards for symbol \"w\" at ShardKeys " + shard_key + " and " +
           "<vsnode_id=1,pool=<loc=DDR,type=Input,pool=0>,host_offset=<0>,dyn_host_offset=<>>" +
           " have mismatching dbns."},
      {"groups of one key differ",
       {WithSymbols({Sym("w"), Sym("w")}), WithSymbols({Sym("w")})},
       modular,
       "Linked shards for symbol \"w\" at ShardKey " + shard_key + " have mismatching dbns."},
      {"linked init function",
       {WithSymbols({with_init}), WithSymbols({with_init})},
       modular,
       "Linked symbol \"w\" has init function id. Don't currently support init function ids in linked symbols"},
      {"segment ids",
       {WithSymbols({Sym("a")}), bad_segment},
       nullptr,
       "Expected local segment id to match segment index in DBN 2 DbnVsnodeInfo vsnode_id 1"},
      {"size",
       {WithSymbols({Sym("w")}), WithSymbols({bigger})},
       modular,
       "Can't link symbol \"w\" DBN 1 to DBN 2: Mismatching size"},
      {"dims",
       {WithSymbols({with_device_dims({4, 8})}), WithSymbols({with_device_dims({4, 16})})},
       modular,
       "Can't link symbol \"w\" DBN 1 to DBN 2: Mismatching deviceFormat::dims at index 1"},
      {"dims size",
       {WithSymbols({with_device_dims({4, 8})}), WithSymbols({with_device_dims({4, 8, 1})})},
       modular,
       "Can't link symbol \"w\" DBN 1 to DBN 2: Mismatching deviceFormat::dims size"},
      {"padding",
       {WithSymbols({formatted}), WithSymbols({padded})},
       listed,
       "Can't link symbol \"w\" DBN 1 to DBN 2: Mismatching hostFormat padding"},
      {"symbol type",
       {WithSymbols({Sym("w", 0, 0)}), WithSymbols({Sym("w", 0, 2)})},
       modular,
       "Can't link symbol \"w\" DBN 1 to DBN 2: Mismatching symbolType"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TopoMerge> m;
    // The list type is spelled out because make_unique cannot deduce a bare braced list.
    if (c.programs.size() == 1) m = std::make_unique<TopoMerge>(std::initializer_list<fx::Program>{c.programs[0]});
    if (c.programs.size() == 2) {
      m = std::make_unique<TopoMerge>(std::initializer_list<fx::Program>{c.programs[0], c.programs[1]});
    }
    // Cases with a null setup hold an empty std::function, and calling one throws.
    if (c.setup) c.setup(m->state());
    EXPECT_FALSE(m->Run(link_symbols)) << c.name;
    EXPECT_EQ(m->err(), c.message) << c.name;
  }
}

TEST(LinkSymbols, NothingToDoWithoutSymbols) {
  fx::Program p;
  // Disowning leaves a null list pointer instead of an empty list, so the test can ask that the
  // merged program has no symbol list at all.
  p.raw_edit = [](dbn2_0_0::DbnMain::Builder root) { root.getTopoInfo()[0].disownSymbols(); };
  TopoMerge m{p, p};
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  EXPECT_FALSE(m.out().hasSymbols());
  EXPECT_FALSE(m.out().hasReplicaTables());
}

TEST(LinkSymbols, StrippingKeepsAPlaceholderAndInitSymbols) {
  auto init = Sym("i");
  init.init_func_id = 3;
  TopoMerge m{WithSymbols({Sym("a"), init})};
  m.options().strip = true;
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  EXPECT_EQ(Names(m), (std::vector<std::string>{"dummy_symbol", "i"}));
  auto placeholder = m.out().getSymbols()[0];
  EXPECT_EQ(placeholder.getSize(), 2u);
  EXPECT_EQ(static_cast<uint16_t>(placeholder.getDeviceFormat().getDtype()), 12u);
  EXPECT_EQ(static_cast<uint16_t>(placeholder.getHostFormat().getMemoryLayout()), 2u);
  EXPECT_EQ(m.out().getSymbols()[1].getInitFuncId(), 3u);
  // The stripped "a" has no entry, so a lookup of symbol 0 misses instead of landing on the
  // placeholder. "i" stays at 1 because the placeholder fills position 0.
  EXPECT_EQ(m.state().symbol_remap[0], (IndexMap{{1, 1}}));
  // The placeholder comes from no input, which the all-ones source marks.
  EXPECT_EQ(m.state().linked_symbols[0].sources, (std::vector<uint64_t>{~uint64_t{0}}));
}

TEST(LinkSymbols, GroupingTablesAreConcatenatedAndRenumbered) {
  auto a = WithSymbols({Sym("g"), Sym("s")});
  a.groups = {fx::Group{0, {1}}};
  auto b = WithSymbols({Sym("h"), Sym("t"), Sym("u")});
  b.groups = {fx::Group{2, {0, 1}}};
  TopoMerge m{a, b};
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  auto tables = m.out().getSymbolGroupingTables();
  ASSERT_EQ(tables.size(), 2u);
  // The first input has two symbols, so ids of the second move by 2: group symbol 2 becomes 4, and
  // sub symbols 0 and 1 become 2 and 3.
  EXPECT_EQ(tables[1].getGroupSymbolId(), 4u);
  EXPECT_EQ(tables[1].getSubSymbolIds()[1], 3u);
}

// Replica symbols P (primary), A and B, linked across the inputs.
fx::Program Replicas(std::vector<std::string> names, std::vector<fx::ReplicaTable> tables) {
  std::vector<fx::Symbol> symbols;
  // A name's position is the symbol id that the tables refer to.
  for (const auto& n : names) symbols.push_back(Sym(n, 0, 1));
  auto p = WithSymbols(symbols);
  p.replica_tables = std::move(tables);
  return p;
}

fx::ReplicaTable Table(uint32_t primary, std::vector<uint32_t> secondaries) {
  fx::ReplicaTable t;
  t.primary = primary;
  t.secondaries = std::move(secondaries);
  return t;
}

TEST(ReplicaTables, LinkedTablesStandOnce) {
  // The second input lists the same symbols in another order, with P at 2, A at 1 and B at 0. The
  // tables agree only once their ids are mapped to merged ones, so the match must not depend on
  // local ids or on the order of secondaries.
  TopoMerge m{Replicas({"P", "A", "B"}, {Table(0, {1, 2})}),
              Replicas({"B", "A", "P", "Q", "R"}, {Table(2, {1, 0}), Table(3, {4})})};
  m.options().modular_link = true;
  ASSERT_TRUE(m.Run(link_symbols)) << m.err();
  auto tables = m.out().getReplicaTables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].getPrimarySymbolId(), 0u);
  EXPECT_EQ(tables[0].getSecondarySymbolIds().size(), 2u);
  // P, A and B take 0 to 2, so Q and R, found only in the second input, become 3 and 4 and their
  // table is appended.
  EXPECT_EQ(tables[1].getPrimarySymbolId(), 3u);  // Q
  EXPECT_EQ(tables[1].getSecondarySymbolIds()[0], 4u);
}

TEST(ReplicaTables, Refusals) {
  struct Case {
    fx::Program first;
    fx::Program second;
    std::string message;
  };
  // The first program stays the same and the second breaks one rule at a time: roles swapped, A
  // outside its table, A moved to another table, A absent, and an extra secondary C.
  const std::vector<Case> cases = {
      {Replicas({"P", "A"}, {Table(0, {1})}), Replicas({"P", "A"}, {Table(1, {0})}),
       "DBN 1 replica symbol 0 linked to DBN 2 replica symbol 0 are not both primary or both secondary replica "
       "symbols"},
      {Replicas({"P", "A"}, {Table(0, {1})}), Replicas({"P", "A"}, {Table(0, {})}),
       "DBN 1 replica symbol 1 linked to DBN 2 non-replica symbol 1"},
      {Replicas({"P", "A"}, {Table(0, {1})}), Replicas({"P", "X", "Y", "A"}, {Table(0, {1}), Table(2, {3})}),
       "DBN 1 replica table 0 linked symbols have counterparts in different replica tables in DBN 2 (tables 0 and 1)"},
      {Replicas({"P", "A"}, {Table(0, {1})}), Replicas({"P"}, {Table(0, {})}),
       "Symbols in DBN 1 replicaTable 0 have mismatching linked dbns."},
      {Replicas({"P", "A"}, {Table(0, {1})}), Replicas({"P", "A", "C"}, {Table(0, {1, 2})}),
       "DBN 1 replica table 0 linked to DBN 2 replica table 0 do not have the same set of global symbols"},
  };
  for (const auto& c : cases) {
    TopoMerge m{c.first, c.second};
    m.options().modular_link = true;
    EXPECT_FALSE(m.Run(link_symbols)) << c.message;
    EXPECT_EQ(m.err(), c.message);
    // A refusal must not leave a partly built list of tables in the output.
    EXPECT_FALSE(m.out().hasReplicaTables());
  }
}

}  // namespace
}  // namespace dbn_merge
