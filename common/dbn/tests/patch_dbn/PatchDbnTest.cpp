// Whole-program bitfile patching: the register values in every bitfile of a
// jy program, plain and compressed, with its defect variants; the two
// refusals; the single-tile operation's counter and lookup override.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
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

// An LZ4 block of one run of literals: the loosest packing of `plain`, which
// any repacking fits in with room to spare.
std::string PackLoose(const std::string& plain) {
  std::string out(1, '\xF0');
  size_t rest = plain.size() - 15;
  for (; rest >= 255; rest -= 255) out += '\xFF';
  out += static_cast<char>(rest);
  return out + plain;
}

// High-compression packing at a middling level: tighter than the default
// packing by far for sparse images, and quick.
std::string PackHc(const std::string& plain) {
  std::string packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))), '\0');
  const int n =
      LZ4_compress_HC(plain.data(), packed.data(), static_cast<int>(plain.size()), static_cast<int>(packed.size()), 9);
  packed.resize(static_cast<size_t>(n));
  return packed;
}

// One byte in 64 set: LZ4's high-compression packing is far tighter than its
// default one, so repacking it makes a block some 8 KB longer.
std::string SparseBitfile(uint32_t seed) {
  std::string bytes(kBitfileBytes, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < bytes.size(); ++i) {
    x = x * 1103515245u + 12345u;
    if ((x >> 16) % 64 == 0) bytes[i] = static_cast<char>(x >> 8);
  }
  return bytes;
}

// Many blocks of one list repacked longer and shorter: one that grows runs
// on into the next block's old place when that has room, the next one then
// starts where it ends, and one without room (the next block too short, or
// the list's last) gets a new Data. Every block must hold the default
// packing of its patched image, in one segment and in many small ones (where
// most blocks lie behind far pointers), and patching again must keep them.
TEST(PatchDbn, BlocksThatGrowRunOnIntoTheNextOnesPlace) {
  enum Packing { kTight, kDefault, kLoose };
  struct Section {
    bool sparse;
    Packing packing;
  };
  // Sparse images grow from tight packing; the periodic one is small.
  const Section sections[] = {
      {true, kTight}, {true, kLoose},     // grows into a block that shrinks
      {true, kTight}, {false, kDefault},  // too long for the small next block
      {true, kTight}, {true, kTight},     // grows twice in a row
      {true, kLoose}, {true, kTight},     // the list's last grows
  };
  const auto count = static_cast<uint32_t>(std::size(sections));
  fx::Program p;
  p.target = fx::DbnTargetDev::JY;
  p.bitfiles_compressed = true;
  p.bitfile_length = kBitfileBytes;
  p.vsnodes = {{1, {Seg(0x100000000, 0, 0)}}};
  // Sections 0 and 5 patch register pair (3222, 3223) of AGCU 4099.
  p.symbols = {
      Sym("s", 0x40, 0, 0, {Op(0, 0, 0, 4099, 3222, 3223, 0, {}, {}), Op(5, 0, 0, 4099, 3222, 3223, 0, {}, {})})};
  std::vector<std::string> expected;
  p.tiles.resize(1);
  for (uint32_t j = 0; j < count; ++j) {
    p.sections.push_back({"s" + std::to_string(j), {0}});
    std::string image = sections[j].sparse ? SparseBitfile(j + 1) : OriginalBitfile(0, 0, j);
    const std::string stored = sections[j].packing == kTight   ? PackHc(image)
                               : sections[j].packing == kLoose ? PackLoose(image)
                                                               : Pack(image);
    ASSERT_EQ(Unpack(kj::arrayPtr(reinterpret_cast<const capnp::byte*>(stored.data()), stored.size()), kBitfileBytes),
              image);
    p.tiles[0].bitfiles.push_back(stored);
    if (j == 0 || j == 5) {
      WriteRegister(kJy, reinterpret_cast<uint8_t*>(image.data()), 4099, 3222, 0x40);
      WriteRegister(kJy, reinterpret_cast<uint8_t*>(image.data()), 4099, 3223, 1);
    }
    expected.push_back(Pack(image));
    if (sections[j].packing == kTight) {
      ASSERT_GT(expected.back().size(), stored.size() + 4096) << j;
    }
  }
  for (const bool one_segment : {true, false}) {
    SCOPED_TRACE(one_segment ? "one segment" : "small segments");
    auto message = one_segment ? std::make_unique<capnp::MallocMessageBuilder>(1u << 18) : fx::NewMessage({8192});
    fx::Build(p, message->initRoot<fx::schema::DbnMain>());
    if (one_segment) {
      ASSERT_EQ(message->getSegmentsForOutput().size(), 1u);
    }
    auto words = [&message] {
      size_t n = 0;
      for (auto segment : message->getSegmentsForOutput()) n += segment.size();
      return n;
    };
    const size_t before = words();
    auto root = message->getRoot<fx::schema::DbnMain>();
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(patch_dbn(root, nullptr));
      const auto blocks = root.asReader().getTileInfo()[0].getBitfile();
      ASSERT_EQ(blocks.size(), count);
      for (uint32_t j = 0; j < count; ++j) {
        EXPECT_EQ(std::string(blocks[j].asChars().begin(), blocks[j].size()), expected[j])
            << "round " << round << ", section " << j;
      }
      // The whole message still reads: every pointer lands inside its segment.
      EXPECT_NO_THROW(root.asReader().totalSize());
    }
    if (one_segment) {
      // Of the five blocks that grew, only the two without room took new
      // memory: those of sections 2 and 7.
      EXPECT_LE(words() * sizeof(capnp::word),
                before * sizeof(capnp::word) + expected[2].size() + expected[7].size() + 16);
    }
  }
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
