// Tile bitfiles of inputs that bring none, through the whole merge: the
// merged list must keep bitfile j with merged section j, and the patch step
// reads every entry it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/dbn/tests/MergeTestSupport.h"
#include "common/dbn/tests/patch_dbn/PatchFixture.h"
#include "compiler/arch_spec/ArchSpec"
#include "testing/support/ChildProcess.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;
namespace pt = dbn_utils::testing;

class MergeTileBitfiles : public ::testing::Test {
 protected:
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }
};

fx::Schedule Calling(const std::string& name, uint32_t section) {
  fx::Schedule s;
  s.name = name;
  s.CallSection({section, {}});
  return s;
}

// One vsnode of one tile; each section's bitfile is its 2-byte name (the
// programs' bitfile length), or no bitfiles at all.
fx::Program Tiled(const std::vector<std::string>& sections, bool with_bitfiles, bool compressed) {
  fx::Program p;
  p.bitfiles_compressed = compressed;
  p.bitfile_length = 2;
  p.vsnodes = {{1, {}}};
  p.tiles.resize(1);
  for (const auto& name : sections) {
    p.sections.push_back({name, {}});
    if (with_bitfiles) p.tiles[0].bitfiles.push_back(compressed ? pt::Pack(name) : name);
  }
  return p;
}

// Input 0: sections x0 x1 x2 called by schedules a, c, b; input 1: sections
// y0 y1, y0 called by its schedule c, which replaces input 0's c. Merged
// with replace_schedules: x0 y0 x2 y1.
std::pair<fx::Program, fx::Program> Replacing(bool first_bitfiles, bool second_bitfiles, bool compressed) {
  fx::Program first = Tiled({"x0", "x1", "x2"}, first_bitfiles, compressed);
  first.schedules = {Calling("a", 0), Calling("c", 1), Calling("b", 2)};
  fx::Program second = Tiled({"y0", "y1"}, second_bitfiles, compressed);
  second.schedules = {Calling("c", 0)};
  return {first, second};
}

std::vector<std::string> Bitfiles(testing::MergeRun& run, bool compressed) {
  std::vector<std::string> out;
  for (auto stored : run.root().getTileInfo()[0].getBitfile()) {
    out.push_back(compressed ? pt::Unpack(stored, 2) : std::string(stored.asChars().begin(), stored.size()));
  }
  return out;
}

// A program whose tiles hold no bitfiles merges into one whose tiles hold
// none either: 0-byte bitfiles made up for its sections would end the
// process in the patch step.
TEST_F(MergeTileBitfiles, ReplacementWithoutAnyBitfilesLeavesTheTilesEmpty) {
  for (bool compressed : {false, true}) {
    for (int inputs_count : {1, 2}) {
      auto [first, second] = Replacing(false, false, compressed);
      Inputs inputs;
      inputs.Add(first);
      if (inputs_count == 2) inputs.Add(second);
      dbn_merging_options options;
      options.replace_schedules = true;
      auto run = RunMerge(inputs, &options);
      ASSERT_TRUE(run.ok) << run.error;
      EXPECT_EQ(run.root().getTopoInfo()[0].getSections().size(), inputs_count == 2 ? 4u : 3u);
      EXPECT_EQ(run.root().getTileInfo()[0].getBitfile().size(), 0u) << compressed << " " << inputs_count;
    }
  }
  // A bitfile length of 0 and a patch op for the tile: a made-up 0-byte
  // bitfile would pass the length check, and the op could not be written.
  {
    fx::Program p = Tiled({"x0"}, false, false);
    p.target = fx::DbnTargetDev::JY;
    p.bitfile_length = 0;
    auto segment = pt::Seg(0x100000000, 0, 0);
    segment.size = 1 << 20;
    p.vsnodes = {{1, {segment}}};
    p.symbols = {pt::Sym("s", 0x40, 0, 0, {pt::Op(0, 0, 0, 4099, 3222, 3223, 0, {}, {})})};
    p.sections[0].symbols = {0};
    p.schedules = {Calling("a", 0)};
    Inputs inputs{p};
    dbn_merging_options options;
    options.replace_schedules = true;
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.root().getTileInfo()[0].getBitfile().size(), 0u);
  }
  // Bitfiles of input 0's dropped sections only: nothing of them is left.
  auto [first, second] = Replacing(true, false, false);
  first.schedules = {Calling("c", 1)};
  Inputs inputs{first, second};
  dbn_merging_options options;
  options.replace_schedules = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getTopoInfo()[0].getSections().size(), 2u);
  EXPECT_EQ(run.root().getTileInfo()[0].getBitfile().size(), 0u);
}

TEST_F(MergeTileBitfiles, ReplacementPlacesEveryInputsBitfilesAtItsSections) {
  for (bool compressed : {false, true}) {
    auto [first, second] = Replacing(true, true, compressed);
    Inputs inputs{first, second};
    dbn_merging_options options;
    options.replace_schedules = true;
    auto run = RunMerge(inputs, &options);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(Bitfiles(run, compressed), (std::vector<std::string>{"x0", "y0", "x2", "y1"})) << compressed;
  }
}

// With replace_schedules, an input without bitfiles leaves its merged
// sections' places empty, so no bitfile lands on another section; the patch
// step then refuses the empty bitfile, and the merge fails with its message.
TEST_F(MergeTileBitfiles, ReplacementWithAnInputWithoutBitfilesFailsInThePatchStep) {
  struct Case {
    bool compressed;
    bool first_bitfiles;
    const char* condition;
    const char* message;
  };
  const Case cases[] = {
      {false, true, "tile.size() == bitfile_size",
       "patch_dbn: Section 1 LVU 0 Tile 0 has 0 bytes, but expected 2 bytes!"},
      {true, true, "ret >= 0", "patch_dbn: Error decompressing Section 1 LVU 0 Tile 0: -1"},
      {false, false, "tile.size() == bitfile_size",
       "patch_dbn: Section 0 LVU 0 Tile 0 has 0 bytes, but expected 2 bytes!"},
  };
  for (const Case& c : cases) {
    auto [first, second] = Replacing(c.first_bitfiles, !c.first_bitfiles, c.compressed);
    Inputs inputs{first, second};
    dbn_merging_options options;
    options.replace_schedules = true;
    const auto result = qv::testing::RunInChild([&] {
      auto run = RunMerge(inputs, &options);
      std::printf("returned %d: %s\n", run.ok, run.error.c_str());
    });
    EXPECT_TRUE(result.exited) << c.message;
    EXPECT_EQ(result.exit_code, 0) << c.message;
    EXPECT_EQ(result.out, std::string("returned 0: ") + c.message + "\n");
    const std::string prefix = "[error] common/dbn/src/lib/patching/DbnPatching.cpp:";
    const std::string tail = std::string(": Assert failed: ") + c.condition + "\n[error] " + c.message + "\n";
    ASSERT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    const size_t digits = result.err.find_first_not_of("0123456789", prefix.size());
    ASSERT_GT(digits, prefix.size()) << result.err;
    EXPECT_EQ(result.err.substr(digits), tail);
  }
}

// Without a section map the lists are concatenated: an input with sections
// but no bitfiles ahead of one with bitfiles would hand those to its own
// sections, so the merge refuses it. Behind every input that has bitfiles,
// nothing moves, and inputs without any bitfiles merge as before.
TEST_F(MergeTileBitfiles, ConcatenationRefusesBitfilesThatWouldLandOnAnotherInputsSections) {
  const std::string refusal =
      "merge_tile_bitfile: At DbnMain::tileInfo[0].DbnVstileInfo::bitfile, DBN 1 has 0 bitfiles but 3 sections; "
      "expected one bitfile per section.";
  for (bool compressed : {false, true}) {
    {
      Inputs inputs{Tiled({"x0", "x1", "x2"}, false, compressed), Tiled({}, false, compressed),
                    Tiled({"y0", "y1"}, true, compressed)};
      auto run = RunMerge(inputs);
      EXPECT_FALSE(run.ok);
      EXPECT_EQ(run.error, refusal) << compressed;
    }
    {
      Inputs inputs{Tiled({"x0", "x1", "x2"}, true, compressed), Tiled({"y0", "y1"}, false, compressed)};
      auto run = RunMerge(inputs);
      ASSERT_TRUE(run.ok) << run.error;
      EXPECT_EQ(Bitfiles(run, compressed), (std::vector<std::string>{"x0", "x1", "x2"}));
    }
    {
      Inputs inputs{Tiled({"x0", "x1", "x2"}, false, compressed), Tiled({"y0", "y1"}, false, compressed)};
      auto run = RunMerge(inputs);
      ASSERT_TRUE(run.ok) << run.error;
      EXPECT_EQ(run.root().getTileInfo()[0].getBitfile().size(), 0u);
    }
  }
}

}  // namespace
}  // namespace dbn_merge
