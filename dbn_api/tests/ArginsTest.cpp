// Argins, symbol groups and FIFO base-pointer symbols.
#include "dbn_api/tests/TestSupport.h"
#include "kivo/dbn_api/Logging"

namespace kivo::dbn_api::test {
namespace {

// The source file that the failed assertions in MalformedGroupsEndTheProcess must name.
constexpr char kArginsFile[] = "dbn_api/src/lib/Argins.cpp";

// Each test fills p_ with symbols, groups or argins, opens it and checks what the queries return.
// Symbols are referred to by their position in p_.symbols, so the order of the AddSymbol calls
// matters.
class ArginsTest : public DbnTest {
 public:
  // The tests rely on vsnode 0 having a segment 1, and on vsnode 5 and segment 3 of vsnode 1 not
  // existing. MalformedGroupsEndTheProcess also calls this between cases to undo changes.
  void SetUp() override { p_.vsnodes = {Node(0, 2), Node(1, 1)}; }

  // Returns the new symbol's index, which is the id that groups use and that results report.
  uint32_t AddSymbol(std::string name, uint64_t offset, uint64_t size, uint32_t vsnode = 0, uint32_t segment = 0) {
    fx::Symbol s;
    s.name = std::move(name);
    s.vsnode_id = vsnode;
    s.segment_id = segment;
    s.segment_offset = offset;
    s.size = size;
    // One dimension counted in units of 4 bytes, so 32 bytes gives shape {8}. A size that is not a
    // multiple of 4 is rounded down here, while the symbol keeps its exact size.
    s.device_format = Format({size / 4});
    p_.symbols.push_back(s);
    return static_cast<uint32_t>(p_.symbols.size() - 1);
  }

  fx::Program p_;
};

// Argins are known by their position in the file. The value in each section's map is true for
// rngSeedFixed and false for rngSeed and rngState.
TEST_F(ArginsTest, NamesInOrderAndRandomNumberArginsPerSection) {
  auto dbn = OpenText(R"((topoInfo = [(
      sections = [(), (), ()],
      argins = [
          (name = "plain", destinations = [(sectionIndex = 0)]),
          (name = "seed_fixed", annotation = rngSeedFixed,
           destinations = [(sectionIndex = 0), (sectionIndex = 2), (sectionIndex = 2)]),
          (name = "seed", annotation = rngSeed, destinations = [(sectionIndex = 2)]),
          (name = "other", annotation = annotation11, destinations = [(sectionIndex = 1)]),
          (name = "state", annotation = rngState, destinations = [(sectionIndex = 0)])])]))");
  EXPECT_EQ(dbn->get_dbn_argins(), (std::vector<std::string>{"plain", "seed_fixed", "seed", "other", "state"}));
  auto rng = dbn->get_section_rng_argins();
  ASSERT_EQ(rng.size(), 3u);
  EXPECT_EQ(rng[0], (std::unordered_map<uint32_t, bool>{{1, true}, {4, false}}));
  // The only argin of section 1 carries annotation11, which does not count as random.
  EXPECT_TRUE(rng[1].empty());
  // Argin 1 names section 2 twice but appears once, since the map is keyed by argin.
  EXPECT_EQ(rng[2], (std::unordered_map<uint32_t, bool>{{1, true}, {2, false}}));
}

TEST_F(ArginsTest, NoArginsStillGivesOneMapPerSection) {
  p_.sections.resize(2);
  auto dbn = Open(p_);
  EXPECT_TRUE(dbn->get_dbn_argins().empty());
  EXPECT_EQ(dbn->get_section_rng_argins().size(), 2u);
}

// The file opens despite the bad index; the process ends only when the query looks up section 5 in
// a list of 2.
TEST_F(ArginsTest, RandomArginInASectionThatDoesNotExistEndsTheProcess) {
  auto dbn = OpenText(R"((topoInfo = [(
      sections = [(), ()],
      argins = [(name = "seed", annotation = rngSeed, destinations = [(sectionIndex = 5)])])]))");
  ExpectEnds([&] { dbn->get_section_rng_argins(); },
             ErrorLine("Malformed DBN: section of a random-number argin destination 5 is out of range (the list has "
                       "2 entries)"));
}

TEST_F(ArginsTest, GroupsListTheirSubSymbolsByOffset) {
  // The sub-symbols are declared at relative offsets 64, 0 and 32 to show that the result is
  // sorted by offset and does not keep file order.
  uint32_t const group = AddSymbol("group", 0x1000, 96, 0, 1);
  uint32_t const a = AddSymbol("a", 0x1000 + 64, 32, 0, 1);
  uint32_t const b = AddSymbol("b", 0x1000, 32, 0, 1);
  uint32_t const c = AddSymbol("c", 0x1000 + 32, 32, 0, 1);
  p_.groups = {{group, {a, b, c}}, {group, {}}};
  // The group takes its memory pool from the segment its own symbol lies in, here segment 1 of
  // vsnode 0.
  p_.vsnodes[0].segments[1].mem_location = fx::DbnMemoryLocation::HBM;
  p_.vsnodes[0].segments[1].pool_id = 2;
  auto groups = Open(p_)->get_symbol_groups();
  ASSERT_EQ(groups.size(), 2u);
  GroupProperty const& g = groups[0];
  EXPECT_EQ(g.group_symbol_id, group);
  EXPECT_EQ(g.size, 96u);
  EXPECT_EQ(g.memory_pool, (MemoryPool{0, MemoryLocation::kHBM, 2}));
  ASSERT_EQ(g.sub_symbols.size(), 3u);
  EXPECT_EQ(g.sub_symbols[0].symbol_id, b);
  // Offsets are relative to the group: c starts at 0x1020 and the group at 0x1000, which leaves
  // 32.
  EXPECT_EQ(g.sub_symbols[1].offset, 32u);
  EXPECT_EQ(g.sub_symbols[2].symbol_id, a);
  EXPECT_EQ(g.sub_symbols[2].tensor_property.shape, (std::vector<uint64_t>{8}));
  EXPECT_EQ(g.sub_symbol_index(a), 2u);
  // An id that is not among the sub-symbols gives their count, here 3. The group's own symbol is
  // not one of them.
  EXPECT_EQ(g.sub_symbol_index(group), 3u);
  EXPECT_TRUE(groups[1].sub_symbols.empty());
}

// The end bound is inclusive: 0x120 + 32 and 0x100 + 64 are both 0x140.
TEST_F(ArginsTest, SubSymbolMayEndExactlyAtTheGroupsEnd) {
  uint32_t const group = AddSymbol("group", 0x100, 64);
  uint32_t const last = AddSymbol("last", 0x100 + 32, 32);
  p_.groups = {{group, {last}}};
  EXPECT_EQ(Open(p_)->get_symbol_groups()[0].sub_symbols[0].offset, 32u);
}

TEST_F(ArginsTest, MalformedGroupsEndTheProcess) {
  struct Case {
    std::string what;
    std::function<void(ArginsTest&)> build;
    std::string condition;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"group on a missing vsnode",
       [](ArginsTest& t) { t.p_.groups = {{t.AddSymbol("g", 0, 64, 5, 0), {}}}; },
       "group_symbol.getVsnodeId() < vsnode_info.size()", "Group symbol g has invalid vsnode ID 5!"},
      {"group on a missing segment",
       [](ArginsTest& t) { t.p_.groups = {{t.AddSymbol("g", 0, 64, 1, 3), {}}}; },
       "group_symbol.getSegmentId() < node_segments.size()", "Symbol g has invalid segment ID 3 for vsnode 1!"},
      {"sub-symbol in another segment",
       [](ArginsTest& t) {
         uint32_t g = t.AddSymbol("g", 0, 64);
         // Segment 1 of vsnode 0 exists and the offsets fit, so only the comparison of segments
         // can fail.
         t.p_.groups = {{g, {t.AddSymbol("s", 0, 32, 0, 1)}}};
       },
       "dbn_sub_symbol.getVsnodeId() == group_symbol.getVsnodeId() && dbn_sub_symbol.getSegmentId() == "
       "group_symbol.getSegmentId()",
       "Subsymbol is in a different segment than its grouping symbol!"},
      {"sub-symbol one byte past the end",
       [](ArginsTest& t) {
         uint32_t g = t.AddSymbol("g", 0x100, 64);
         // Ends at 0x120 + 33 = 0x141, one past the group's end at 0x140.
         t.p_.groups = {{g, {t.AddSymbol("s", 0x100 + 32, 33)}}};
       },
       "dbn_sub_symbol.getSegmentOffset() >= group_symbol.getSegmentOffset() && dbn_sub_symbol.getSegmentOffset() + "
       "dbn_sub_symbol.getSize() <= group_symbol.getSegmentOffset() + group_symbol.getSize()",
       "Subsymbol's memory footprint is not a subset of its grouping symbol's memory footprint!"},
      // Its end, past the top of the address space, wraps to a small number
      // that lies inside the group.
      {"sub-symbol whose end wraps around",
       [](ArginsTest& t) {
         uint32_t g = t.AddSymbol("g", 0x100, 64);
         // The size is 2^64 - 16, so the 64-bit sum 0x120 + size comes to 0x110. That is below the
         // group's end at 0x140, so comparing the wrapped sum alone would let it through.
         t.p_.groups = {{g, {t.AddSymbol("s", 0x100 + 32, ~uint64_t{0} - 15)}}};
       },
       "dbn_sub_symbol.getSegmentOffset() >= group_symbol.getSegmentOffset() && dbn_sub_symbol.getSegmentOffset() + "
       "dbn_sub_symbol.getSize() <= group_symbol.getSegmentOffset() + group_symbol.getSize()",
       "Subsymbol's memory footprint is not a subset of its grouping symbol's memory footprint!"},
      {"sub-symbol before the start",
       [](ArginsTest& t) {
         uint32_t g = t.AddSymbol("g", 0x100, 64);
         // Ends at 0xF8, well before the group's end, so only the comparison of the starts can
         // catch it.
         t.p_.groups = {{g, {t.AddSymbol("s", 0xF0, 8)}}};
       },
       "dbn_sub_symbol.getSegmentOffset() >= group_symbol.getSegmentOffset() && dbn_sub_symbol.getSegmentOffset() + "
       "dbn_sub_symbol.getSize() <= group_symbol.getSegmentOffset() + group_symbol.getSize()",
       "Subsymbol's memory footprint is not a subset of its grouping symbol's memory footprint!"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture. Symbols are cleared so that ids start at 0 again, and each case
    // replaces the groups itself.
    SetUp();
    p_.symbols.clear();
    c.build(*this);
    // Opened outside the expectation, because the file itself must be accepted and only the query
    // may fail.
    auto dbn = Open(p_);
    ExpectAssert([&] { dbn->get_symbol_groups(); }, kArginsFile, c.condition, c.message);
  }
}

TEST(GroupPropertyTest, CompatibleWhenPackedAlikeWhateverTheSymbols) {
  auto sub = [](uint32_t id, uint64_t offset, tensor_morder_t layout = TENSOR_MORDER_RM) {
    return GroupProperty::SubSymbol{id, offset, 32, TensorProperty{{8}, TENSOR_DTYPE_FP32, layout}};
  };
  MemoryPool const pool{0, MemoryLocation::kDDR, 255};
  // The symbol ids of a and b all differ, while pool, size, offsets and tensor properties agree.
  // Each later mismatch changes one thing: a layout, the number of sub-symbols, or the pool's
  // vsnode.
  GroupProperty const a{1, pool, 64, {sub(2, 0), sub(3, 32)}};
  GroupProperty const b{7, pool, 64, {sub(8, 0), sub(9, 32)}};
  EXPECT_TRUE(a.is_compatible_with(a));
  EXPECT_TRUE(a.is_compatible_with(b));
  EXPECT_FALSE(a.is_compatible_with(GroupProperty{1, pool, 64, {sub(2, 0), sub(3, 32, TENSOR_MORDER_CM)}}));
  EXPECT_FALSE(a.is_compatible_with(GroupProperty{1, pool, 64, {sub(2, 0)}}));
  EXPECT_FALSE(a.is_compatible_with(GroupProperty{1, MemoryPool{1, MemoryLocation::kDDR, 255}, 64, a.sub_symbols}));
  EXPECT_TRUE((GroupProperty{1, pool, 8, {}}).is_compatible_with(GroupProperty{2, pool, 8, {}}));
}

TEST_F(ArginsTest, FifoBasePointersOnePerVsnode) {
  // The plain symbol sits between the two FIFO symbols, so fifo_b has symbol id 2. A result that
  // counted only the FIFO symbols would report 1.
  for (auto [name, vsnode] : {std::pair{"fifo_a", 1u}, std::pair{"plain", 0u}, std::pair{"fifo_b", 0u}}) {
    AddSymbol(name, 0, 64, vsnode);
    if (std::string(name) != "plain") p_.symbols.back().annotation = fx::kFifoBasePointer;
  }
  auto dbn = Open(p_);
  auto result = dbn->get_fifo_base_ptr_symbols();
  ASSERT_TRUE(result.is_ok());
  auto const& map = *result;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(1), std::make_pair(0u, std::string("fifo_a")));
  EXPECT_EQ(map.at(0), std::make_pair(2u, std::string("fifo_b")));

  std::string const prefix = "[kivo_runtime][host:" + kivo::host + "]" + kivo::rank + "[debug]: ";
  // Run in a child so that stderr can be captured and the raised verbose level does not leak into
  // other tests.
  auto r = qv::testing::RunInChild([&] {
    kivo::logging::verbose_level = 2;
    (void)dbn->get_fifo_base_ptr_symbols();
  });
  // The messages follow symbol order, so vsnode 1 is reported before vsnode 0.
  EXPECT_EQ(r.err, prefix + "Found FIFO base pointer symbol for vsnode 1: fifo_a\n" + prefix +
                       "Found FIFO base pointer symbol for vsnode 0: fifo_b\n");
}

// The two symbols occupy separate ranges, so sharing a vsnode is their only conflict. It comes
// back as an error result and does not end the process.
TEST_F(ArginsTest, TwoFifoBasePointersOnOneVsnodeFail) {
  AddSymbol("fifo_a", 0, 64, 1);
  AddSymbol("fifo_b", 64, 64, 1);
  p_.symbols[0].annotation = p_.symbols[1].annotation = fx::kFifoBasePointer;
  auto result = Open(p_)->get_fifo_base_ptr_symbols();
  ASSERT_FALSE(result.is_ok());
  std::string const* message = result.error()->payload_if<std::string>();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(*message, "Multiple FIFO base pointer symbols found for vsnode 1: 'fifo_a' and 'fifo_b'");
}

}  // namespace
}  // namespace kivo::dbn_api::test
