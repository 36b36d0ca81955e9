// Whole-program bitfile patching: the register values in every bitfile of a
// jy program, plain and compressed, with its defect variants; the two
// refusals; the single-tile operation's counter and lookup override.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/dbn/tests/patch_dbn/PatchFixture.h"
#include "dbn/dbn_patching"

namespace dbn_utils::testing {
namespace {

// Compares every bitfile of `root` with its expected patched image; returns
// the number of bitfiles that differ (and reports each).
int CheckAllBitfiles(fx::schema::DbnMain::Reader root, bool compressed, uint32_t vsnodes) {
  int bad = 0;
  auto check = [&](int d, capnp::List<fx::schema::DbnVstileInfo>::Reader records) {
    EXPECT_EQ(records.size(), vsnodes * kTilesPerVsnode);
    for (uint32_t g = 0; g < records.size(); ++g) {
      auto bitfiles = records[g].getBitfile();
      EXPECT_EQ(bitfiles.size(), kSections);
      for (uint32_t j = 0; j < bitfiles.size(); ++j) {
        const auto stored = bitfiles[j];
        const std::string image =
            compressed ? Unpack(stored, kBitfileBytes) : std::string(stored.asChars().begin(), stored.size());
        const std::string expected = ExpectedBitfile(d, g / kTilesPerVsnode, g % kTilesPerVsnode, j);
        if (image != expected) {
          ++bad;
          ADD_FAILURE() << "bitfile of variant " << d << ", tile " << g << ", section " << j << " differs";
        }
      }
    }
  };
  check(-1, root.getTileInfo());
  auto variants = root.getTileInfoDefect();
  EXPECT_EQ(variants.size(), kDefectVariants);
  for (uint32_t d = 0; d < variants.size(); ++d) check(static_cast<int>(d), variants[d]);
  return bad;
}

TEST(PatchDbn, PatchesEveryBitfileOfEveryVariant) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    PatchProgram fixture(compressed);
    auto message = fixture.Build();
    auto root = message->getRoot<fx::schema::DbnMain>();
    char err[1024] = "untouched";
    ASSERT_TRUE(patch_dbn(root, err));
    EXPECT_STREQ(err, "untouched");
    EXPECT_EQ(CheckAllBitfiles(root.asReader(), compressed, kVsnodes), 0);
    if (!compressed) {
      // In place: the stored bitfiles keep their length.
      EXPECT_EQ(root.getTileInfo()[0].getBitfile()[0].size(), kBitfileBytes);
    } else {
      // Variant 1 was packed tighter than patching packs: its patched
      // bitfiles are longer blocks now.
      EXPECT_GT(root.getTileInfoDefect()[1][0].getBitfile()[0].size(), fixture.Stored(1, 0, 0).size());
    }
  }
}

// Each thread patches only its own vsnode's tiles; with more vsnodes than
// carry ops the others keep their bytes (run under ThreadSanitizer as well).
TEST(PatchDbn, FourVsnodesInParallel) {
  PatchProgram fixture(true, 4);
  auto message = fixture.Build();
  auto root = message->getRoot<fx::schema::DbnMain>();
  ASSERT_TRUE(patch_dbn(root, nullptr));
  EXPECT_EQ(CheckAllBitfiles(root.asReader(), true, 4), 0);
}

// Every stored block is exactly what LZ4's default compressor makes of the
// patched image, whether it was repacked into its old place and cut or took a
// new block (variant 1, packed tighter). More vsnodes than most machines run
// threads: a thread packs the bitfiles of several jobs into the same area.
TEST(PatchDbn, StoresTheDefaultPackingOfEachPatchedImage) {
  constexpr uint32_t kManyVsnodes = 16;
  PatchProgram fixture(true, kManyVsnodes);
  auto message = fixture.Build();
  auto root = message->getRoot<fx::schema::DbnMain>();
  std::vector<size_t> tight_sizes;  // variant 1's blocks before patching
  for (auto record : root.asReader().getTileInfoDefect()[1]) {
    for (auto block : record.getBitfile()) tight_sizes.push_back(block.size());
  }
  ASSERT_TRUE(patch_dbn(root, nullptr));
  int differing = 0, new_blocks = 0;
  auto check = [&](int d, capnp::List<fx::schema::DbnVstileInfo>::Reader records) {
    ASSERT_EQ(records.size(), kManyVsnodes * kTilesPerVsnode);
    for (uint32_t g = 0; g < records.size(); ++g) {
      auto bitfiles = records[g].getBitfile();
      for (uint32_t j = 0; j < bitfiles.size(); ++j) {
        const auto stored = bitfiles[j];
        const std::string expected = Pack(ExpectedBitfile(d, g / kTilesPerVsnode, g % kTilesPerVsnode, j));
        if (std::string(stored.asChars().begin(), stored.size()) != expected) {
          ++differing;
          ADD_FAILURE() << "block of variant " << d << ", tile " << g << ", section " << j << " differs";
        }
        if (d == 1 && stored.size() > tight_sizes[g * kSections + j]) ++new_blocks;
      }
    }
  };
  check(-1, root.asReader().getTileInfo());
  auto variants = root.asReader().getTileInfoDefect();
  ASSERT_EQ(variants.size(), kDefectVariants);
  for (uint32_t d = 0; d < variants.size(); ++d) check(static_cast<int>(d), variants[d]);
  EXPECT_EQ(differing, 0);
  EXPECT_GE(new_blocks, 4);  // at least variant 1's four patched bitfiles
}

// A symbol check that would fail only for a bitfile that does not exist (an
// op for tile 7 of a 4-tile vsnode, whose symbol's segment vsnode 1 cannot
// reach) ends nothing: the section is patched op by op as always, and every
// other bitfile gets its values.
TEST(PatchDbn, AFailingCheckOnlyForAMissingTileChangesNothing) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    PatchProgram fixture(compressed);
    auto& p = fixture.program;
    p.vsnodes[0].segments.push_back(Seg(0xA00000000, 0, 2));
    p.symbols.push_back(Sym("ghost", 0, 0, 2, {Op(0, 1, 7, 4105, 3221, 3230, 0, {1052}, {1053})}));
    p.sections[0].symbols.push_back(static_cast<uint32_t>(p.symbols.size() - 1));
    auto message = fixture.Build();
    auto root = message->getRoot<fx::schema::DbnMain>();
    ASSERT_TRUE(patch_dbn(root, nullptr));
    EXPECT_EQ(CheckAllBitfiles(root.asReader(), compressed, kVsnodes), 0);
  }
}

TEST(PatchDbn, PatchingTwiceWritesTheSameValues) {
  PatchProgram fixture(false);
  auto message = fixture.Build();
  auto root = message->getRoot<fx::schema::DbnMain>();
  ASSERT_TRUE(patch_dbn(root, nullptr));
  ASSERT_TRUE(patch_dbn(root, nullptr));
  EXPECT_EQ(CheckAllBitfiles(root.asReader(), false, kVsnodes), 0);
}

TEST(PatchDbn, Refusals) {
  {
    auto message = fx::MessageFromText("(topoInfo = [(), ()])");
    char err[1024];
    std::memset(err, 'x', sizeof(err));
    EXPECT_FALSE(patch_dbn(message->getRoot<fx::schema::DbnMain>(), err));
    EXPECT_STREQ(err, "patch_dbn: Expected exactly one topoInfo, but got 2");
    EXPECT_FALSE(patch_dbn(message->getRoot<fx::schema::DbnMain>(), nullptr));
  }
  for (uint32_t tiles : {255u, 256u}) {
    auto message = fx::MessageFromText("(topologies = (target = jy), topoInfo = [(vsnodeInfo = [(ntiles = 255)])])");
    auto root = message->getRoot<fx::schema::DbnMain>();
    root.initTileInfo(tiles);
    char err[1024] = "";
    EXPECT_EQ(patch_dbn(root, err), tiles == 255) << tiles;
    EXPECT_STREQ(err, tiles == 255 ? "" : "patch_dbn: DBN has too many tiles!");
  }
  {
    // No vsnodes: no thread, nothing to do.
    auto message = fx::MessageFromText("(topoInfo = [(bitfileLength = 64)], tileInfo = [(bitfile = [\"x\"])])");
    EXPECT_TRUE(patch_dbn(message->getRoot<fx::schema::DbnMain>(), nullptr));
  }
}

// The single-tile operation with a counter and a lookup of the caller's.
int g_lookups = 0;
int ByteLookup(const ComponentRegister* reg, BitfilePatchOp* op) {
  ++g_lookups;
  *op = BitfilePatchOp{};
  op->field_meta.size = 32;
  op->byte_offset = reg->register_id % 16 * 64ull;  // chunk (id % 16), bit 0
  op->next_byte_offset = kNoChunk;
  return 0;
}

TEST(PatchTileAgcus, CountsAppliedOpsAndUsesTheCallersLookup) {
  PatchProgram fixture(false);
  auto message = fixture.Build();
  auto topo = message->getRoot<fx::schema::DbnMain>().asReader().getTopoInfo()[0];
  VsnodeSegments segments;
  for (auto v : topo.getVsnodeInfo()) segments.push_back(v.getSegments());
  SymbolPatchOps ops;  // empty: the operation adds what it looks up
  std::vector<uint8_t> image(1024, 0);
  uint64_t count = 5;
  PatchTileAgcuOptions options;
  options.bitfile_size = image.size();
  options.patch_count = &count;
  options.get_patch_meta = ByteLookup;
  // ops of the symbols are not in the map: they read as none.
  ASSERT_TRUE(patch_tile_agcus(dbn2_0_0::DbnTargetDev::JY, topo.getVsnodeInfo(), {0, 2}, topo.getSymbols(), ops,
                               segments, 0, 0, 0, image.data(), options));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(ops.size(), 2u);

  for (uint32_t i = 0; i < topo.getSymbols().size(); ++i) ops[i] = topo.getSymbols()[i].getSectionUses();
  options.defective_row = 1;  // w0's op has three defective entries: entry 1 is (1052, 3236)
  ASSERT_TRUE(patch_tile_agcus(dbn2_0_0::DbnTargetDev::JY, topo.getVsnodeInfo(), {0, 1, 3}, topo.getSymbols(), ops,
                               segments, 0, 0, 0, image.data(), options));
  EXPECT_EQ(count, 6u);  // one op, two halves
  EXPECT_EQ(g_lookups, 2);
  uint32_t lo = 0, hi = 0;
  std::memcpy(&lo, image.data() + 1052 % 16 * 64, 4);  // where ByteLookup places register 1052
  std::memcpy(&hi, image.data() + 3236 % 16 * 64, 4);
  EXPECT_EQ(lo, 0x40u);
  EXPECT_EQ(hi, 1u);
}

}  // namespace
}  // namespace dbn_utils::testing
