// Addresses of merged segments and of symbols in them.
#include "common/dbn/tests/segments/SegmentTestSupport.h"

namespace dbn_merge {
namespace {

using namespace testing;

TEST_F(SegmentTest, LargestSegmentsFirstInPowerOfTwoSlots) {
  Inputs inputs{WithSegments({Seg(0, 3 * kMiB), Seg(1, 1), Seg(2, 0), Seg(3, kMiB)})};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  std::vector<uint64_t> vaddrs;
  for (auto s : Segments(run)) vaddrs.push_back(s.getVaddr());
  EXPECT_EQ(vaddrs, (std::vector<uint64_t>{0, 5 * kMiB, 6 * kMiB, 4 * kMiB}));
}

TEST_F(SegmentTest, EqualSizesTakeAddressesInIdOrder) {
  // Many equal sizes: an unstable sort would shuffle them, and the merged and
  // the stripped re-merge of the same programs would disagree.
  std::vector<fx::Segment> segments;
  for (uint32_t id = 0; id < 40; ++id) segments.push_back(Seg(id, id % 2 == 0 ? kMiB : 2 * kMiB));
  Inputs inputs{WithSegments(segments)};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto out = Segments(run);
  for (uint32_t id = 0; id < 40; ++id) {
    const uint64_t expected = id % 2 == 1 ? (id / 2) * 2 * kMiB : 40 * kMiB + (id / 2) * kMiB;
    EXPECT_EQ(out[id].getVaddr(), expected) << id;
  }
}

// The merged list holds local segments before remote ones, so a local
// segment listed after a remote one gets a lower id. A stripped program keeps
// its symbol-init symbols' offsets, but their segment ids follow the layout
// as in any merge: the symbol stays in its DDR segment, not the remote one
// that now has its old id.
TEST_F(SegmentTest, StrippedSymbolsFollowTheirSegments) {
  fx::Segment remote = Seg(0, 0, fx::DbnMemoryLocation::REMOTE);
  remote.remote_vsnode_id = 1;
  fx::Program p;
  p.vsnodes = {{0, {remote, Seg(1, 4096)}},
               {0, {Seg(0, 8192, fx::DbnMemoryLocation::DDR, fx::DbnMemoryType::NON_INPUT, 0, 1)}}};
  p.symbols = {Sym("i", 1, 64, 8, 1)};
  p.sections = {{"s", {}}};
  Inputs inputs{p};
  dbn_merging_options options;
  options.strip = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto segments = Segments(run);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].getMemLocation(), fx::DbnMemoryLocation::DDR);
  EXPECT_EQ(segments[1].getMemLocation(), fx::DbnMemoryLocation::REMOTE);
  auto symbols = run.root().getTopoInfo()[0].getSymbols();
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(std::string(symbols[0].getName().cStr()), "dummy_symbol");
  EXPECT_EQ(symbols[0].getSegmentId(), 0u);
  EXPECT_EQ(symbols[1].getSegmentId(), 0u);
  EXPECT_EQ(symbols[1].getSegmentOffset(), 64u);
}

TEST_F(SegmentTest, LinkedSymbolWithoutOwnPlaceCannotBeShifted) {
  auto program = [] {
    fx::Program p = WithSegments({Seg(0, kMiB)});
    p.symbols = {Sym("shared", 0, 0, 64)};
    return p;
  };
  Inputs inputs{program(), program()};
  dbn_merging_options options;
  options.link_dbns = true;
  options.linked_symbol_names = {"shared"};
  options.overlap_segments = false;
  auto run = RunMerge(inputs, &options);
  EXPECT_EQ(run.error, "Symbol \"shared\" linked - used by multiple dbns. Can't determine dbn shift.");
  // Overlaid, the linked symbol is external and gets a place of its own.
  options.overlap_segments = true;
  run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTopoInfo()[0].getSymbols().size(), 1u);
  EXPECT_EQ(run.root().getTopoInfo()[0].getSymbols()[0].getSegmentOffset(), 0u);
}

// Sizes and offsets come from the inputs: every sum of them that would pass
// 2^64 is refused, naming the vsnode and the merged segment.
TEST_F(SegmentTest, SumsBeyond64BitsAreRefused) {
  constexpr uint64_t k2p63 = uint64_t{1} << 63;
  struct Case {
    std::vector<fx::Program> programs;
    bool overlap;
    std::string message;
  };
  fx::Program far = WithSegments({Seg(0, kMiB)});
  far.symbols = {Sym("far", 0, ~uint64_t{0} - 15, 16)};
  const std::vector<Case> cases = {
      {{WithSegments({Seg(0, k2p63)}), WithSegments({Seg(0, k2p63)})},
       false,
       "compute_new_local_segments: At DbnMain::topoInfo[0].DbnTopoInfo::vsnodeInfo[0].DbnVsnodeInfo::segments[0] in "
       "DBN 2: merged segment 0 of vsnode 0 would be larger than 2^64 bytes"},
      {{WithSegments({Seg(0, k2p63), Seg(1, k2p63, fx::DbnMemoryLocation::HOST)})},
       true,
       "assign_vaddrs: merged segment 1 of vsnode 0 (9223372036854775808 bytes) does not fit in the 64-bit address "
       "space"},
      {{WithSegments({Seg(0, k2p63 + 1)})},
       true,
       "assign_vaddrs: merged segment 0 of vsnode 0 (9223372036854775809 bytes) does not fit in the 64-bit address "
       "space"},
      {{WithSegments({Seg(0, kMiB)}), far},
       false,
       "assign_symbol_addresses: merged symbol 0 \"far\" lies beyond 2^64 bytes in merged segment 0 of vsnode 0"},
  };
  for (const Case& c : cases) {
    Inputs inputs;
    for (const auto& p : c.programs) inputs.Add(p);
    dbn_merging_options options;
    options.overlap_segments = c.overlap;
    auto run = RunMerge(inputs, &options);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.message);
  }
}

}  // namespace
}  // namespace dbn_merge
