// Reading, writing, stripping and PMU data of single DBN files.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cerrno>
#include <cstring>

#include "common/dbn/tests/MergeTestSupport.h"
#include "dbn/dbn_utils"

namespace dbn_utils {
namespace {

namespace fx = qv::testing::dbn;

// The buffer starts at LZ4's worst-case size, so compression cannot fail for lack of room. It is
// then cut to the count LZ4 returns, because leftover zero bytes would otherwise become part of
// the stored bitfile.
std::string Compress(const std::string& raw) {
  std::string packed(LZ4_compressBound(static_cast<int>(raw.size())), '\0');
  const int n =
      LZ4_compress_default(raw.data(), packed.data(), static_cast<int>(raw.size()), static_cast<int>(packed.size()));
  packed.resize(n);
  return packed;
}

// The caller states the expected raw size, and LZ4 returns the number of bytes it decoded, or a
// negative value on bad input. Either kind of mismatch is recorded as a test failure here, so
// callers need no check of their own. The string returned has the requested size in every case.
std::string Decompress(capnp::Data::Reader packed, size_t size) {
  std::string raw(size, '\0');
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.begin()), raw.data(),
                                    static_cast<int>(packed.size()), static_cast<int>(size));
  EXPECT_EQ(n, static_cast<int>(size));
  return raw;
}

std::string Bytes(capnp::Data::Reader d) { return std::string(reinterpret_cast<const char*>(d.begin()), d.size()); }

// Two vsnodes of one tile each, two sections, optionally one defect variant.
fx::Program PmuProgram(bool compressed, uint64_t length, bool with_defects) {
  fx::Program p;
  p.bitfiles_compressed = compressed;
  p.bitfile_length = length;
  p.vsnodes.resize(2);
  p.vsnodes[0].ntiles = 1;
  p.vsnodes[1].ntiles = 1;
  for (int t = 0; t < 2; ++t) {
    fx::Tile tile;
    for (int s = 0; s < 2; ++s) {
      // Each bitfile gets its own fill letter, so a mix-up of tiles or sections shows in the
      // bytes: tile 0 holds 'a' and 'b', tile 1 holds 'c' and 'd' for sections 0 and 1.
      std::string raw(length, static_cast<char>('a' + 2 * t + s));
      tile.bitfiles.push_back(compressed ? Compress(raw) : raw);
    }
    p.tiles.push_back(tile);
  }
  if (with_defects) {
    // The lambda is kept in the returned program and outlives this call, so it has to capture the
    // parameters by value.
    p.raw_edit = [compressed, length](dbn2_0_0::DbnMain::Builder root) {
      // The outer list has one defect variant and the inner one an entry for each of the two
      // tiles. Unlike the regular tiles, each entry holds a bitfile for section 0 only.
      auto variant = root.initTileInfoDefect(1).init(0, 2);
      for (int t = 0; t < 2; ++t) {
        const std::string raw(length, 'z');
        const std::string stored = compressed ? Compress(raw) : raw;
        // Setting a Data element copies the bytes into the message, so the local string may go
        // away after each round.
        variant[t].initBitfile(1).set(0, kj::arrayPtr(reinterpret_cast<const kj::byte*>(stored.data()), stored.size()));
      }
    };
  }
  return p;
}

class DbnUtils : public ::testing::Test {
 protected:
  // Sends the program through a real file, so tests work on what read_dbn yields and not on the
  // builder's own message. Every call overwrites the same in.dbn.
  std::unique_ptr<DbnBuilderObject> Load(const fx::Program& p) {
    fx::WriteProgram(p, dir_.File("in.dbn"));
    auto obj = std::make_unique<DbnBuilderObject>();
    // A fatal ASSERT needs a function returning void, so a failed read is recorded here and the
    // object is still returned.
    EXPECT_TRUE(read_dbn(*obj, dir_.File("in.dbn"), err_)) << err_;
    return obj;
  }

  fx::TempDir dir_;
  // Zeroed, so it prints as an empty string as long as no call has written to it.
  char err_[1024] = {};
};

TEST_F(DbnUtils, ReadWriteRoundTrip) {
  fx::Program p;
  p.symbols.resize(1);
  p.symbols[0].name = "w";
  p.symbols[0].size = 8;
  p.metadata = {fx::MetadataEntry::KeyValue("k", "v")};
  p.tiles = {fx::Tile{{"bits"}}};
  auto obj = Load(p);
  ASSERT_TRUE(write_dbn(obj->message, dir_.File("out.dbn"), err_)) << err_;
  EXPECT_EQ(fx::ReadFileBytes(dir_.File("out.dbn")).size() > 0, true);
  DbnBuilderObject again;
  ASSERT_TRUE(read_dbn(again, dir_.File("out.dbn"), err_)) << err_;
  // Comparing the printed text of both roots checks the contents field by field, and does not
  // depend on how the two messages are laid out in memory.
  EXPECT_EQ(std::string(kj::str(again.root).cStr()), std::string(kj::str(obj->root).cStr()));
}

TEST_F(DbnUtils, ReadRefusals) {
  DbnBuilderObject obj;
  EXPECT_FALSE(read_dbn(obj, dir_.File("missing.dbn"), err_));
  EXPECT_EQ(std::string(err_),
            "Can't open input dbn file \"" + dir_.File("missing.dbn") + "\": " + std::strerror(ENOENT));

  // A Cap'n Proto file starts with the segment count minus one and then the segment sizes in
  // words, as little-endian 32-bit numbers. Here that is one segment of 0x80000000 words, and 2^31
  // times 8 bytes gives the 17179869184 in the message. The explicit length keeps the leading zero
  // bytes from ending the string.
  fx::WriteFileBytes(dir_.File("huge.dbn"), std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8));
  EXPECT_FALSE(read_dbn(obj, dir_.File("huge.dbn"), err_));
  EXPECT_EQ(std::string(err_), "Can't read input dbn file \"" + dir_.File("huge.dbn") +
                                   "\": the segment table announces 17179869184 bytes of segments but the file holds "
                                   "8 bytes");

  fx::Program two;
  two.raw_edit = [](dbn2_0_0::DbnMain::Builder root) { root.initTopoInfo(2); };
  fx::WriteProgram(two, dir_.File("two.dbn"));
  EXPECT_FALSE(read_dbn(obj, dir_.File("two.dbn"), err_));
  EXPECT_STREQ(err_, "Expected exactly one topoInfo");

  fx::Program none;
  none.has_topo_info = false;
  fx::WriteProgram(none, dir_.File("none.dbn"));
  // Passing no error buffer must still give a plain refusal.
  EXPECT_FALSE(read_dbn(obj, dir_.File("none.dbn"), nullptr));

  // read_dbn already turns away a program with two topologies, so this one is built in memory to
  // reach the check inside append_pmu_init_data itself.
  auto message = fx::NewMessage();
  fx::Build(two, message->initRoot<dbn2_0_0::DbnMain>());
  auto root = message->getRoot<dbn2_0_0::DbnMain>();
  EXPECT_FALSE(append_pmu_init_data(root, 1, 2, err_));
  EXPECT_STREQ(err_, "Expected exactly one topoInfo");
}

TEST_F(DbnUtils, AppendsAndReplacesPmuDataInCompressedBitfiles) {
  auto obj = Load(PmuProgram(true, 4096, true));
  ASSERT_TRUE(append_pmu_init_data(obj->root, 0x1234, 64, err_)) << err_;
  auto topo = obj->root.getTopoInfo()[0];
  EXPECT_EQ(topo.getBitfileLength(), 4160u);
  EXPECT_EQ(topo.getPmuInitDone(), 1u);
  std::string tail;
  // The 16-bit value 0x1234 is stored low byte first. 32 copies of two bytes make up the 64 bytes
  // asked for.
  for (int i = 0; i < 32; ++i) tail += "\x34\x12";
  auto check = [&](const std::string& expected_tail) {
    for (int t = 0; t < 2; ++t) {
      for (int s = 0; s < 2; ++s) {
        // Decompress also checks the length: 4096 original bytes plus 64 appended ones.
        std::string raw = Decompress(obj->root.getTileInfo()[t].getBitfile()[s], 4160);
        EXPECT_EQ(raw.substr(0, 4096), std::string(4096, static_cast<char>('a' + 2 * t + s)));
        EXPECT_EQ(raw.substr(4096), expected_tail);
      }
      std::string defect = Decompress(obj->root.getTileInfoDefect()[0][t].getBitfile()[0], 4160);
      EXPECT_EQ(defect.substr(4096), expected_tail);
    }
  };
  check(tail);

  std::string other;
  for (int i = 0; i < 32; ++i) other += "\xcd\xab";
  ASSERT_TRUE(append_pmu_init_data(obj->root, 0xABCD, 64, err_)) << err_;
  // topo is a builder into the same message, so it shows the state after the second call. The
  // length stays at 4160 because the old 64 bytes are replaced; appending again would give 4224.
  EXPECT_EQ(topo.getBitfileLength(), 4160u);
  check(other);
}

TEST_F(DbnUtils, AppendsToPlainBitfilesWithoutDefectVariants) {
  auto obj = Load(PmuProgram(false, 16, false));
  // This overload takes 16-bit elements but counts in bytes, so 4 bytes are the two elements
  // filled in below. Low byte first, 0x0201 and 0x0403 become 01 02 03 04.
  auto data = get_data_init_bytes(4, 0);
  data[0] = 0x0201;
  data[1] = 0x0403;
  ASSERT_TRUE(append_pmu_init_data(obj->root, std::move(data), 4, err_)) << err_;
  EXPECT_EQ(Bytes(obj->root.getTileInfo()[1].getBitfile()[0]), std::string(16, 'c') + "\x01\x02\x03\x04");
  EXPECT_EQ(obj->root.getTileInfoDefect().size(), 0u);
}

TEST_F(DbnUtils, PmuRefusals) {
  {
    // More bytes to replace than the bitfiles hold: refused, nothing wraps.
    auto obj = Load(PmuProgram(false, 16, false));
    // Brings the bitfiles from 16 to 24 bytes and marks the data as present, so the next call has
    // to replace and not append.
    ASSERT_TRUE(append_pmu_init_data(obj->root, 1, 8, err_));
    EXPECT_FALSE(append_pmu_init_data(obj->root, 1, 64, err_));
    EXPECT_STREQ(err_, "append_pmu_init_data: cannot replace 64 bytes of bitfiles that are only 24 bytes long");
    // The refused call must not have changed the recorded length.
    EXPECT_EQ(obj->root.getTopoInfo()[0].getBitfileLength(), 24u);
    // The data consists of 16-bit values, so an odd byte count cannot be filled.
    EXPECT_FALSE(append_pmu_init_data(obj->root, 1, 3, err_));
    EXPECT_STREQ(err_, "append_pmu_init_data: byte count 3 is odd");
  }
  {
    fx::Program p = PmuProgram(false, 16, false);
    // Five bytes where the program declares 16. Each vsnode has one tile, so the second tile
    // overall is reported as LVU 1 Tile 0.
    p.tiles[1].bitfiles[1] = "short";
    auto obj = Load(p);
    EXPECT_FALSE(append_pmu_init_data(obj->root, 1, 2, err_));
    EXPECT_STREQ(err_, "append_pmu_init_data: Section 1 LVU 1 Tile 0 has 5 bytes, but expected 16 bytes!");
  }
  {
    fx::Program p = PmuProgram(true, 16, false);
    // A valid LZ4 block, but of 8 raw bytes, so decoding works and only the size check can catch
    // it.
    p.tiles[0].bitfiles[1] = Compress(std::string(8, 'x'));
    auto obj = Load(p);
    EXPECT_FALSE(append_pmu_init_data(obj->root, 1, 2, err_));
    EXPECT_STREQ(err_, "Section 1 LVU 0 Tile 0 decompressed to 8 bytes, but expected 16 bytes!");
    // These bytes are no complete LZ4 block. Only the start of the message is compared, up to the
    // minus sign of LZ4's negative result, as the number itself is the library's affair.
    p.tiles[0].bitfiles[1] = "\xff\xff\xff";
    obj = Load(p);
    EXPECT_FALSE(append_pmu_init_data(obj->root, 1, 2, err_));
    EXPECT_EQ(std::string(err_).rfind("Error decompressing Section 1 LVU 0 Tile 0: -", 0), 0u) << err_;
  }
  {
    fx::Program p = PmuProgram(false, 16, false);
    p.vsnodes[1].ntiles = 2;  // a tile without a tileInfo entry
    auto obj = Load(p);
    EXPECT_FALSE(append_pmu_init_data(obj->root, 1, 2, err_));
    EXPECT_STREQ(err_, "append_pmu_init_data: tile 2 has no tileInfo entry");
  }
}

TEST_F(DbnUtils, StrippedCopyKeepsEverythingButSegmentData) {
  fx::Program p;
  p.hbm_interleave_mode = fx::DbnHbmInterleaveMode::WAY8;
  p.symbols.resize(1);
  p.symbols[0].name = "w";
  p.vsnodes.resize(1);
  p.vsnodes[0].ntiles = 1;
  p.vsnodes[0].segments.resize(1);
  p.vsnodes[0].segments[0].size = 64;
  p.argins.resize(1);
  p.argins[0].name = "a";
  p.schedules.resize(1);
  p.schedules[0].name = "s";
  p.tiles = {fx::Tile{{"bits"}}};
  // The auxiliary info gets a payload and a plain number, to show that stripping drops the payload
  // alone and keeps the record around it.
  p.raw_edit = [](dbn2_0_0::DbnMain::Builder root) {
    auto topo = root.getTopoInfo()[0];
    topo.initAuxInfo().setPayload(kj::StringPtr("payload").asBytes());
    topo.getAuxInfo().setReserved0(5);
    topo.setReservedPtr2(kj::StringPtr("two").asBytes());
    topo.setReservedPtr3(kj::StringPtr("three").asBytes());
  };
  auto in = fx::NewMessage();
  fx::Build(p, in->initRoot<dbn2_0_0::DbnMain>());
  capnp::MallocMessageBuilder out;
  // The copy goes into a fresh message because Cap'n Proto does not reclaim the space of objects
  // that are unlinked in place. The size comparison at the end depends on this.
  strip_segments(in->getRoot<dbn2_0_0::DbnMain>().asReader(), out);
  auto topo = out.getRoot<dbn2_0_0::DbnMain>().getTopoInfo()[0];
  EXPECT_FALSE(topo.hasSymbols());
  EXPECT_FALSE(topo.getVsnodeInfo()[0].hasSegments());
  EXPECT_EQ(topo.getVsnodeInfo()[0].getNtiles(), 1u);
  EXPECT_FALSE(topo.getAuxInfo().hasPayload());
  EXPECT_EQ(topo.getAuxInfo().getReserved0(), 5u);
  EXPECT_FALSE(topo.hasReservedPtr2());
  EXPECT_FALSE(topo.hasReservedPtr3());
  // The input was set to WAY8, so the interleave mode is reset along with the segments and not
  // carried over.
  EXPECT_EQ(topo.getHbmInterleaveMode(), dbn2_0_0::DbnHbmInterleaveMode::NONE);
  EXPECT_EQ(topo.getArgins().size(), 1u);
  EXPECT_EQ(topo.getSchedules().size(), 1u);
  EXPECT_EQ(out.getRoot<dbn2_0_0::DbnMain>().getTileInfo().size(), 1u);
  // Dropped parts leave no space behind.
  EXPECT_LT(out.sizeInWords(), in->sizeInWords());
}

}  // namespace
}  // namespace dbn_utils
