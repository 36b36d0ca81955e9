// The failures of bitfile patching on a malformed program: the two lines on
// standard error and the failure status with the message, one malformed
// program per case. The program is outside input: the process goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "common/dbn/tests/patch_dbn/PatchFixture.h"
#include "dbn/dbn_patching"
#include "testing/support/ChildProcess.h"

namespace dbn_utils::testing {
namespace {

// One vsnode with one tile and one section; symbol "s" patched into it.
fx::Program SmallProgram() {
  fx::Program p;
  p.target = fx::DbnTargetDev::JY;
  p.bitfile_length = kBitfileBytes;
  p.vsnodes = {{1, {Seg(0x100000000, 0, 0)}}};
  // The op names section 0, vsnode 0, tile 0, then AGCU 4099 and the registers for the low and
  // high halves of the address. Segment base 0x100000000 plus symbol offset 0x40 gives
  // 0x100000040, so register 3222 receives 0x40 and register 3223 receives 1. The two empty lists
  // are the register ids for defective rows.
  p.symbols = {Sym("s", 0x40, 0, 0, {Op(0, 0, 0, 4099, 3222, 3223, 0, {}, {})})};
  p.sections = {{"s0", {0}}};
  p.tiles = {{{std::string(kBitfileBytes, '\0')}}};
  return p;
}

// The edit breaks one thing in a program that otherwise patches. The condition is the text of the
// failed check, and the message is compared as a prefix only.
struct Case {
  const char* name;
  std::function<void(fx::Program&)> edit;
  const char* condition;
  std::string message;
};

TEST(PatchDbnFatal, EachFailureIsAFailureStatusWithItsMessage) {
  // A valid block of the wrong length: it decompresses without error, so only the length check can
  // refuse it. It is declared outside the table because a case captures it by reference and runs
  // later.
  const std::string packed_short = Pack(std::string(1000, 'a'));
  const Case cases[] = {
      {"corrupt LZ4 block",
       [](fx::Program& p) {
         // The flag has to change together with the bytes; as a plain bitfile these 64 bytes would
         // fail the length check instead.
         p.bitfiles_compressed = true;
         p.tiles[0].bitfiles[0] = std::string(64, '\xff');
       },
       "ret >= 0", "patch_dbn: Error decompressing Section 0 LVU 0 Tile 0: -"},
      {"LZ4 block of another length",
       [&](fx::Program& p) {
         p.bitfiles_compressed = true;
         p.tiles[0].bitfiles[0] = packed_short;
       },
       "ret == bitfile_size",
       "patch_dbn: Section 0 LVU 0 Tile 0 decompressed to 1000 bytes, but expected 262144 bytes!"},
      {"plain bitfile of another length", [](fx::Program& p) { p.tiles[0].bitfiles[0] = std::string(100, 'b'); },
       "tile.size() == bitfile_size",
       "patch_dbn: Section 0 LVU 0 Tile 0 has 100 bytes, but expected 262144 bytes!"},
      {"section names a symbol that does not exist", [](fx::Program& p) { p.sections[0].symbols = {0, 7}; },
       "symbol_id < symbols.size()", "patch_tile_agcus: Encountered invalid symbolId in section 0 of DBN: 7"},
      {"symbol of a vsnode that does not exist", [](fx::Program& p) { p.symbols[0].vsnode_id = 5; },
       "sym_vsnode_id < vsnode_infos.size()", "patch_tile_agcus: Encountered invalid vsnodeId in symbol \"s\": 5"},
      {"symbol of a segment that does not exist", [](fx::Program& p) { p.symbols[0].segment_id = 9; },
       "segment_id < segments.size()", "patch_tile_agcus: Encountered invalid segmentId in symbol \"s\": 9"},
      {"no remote segment",
       [](fx::Program& p) {
         // Vsnode 1 gets a segment and a tile record so that the symbol's vsnode and segment ids
         // are both valid. The failure can then come only from the search for a remote segment.
         p.vsnodes.push_back({1, {Seg(0x300000000, 1, 0)}});
         p.tiles.push_back({{std::string(kBitfileBytes, '\0')}});
         p.symbols[0].vsnode_id = 1;  // patched into vsnode 0, which has no remote segment for it
       },
       "found", "patch_tile_agcus: Could not find remote segment for symbol \"s\" in chip 0 requested by patch!"},
      {"defect variant without defective-row ids",
       [](fx::Program& p) {
         // Adds one defect variant with one tile record and a bitfile of the full length. The op's
         // lists for defective rows are empty, so there is no register to choose for the variant.
         p.raw_edit = [](fx::schema::DbnMain::Builder root) {
           auto records = root.initTileInfoDefect(1).init(0, 1);
           records[0].initBitfile(1).init(0, kBitfileBytes);
         };
       },
       "reg_id_lo.size() > 0 && reg_id_hi.size() > 0", "AgcuPatchOp does not have any defective row register ids."},
      {"target without tables", [](fx::Program& p) { p.target = fx::DbnTargetDev::VO; }, "false",
       "Bitfile patching not supported for target architecture!"},
      {"both registers beyond the table: low first",
       [](fx::Program& p) {
         // Both lookups fail here, and the expected message names the low bits, which fixes the
         // order in which the two results are checked.
         p.symbols[0].section_uses[0].reg_id_lo = 5727;
         p.symbols[0].section_uses[0].reg_id_hi = 5727;
       },
       "errlo == DBN_SUCCESS", "Can't get bitfile patch metadata for low bits of AGCU immediate at component id: 4099"},
      {"high register beyond the table", [](fx::Program& p) { p.symbols[0].section_uses[0].reg_id_hi = 9000; },
       "errhi == DBN_SUCCESS",
       "Can't get bitfile patch metadata for high bits of AGCU immediate at component id: 4099"},
      {"register without field", [](fx::Program& p) { p.symbols[0].section_uses[0].reg_id_lo = 5; },
       "err == DBN_SUCCESS", "Failed bitfile patching for section 0, chip 0, tile 0"},
      {"field past the end of the bitfile",
       [](fx::Program& p) {
         // The declared length and the stored bitfile shrink together, so the length check passes
         // and the failure comes from the op, whose field lies beyond 4096 bytes.
         p.bitfile_length = 4096;
         p.tiles[0].bitfiles[0] = std::string(4096, '\0');
       },
       "err == DBN_SUCCESS", "Failed bitfile patching for section 0, chip 0, tile 0"},
      // A bitfile length of 0 means an empty image, not one of unknown size:
      // the op is refused instead of written past the empty bitfile.
      {"plain bitfiles of length 0",
       [](fx::Program& p) {
         p.bitfile_length = 0;
         p.tiles[0].bitfiles[0] = "";
       },
       "err == DBN_SUCCESS", "Failed bitfile patching for section 0, chip 0, tile 0"},
      {"compressed bitfiles of length 0",
       [](fx::Program& p) {
         p.bitfile_length = 0;
         p.bitfiles_compressed = true;
         // Packing an empty string still yields a block, and it decompresses to the declared 0
         // bytes. Both earlier checks pass, and the op is what fails.
         p.tiles[0].bitfiles[0] = Pack("");
       },
       "err == DBN_SUCCESS", "Failed bitfile patching for section 0, chip 0, tile 0"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so edits do not add up.
    fx::Program program = SmallProgram();
    c.edit(program);
    auto message = fx::NewMessage();
    fx::Build(program, message->initRoot<fx::schema::DbnMain>());
    // The child process lets the test capture standard output and standard error separately. It
    // also shows that a malformed program ends in a returned status: an abort would lose the exit
    // code 0 expected below.
    const auto result = qv::testing::RunInChild([&] {
      char error[1024] = "";
      const bool ok = patch_dbn(message->getRoot<fx::schema::DbnMain>(), error);
      std::printf("returned %d: %s\n", ok, error);
      // Without a buffer the status alone tells.
      std::printf("returned %d\n", patch_dbn(message->getRoot<fx::schema::DbnMain>(), nullptr));
    });
    EXPECT_TRUE(result.exited) << c.name;
    EXPECT_EQ(result.exit_code, 0) << c.name;
    // The message as the case gives it (a decompression error goes on with
    // the library's code).
    const std::string status = "returned 0: " + c.message;
    EXPECT_EQ(result.out.substr(0, status.size()), status) << c.name;
    // All that follows the first newline must be the second status line, so the message itself
    // cannot contain a line break.
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1), "returned 0\n") << c.name;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << c.name;
    const std::string prefix = "[error] common/dbn/src/lib/patching/DbnPatching.cpp:";
    const std::string tail = std::string(": Assert failed: ") + c.condition + "\n[error] " + c.message;
    ASSERT_EQ(result.err.rfind(prefix, 0), 0u) << c.name << ": " << result.err;
    // Skips the source line number between the file name and the text. At least one digit is
    // required, but its value is left open.
    const size_t digits = result.err.find_first_not_of("0123456789", prefix.size());
    ASSERT_GT(digits, prefix.size()) << c.name;
    EXPECT_EQ(result.err.substr(digits, tail.size()), tail) << c.name;
    EXPECT_EQ(result.err.back(), '\n') << c.name;
    // One pair per call.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 4) << c.name;
  }
}

TEST(PatchDbnFatal, TilesWithoutRecordsHaveNothingToPatch) {
  fx::Program program = SmallProgram();
  // The op names tile 0, which has a record, so patching must still reach it while tiles 1 and 2
  // are passed over.
  program.vsnodes[0].ntiles = 3;  // one record for three tiles
  auto message = fx::NewMessage();
  fx::Build(program, message->initRoot<fx::schema::DbnMain>());
  auto root = message->getRoot<fx::schema::DbnMain>();
  ASSERT_TRUE(patch_dbn(root, nullptr));
  EXPECT_EQ(ReadRegister(kJy, root.asReader().getTileInfo()[0].getBitfile()[0].begin(), 4099, 3222), 0x40u);
}

// Tile records are listed vsnode by vsnode, each vsnode with its own tile
// count: vsnode 1's tile 1 is record 2, not record 1 * 2 + 1.
TEST(PatchDbnFatal, VsnodesOfDifferentSizesPatchTheirOwnTiles) {
  fx::Program program = SmallProgram();
  program.vsnodes.push_back({2, {Seg(0x300000000, 1, 0)}});
  // Patched into section 0 of vsnode 1's tile 1. The address is 0x300000000 + 0x10, so the low
  // register gets 0x10 and the high one 3.
  program.symbols.push_back(Sym("t", 0x10, 1, 0, {Op(0, 1, 1, 4099, 3222, 3223, 0, {}, {})}));
  program.sections[0].symbols = {0, 1};
  // One record for vsnode 0 and two for vsnode 1, all starting as zeros.
  program.tiles.resize(3, program.tiles[0]);
  auto message = fx::NewMessage();
  fx::Build(program, message->initRoot<fx::schema::DbnMain>());
  auto root = message->getRoot<fx::schema::DbnMain>();
  ASSERT_TRUE(patch_dbn(root, nullptr));
  const auto records = root.asReader().getTileInfo();
  // Low and high register values by record. Record 1 is vsnode 1's tile 0, which no op names, so
  // it must stay zero; a wrong record index would show there or in record 2.
  const uint32_t expected[3][2] = {{0x40, 1}, {0, 0}, {0x10, 3}};
  for (uint32_t g = 0; g < 3; ++g) {
    const auto image = records[g].getBitfile()[0];
    EXPECT_EQ(ReadRegister(kJy, image.begin(), 4099, 3222), expected[g][0]) << "record " << g;
    EXPECT_EQ(ReadRegister(kJy, image.begin(), 4099, 3223), expected[g][1]) << "record " << g;
  }
}

// The unedited program must patch, otherwise the failures above could come from the shared base
// rather than from their edits.
TEST(PatchDbnFatal, SmallProgramPatches) {
  fx::Program program = SmallProgram();
  auto message = fx::NewMessage();
  fx::Build(program, message->initRoot<fx::schema::DbnMain>());
  auto root = message->getRoot<fx::schema::DbnMain>();
  ASSERT_TRUE(patch_dbn(root, nullptr));
  const auto image = root.asReader().getTileInfo()[0].getBitfile()[0];
  EXPECT_EQ(ReadRegister(kJy, image.begin(), 4099, 3222), 0x40u);
  EXPECT_EQ(ReadRegister(kJy, image.begin(), 4099, 3223), 1u);
}

}  // namespace
}  // namespace dbn_utils::testing
