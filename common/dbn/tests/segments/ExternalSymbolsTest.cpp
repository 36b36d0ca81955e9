// External symbols in front of the overlaid data, and symbol-init data
// moved from HBM into DDR.
#include "common/dbn/tests/segments/SegmentTestSupport.h"
#include "dbn/dbn_utils"
#include "testing/support/ChildProcess.h"

namespace dbn_merge {
namespace {

using namespace testing;

std::vector<uint64_t> Offsets(MergeRun& run) {
  std::vector<uint64_t> offsets;
  for (auto s : run.root().getTopoInfo()[0].getSymbols()) offsets.push_back(s.getSegmentOffset());
  return offsets;
}

TEST_F(SegmentTest, ExternalSymbolsArePackedFirstAndTheRestCloses) {
  // Symbol-init symbols of 100 and 600 bytes at 0 and 1,024 of a 4,096-byte
  // segment; ordinary symbols at 600 and 3,000.
  fx::Program p = WithSegments({Seg(0, 4096)});
  p.symbols = {Sym("e1", 0, 0, 100, 1), Sym("e2", 0, 1024, 600, 2), Sym("o1", 0, 600, 8), Sym("o2", 0, 3000, 8)};
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(Offsets(run), (std::vector<uint64_t>{0, 512, 1624, 3000}));
  EXPECT_EQ(Segments(run)[0].getSize(), 4096u);
}

TEST_F(SegmentTest, SymbolsInsideAnExternalRangeMoveWithIt) {
  // An external symbol takes its bytes rounded up to 512 to the front; an
  // ordinary symbol of the same input inside those bytes (an alias of it, or
  // one in its rounding slack) goes with them instead of landing on the data
  // that followed it, or past the end of the segment.
  struct Case {
    const char* what;
    std::vector<fx::Symbol> symbols;
    uint64_t segment;
    std::vector<uint64_t> offsets;
  };
  const std::vector<Case> cases = {
      {"in the slack", {Sym("e", 0, 0, 100, 1), Sym("o", 0, 256, 8), Sym("p", 0, 768, 8)}, 4096, {0, 256, 768}},
      {"alias", {Sym("e", 0, 1024, 1000, 1), Sym("o", 0, 1100, 8), Sym("p", 0, 3000, 8)}, 4096, {0, 76, 3000}},
      {"past the end", {Sym("e", 0, 2944, 1081, 1), Sym("o", 0, 4074, 5), Sym("p", 0, 100, 8)}, 4096, {0, 1130, 1636}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx::Program p = WithSegments({Seg(0, c.segment)});
    p.symbols = c.symbols;
    Inputs inputs{p};
    auto run = RunMerge(inputs);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(Offsets(run), c.offsets);
    const uint64_t size = Segments(run)[0].getSize();
    for (auto s : run.root().getTopoInfo()[0].getSymbols()) {
      EXPECT_LE(s.getSegmentOffset() + s.getSize(), size) << s.getName().cStr();
    }
  }
}

TEST_F(SegmentTest, ASymbolAcrossTheEndOfAnExternalRangeIsRefused) {
  // Its head would go to the front with the external symbol, its tail stay
  // with the data behind it: it has no place in one piece.
  fx::Program p = WithSegments({Seg(0, 4096)});
  p.symbols = {Sym("e", 0, 0, 100, 1), Sym("o", 0, 500, 100)};
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(
      run.error,
      "handle_external_symbols: symbol \"o\" of DBN 1 (100 bytes at byte 500) reaches past the end of the 512 bytes "
      "that external symbol \"e\" takes from byte 0 in merged segment 0 of vsnode 0");
}

TEST_F(SegmentTest, ASubSymbolBeforeItsGroupSymbolIsRefused) {
  // An external group goes to the front as one block from its group symbol's
  // offset on; a sub symbol lying before that offset has no place in it (its
  // offset in the block would wrap around 2^64).
  fx::Program p = WithSegments({Seg(0, 4096)});
  p.symbols = {Sym("g", 0, 512, 1024, 1), Sym("u", 0, 0, 8, 1)};
  fx::Group group;
  group.group_symbol = 0;
  group.sub_symbols = {1};
  p.groups = {group};
  Inputs inputs{p};
  auto run = RunMerge(inputs);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error,
            "handle_external_symbols: sub symbol \"u\" at byte 0 lies before its group symbol \"g\" at byte 512 in "
            "merged segment 0 of vsnode 0");

  // Inside the group it keeps its place relative to the group symbol.
  p.symbols[1].segment_offset = 600;
  Inputs inside{p};
  run = RunMerge(inside);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(Offsets(run), (std::vector<uint64_t>{0, 88}));
}

TEST_F(SegmentTest, SymbolInitDataMovesFromHbmToANewDdrSegment) {
  fx::Program p = WithSegments({Seg(0, 8 * kMiB, fx::DbnMemoryLocation::HBM),
                                Seg(1, kMiB, fx::DbnMemoryLocation::DDR, fx::DbnMemoryType::INPUT)});
  p.symbols = {Sym("init", 0, 0, 1024, 1), Sym("plain", 0, 4096, 8)};
  Inputs inputs{p};
  dbn_merging_options options;
  options.migrate_syminit_to_ddr = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto segments = Segments(run);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[2].getMemLocation(), fx::DbnMemoryLocation::DDR);
  EXPECT_EQ(segments[2].getMemType(), fx::DbnMemoryType::NON_INPUT);
  EXPECT_EQ(segments[2].getSize(), 1024u);
  EXPECT_EQ(segments[2].getAgcuMask(), 0xFFFFFFFFu);
  auto symbols = run.root().getTopoInfo()[0].getSymbols();
  EXPECT_EQ(symbols[0].getSegmentId(), 2u);
  EXPECT_EQ(symbols[0].getSegmentOffset(), 0u);
  EXPECT_EQ(symbols[1].getSegmentId(), 0u);
  // The HBM segment lost its front region: what lay behind it moves up.
  EXPECT_EQ(symbols[1].getSegmentOffset(), 4096u - 1024u);
  EXPECT_EQ(segments[0].getSize(), 8 * kMiB - 1024);

  options.modular_link = true;
  run = RunMerge(inputs, &options);
  EXPECT_EQ(run.error, "migrate_syminit_to_ddr requires !link_dbns && !modular_link");
}

// A program of 2,000 symbol-init symbols in HBM, merged from its file: the
// move of their data to DDR reads the input's symbol list once, not once
// per moved symbol, which charged the square of the symbols to the bound on
// what the merge may read of a file and refused the program as malformed.
TEST_F(SegmentTest, ManySymbolInitSymbolsMoveToDdrWithinTheReadingBound) {
  constexpr uint32_t kSymbols = 2000;
  fx::Program p = WithSegments({Seg(0, 8 * kMiB, fx::DbnMemoryLocation::HBM),
                                Seg(1, kMiB, fx::DbnMemoryLocation::DDR, fx::DbnMemoryType::INPUT)});
  for (uint32_t k = 0; k < kSymbols; ++k) p.symbols.push_back(Sym("init" + std::to_string(k), 0, 64 * k, 64, 1));
  p.symbols.push_back(Sym("plain", 0, 64 * kSymbols + 4096, 8));
  fx::TempDir dir;
  fx::WriteProgram(p, dir.File("in.dbn"));
  dbn_merging_options options;
  options.migrate_syminit_to_ddr = true;
  options.main_schedule_names[0] = "main";
  char err[1024] = {};
  ASSERT_TRUE(merge_dbns({dir.File("in.dbn")}, dir.File("out.dbn"), err, &options)) << err;
}

// A program of 1,200 vsnodes, each with an HBM segment holding a symbol-init
// symbol, merged from its file: each vsnode's data moves to a DDR segment of
// its own (the odd ones have one, the even ones get one). The move read the
// inputs' vsnode list again for every vsnode, and placing the external
// symbols the inputs' symbol list for every segment: both charged the square
// of the vsnodes to the bound on what the merge may read of a file, which
// refused the program as malformed.
TEST_F(SegmentTest, SymbolInitDataOfManyVsnodesMovesToDdrWithinTheReadingBound) {
  constexpr uint32_t kVsnodes = 1200;
  fx::Program p = WithSegments({});
  p.vsnodes.clear();
  for (uint32_t v = 0; v < kVsnodes; ++v) {
    fx::Vsnode vsnode;
    vsnode.ntiles = 4;
    vsnode.segments = {Seg(0, kMiB, fx::DbnMemoryLocation::HBM, fx::DbnMemoryType::NON_INPUT, 0, v)};
    if (v % 2 == 1) {
      vsnode.segments.push_back(Seg(1, kMiB, fx::DbnMemoryLocation::DDR, fx::DbnMemoryType::NON_INPUT, 0, v));
    }
    p.vsnodes.push_back(vsnode);
    fx::Symbol symbol = Sym("i" + std::to_string(v), 0, 0, 64, 1);
    symbol.vsnode_id = v;
    p.symbols.push_back(symbol);
  }
  fx::TempDir dir;
  fx::WriteProgram(p, dir.File("in.dbn"));
  dbn_merging_options options;
  options.migrate_syminit_to_ddr = true;
  options.main_schedule_names[0] = "main";
  char err[1024] = {};
  ASSERT_TRUE(merge_dbns({dir.File("in.dbn")}, dir.File("out.dbn"), err, &options)) << err;
  dbn_utils::DbnBuilderObject merged;
  ASSERT_TRUE(dbn_utils::read_dbn(merged, dir.File("out.dbn"), err)) << err;
  auto topo = merged.root.asReader().getTopoInfo()[0];
  ASSERT_EQ(topo.getVsnodeInfo().size(), kVsnodes);
  for (uint32_t v = 0; v < kVsnodes; ++v) {
    SCOPED_TRACE(v);
    auto segments = topo.getVsnodeInfo()[v].getSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].getMemLocation(), fx::DbnMemoryLocation::DDR);
    EXPECT_EQ(segments[1].getMemType(), fx::DbnMemoryType::NON_INPUT);
    EXPECT_EQ(segments[1].getSize(), v % 2 == 1 ? kMiB + 512 : 512u);
    EXPECT_EQ(segments[0].getSize(), kMiB - 512);
    EXPECT_EQ(topo.getSymbols()[v].getSegmentId(), 1u);
    EXPECT_EQ(topo.getSymbols()[v].getSegmentOffset(), 0u);
  }
}

// Vsnode 1 patches the address of vsnode 0's symbol-init symbol "w" in HBM
// through a remote segment. Moved to DDR, "w" is reached there only when
// vsnode 1 has a remote segment to that DDR segment as well; otherwise
// patching could not place it, and the merge is refused before it.
TEST_F(SegmentTest, SymbolInitDataMovesToDdrOnlyWhereOtherVsnodesReachIt) {
  constexpr uint64_t kBitfile = 256 * 1024;
  auto remote_to = [](uint32_t id, uint32_t segment) {
    fx::Segment r = Seg(id, 0, fx::DbnMemoryLocation::REMOTE, fx::DbnMemoryType::NON_INPUT, 0, 1);
    r.remote_vsnode_id = 0;
    r.remote_segment_id = segment;
    return r;
  };
  auto program = [&](bool ddr_reached) {
    fx::Program p;
    p.target = fx::DbnTargetDev::JY;
    p.bitfile_length = kBitfile;
    p.vsnodes = {{1, {Seg(0, kMiB, fx::DbnMemoryLocation::HBM), Seg(1, kMiB)}}, {1, {remote_to(0, 0)}}};
    if (ddr_reached) p.vsnodes[1].segments.push_back(remote_to(1, 1));
    fx::Symbol w = Sym("w", 0, 0, 64, 1);
    w.section_uses = {{0, 1, 0, 4099, 3222, 3223, 0, {}, {}}};
    p.symbols = {w};
    p.sections = {{"s0", {0}}};
    p.tiles = {{{std::string(kBitfile, '\0')}}, {{std::string(kBitfile, '\0')}}};
    return p;
  };
  struct Case {
    bool ddr_reached;
    std::string out;
  };
  const Case cases[] = {
      {false,
       "refused: post_redirect_syminit_to_ddr: symbol \"w\" of DBN 1 moves from merged segment 0 to merged segment 1 "
       "of vsnode 0, but vsnode 1 uses it and has no remote segment that reaches merged segment 1"},
      {true, "merged: w in segment 1"},
  };
  for (const Case& c : cases) {
    // In a child: patching a program it cannot place ends the process.
    const auto child = qv::testing::RunInChild([&] {
      Inputs inputs{program(c.ddr_reached)};
      dbn_merging_options options;
      options.migrate_syminit_to_ddr = true;
      auto run = RunMerge(inputs, &options);
      if (!run.ok) {
        std::printf("refused: %s", run.error.c_str());
      } else {
        std::printf("merged: w in segment %u", run.root().getTopoInfo()[0].getSymbols()[0].getSegmentId());
      }
    });
    EXPECT_TRUE(child.exited && child.exit_code == 0) << child.err;
    EXPECT_EQ(child.out, c.out);
  }
}

TEST_F(SegmentTest, LinkedSymbolsArePlacedOnceAndPackedFirst) {
  // "w" in both inputs links into one merged symbol, placed once. When
  // linking, every user-facing symbol is external too: all of them and the
  // symbol-init data are packed in merged order at 512-byte steps.
  fx::Program a = WithSegments({Seg(0, 4096)});
  a.symbols = {Sym("a", 0, 0, 8), Sym("w", 0, 512, 100), Sym("i", 0, 1024, 64, 1)};
  fx::Program b = WithSegments({Seg(0, 4096)});
  b.symbols = {Sym("w", 0, 0, 100), Sym("b", 0, 2048, 8)};
  Inputs inputs{a, b};
  dbn_merging_options options;
  options.modular_link = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  std::vector<std::pair<std::string, uint64_t>> placed;
  for (auto s : run.root().getTopoInfo()[0].getSymbols()) placed.emplace_back(s.getName().cStr(), s.getSegmentOffset());
  EXPECT_EQ(placed, (std::vector<std::pair<std::string, uint64_t>>{{"a", 0}, {"w", 512}, {"i", 1024}, {"b", 1536}}));
}

}  // namespace
}  // namespace dbn_merge
