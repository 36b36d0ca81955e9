// The driver patches the merged program's bitfiles, except when stripping.
#include <gtest/gtest.h>

#include "common/dbn/tests/MergeTestSupport.h"
#include "common/dbn/tests/patch_dbn/PatchFixture.h"
#include "compiler/arch_spec/ArchSpec"

namespace dbn_merge {
namespace {

namespace pt = dbn_utils::testing;

class MergePatching : public ::testing::Test {
 protected:
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }
};

// The symbol's segment sits at 0x500000000 in the input; the merge lays the
// segments out again, largest first from 0, so behind the 16 GiB segment it
// lands at 0x400000000 and the symbol at 0x400000080.
constexpr uint64_t kMergedSymbolAddress = 0x400000080;

pt::fx::Program OneTileProgram(bool compressed) {
  pt::fx::Program p;
  p.target = pt::fx::DbnTargetDev::JY;
  p.bitfiles_compressed = compressed;
  p.bitfile_length = pt::kBitfileBytes;
  auto big = pt::Seg(0, 0, 0);
  big.size = uint64_t{16} << 30;
  auto own = pt::Seg(0x500000000, 0, 1);
  own.size = 1 << 20;
  p.vsnodes = {{1, {big, own}}};
  p.symbols = {pt::Sym("s", 0x80, 0, 1, {pt::Op(0, 0, 0, 4099, 3222, 3223, 0, {}, {})})};
  p.sections = {{"s0", {0}}};
  const std::string plain(pt::kBitfileBytes, '\0');
  p.tiles = {{{compressed ? pt::Pack(plain) : plain}}};
  return p;
}

TEST_F(MergePatching, EditPatchesTheBitfilesAndStripKeepsThem) {
  for (bool compressed : {false, true}) {
    for (bool strip : {false, true}) {
      testing::Inputs inputs{OneTileProgram(compressed)};
      dbn_merging_options options;
      options.strip = strip;
      auto run = testing::RunMerge(inputs, &options);
      ASSERT_TRUE(run.ok) << run.error;
      const auto stored = run.root().getTileInfo()[0].getBitfile()[0];
      const std::string image = compressed ? pt::Unpack(stored, pt::kBitfileBytes)
                                           : std::string(stored.asChars().begin(), stored.size());
      ASSERT_EQ(image.size(), pt::kBitfileBytes);
      const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
      if (!strip) {
        // The bitfile gets the merged program's address of the symbol.
        const auto topo = run.root().getTopoInfo()[0];
        const auto symbol = topo.getSymbols()[0];
        const auto segment = topo.getVsnodeInfo()[0].getSegments()[symbol.getSegmentId()];
        EXPECT_EQ(segment.getVaddr() + symbol.getSegmentOffset(), kMergedSymbolAddress) << compressed;
      }
      EXPECT_EQ(pt::ReadRegister(pt::kJy, bytes, 4099, 3222), strip ? 0u : 0x80u) << compressed << strip;
      EXPECT_EQ(pt::ReadRegister(pt::kJy, bytes, 4099, 3223), strip ? 0u : 4u) << compressed << strip;
    }
  }
}

}  // namespace
}  // namespace dbn_merge
