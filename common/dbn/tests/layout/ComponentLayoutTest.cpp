// Byte offsets of unit chunks in section bitfiles, per generation, and the
// patch-metadata lookup over the register field tables.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/dbn/src/lib/patching/internal/BitfilePatchMeta"
#include "common/dbn/src/lib/patching/internal/ComponentLayout"

namespace {

// Column takes bits 0 to 6, row bits 7 to 10, and the kind starts at bit 11. For example,
// Unit(kPmu, 2, 7) is 6144 + 256 + 7 = 6407. AGCU ids use the same numbers: 4103 equals Unit(kPcu,
// 0, 7), which is why the PCU samples below use row 1.
constexpr uint32_t Unit(uint32_t kind, uint32_t row, uint32_t col) { return kind << 11 | row << 7 | col; }
constexpr uint32_t kPcu = 2, kPmu = 3, kSwitch = 0;

TEST(ComponentByteOffset, SampleChunkOffsets) {
  // Each unit below sits where its offset equals the table entry.
  EXPECT_EQ(qo::get_component_byte_offset(Unit(kPmu, 0, 0), 9, false), 314368);  // no switch block in stripe 9
  EXPECT_EQ(jy::get_component_byte_offset(4099, 20, true), 953856);
  EXPECT_EQ(jye::get_component_byte_offset(4118, 43, true), 1191424);  // slice 3, row-0 AGCU
  EXPECT_EQ(wz::get_component_byte_offset(Unit(kSwitch, 0, 23), 7, false), 637440);
  // The spacing is not even: the first four chunks are 4224 bytes apart, but chunk 4 follows after
  // 6272. An offset therefore cannot be had by multiplying the chunk number by one stride.
  const int64_t wz_pcu_slice0[] = {2048, 6272, 10496, 14720, 20992};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(wz::get_component_byte_offset(Unit(kPcu, 1, 0), k, false), wz_pcu_slice0[k]) << "chunk " << k;
  }
}

TEST(ComponentByteOffset, UnitsAndHalves) {
  struct Case {
    const char* name;
    int64_t (*fn)(uint32_t, int32_t, bool);
    uint32_t id;
    int32_t chunk;
    bool half;
    int64_t expected;
  };
  // An id or chunk without a place gives -1. Chunk lengths are exclusive: a jy AGCU has chunks 0
  // to 33, so 34 already fails. The two halves of one chunk are 64 bytes apart, and for qo AGCU
  // 4119 half 1 is the lower one, 33408 against 33472.
  const Case cases[] = {
      {"qo PMU row 2 column 7", qo::get_component_byte_offset, Unit(kPmu, 2, 7), 0, false, 27584},
      {"qo PCU row 0 has no slice row", qo::get_component_byte_offset, Unit(kPcu, 0, 5), 0, false, -1},
      {"qo AGCU 4119 half 1", qo::get_component_byte_offset, 4119, 0, true, 33408},
      {"qo AGCU 4119 half 0", qo::get_component_byte_offset, 4119, 0, false, 33472},
      {"jye switch in slice 1", jye::get_component_byte_offset, Unit(kSwitch, 2, 8), 0, false, 288768},
      {"unit kind 1", jy::get_component_byte_offset, Unit(1, 1, 1), 0, false, -1},
      {"negative chunk", jy::get_component_byte_offset, 4099, -1, false, -1},
      {"AGCU chunk at the AGCU length", jy::get_component_byte_offset, 4099, 34, false, -1},
      {"last AGCU chunk", jy::get_component_byte_offset, 4099, 33, true, 1193472},
      {"switch chunk at the switch length", qo::get_component_byte_offset, Unit(kSwitch, 0, 0), 9, false, -1},
      {"column outside every slice", qo::get_component_byte_offset, Unit(kSwitch, 0, 40), 0, false, -1},
      {"row outside every slice", jye::get_component_byte_offset, Unit(kPmu, 9, 0), 0, false, -1},
      {"bits above 12 make no AGCU", jy::get_component_byte_offset, 4099 | 1u << 13, 0, false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.id, c.chunk, c.half), c.expected) << c.name;
}

TEST(BitfilePatchMeta, RegisterZeroOfEveryTableAndOnePastTheEnd) {
  struct Table {
    uint16_t target;
    uint32_t component;
    uint32_t entries;
  };
  // The last number is the table's length, so valid register ids end one below it. For the qo
  // AGCU, 5178 is found and 5179 is refused.
  const Table tables[] = {
      {1, 4103, 5179}, {1, Unit(kSwitch, 0, 0), 651}, {1, Unit(kPcu, 1, 0), 2303}, {1, Unit(kPmu, 0, 0), 5871},
      {3, 4099, 5727}, {3, Unit(kSwitch, 0, 0), 883}, {3, Unit(kPcu, 1, 0), 2295}, {3, Unit(kPmu, 0, 0), 5881},
      {4, 4099, 7651}, {4, Unit(kSwitch, 0, 0), 879}, {4, Unit(kPcu, 1, 0), 2624}, {4, Unit(kPmu, 0, 0), 8052},
      {5, 4100, 8144}, {5, Unit(kSwitch, 0, 0), 883}, {5, Unit(kPcu, 1, 0), 2864}, {5, Unit(kPmu, 0, 0), 8609},
  };
  for (const Table& t : tables) {
    BitfilePatchOp op{};
    EXPECT_EQ(dbn_utils::get_bitfile_patch_meta(t.target, t.component, 0, &op), 0) << t.target << "/" << t.component;
    EXPECT_EQ(dbn_utils::get_bitfile_patch_meta(t.target, t.component, t.entries - 1, &op), 0);
    EXPECT_EQ(dbn_utils::get_bitfile_patch_meta(t.target, t.component, t.entries, &op), 1);
  }
  BitfilePatchOp op{};
  EXPECT_EQ(dbn_utils::get_bitfile_patch_meta(1, Unit(1, 0, 0), 0, &op), 1);  // kind 1 has no table
  EXPECT_EQ(dbn_utils::get_bitfile_patch_meta(0, 4103, 0, &op), 1);
  EXPECT_EQ(dbn_utils::get_bitfile_patch_meta(6, 4103, 0, &op), 1);
  EXPECT_EQ(dbn_utils::get_bitfile_patch_meta(2, 4103, 0, &op), 0);  // qot uses the qo tables
}

TEST(BitfilePatchMeta, RecordOfReferenceEntries) {
  struct Case {
    uint16_t target;
    uint32_t component, reg;
    uint64_t bit_offset;
    uint16_t size;
    uint32_t chunk;
    uint8_t half;
  };
  const Case cases[] = {
      {1, 4103, 0, 394, 40, 24, 0},
      {1, 6807, 5178, 506, 6, 34, 1},
      {1, Unit(kSwitch, 1, 3), 0, 32, 32, 2, 0},
      {1, Unit(kPmu, 2, 7), 0, 495, 32, 17, 0},
      {4, 7318, 0, 5, 32, 31, 0},
  };
  // Indexed by target. Only targets 1 and 4 have a function because the cases above use no others;
  // a case for another target needs its entry here, or the call goes through a null pointer.
  int64_t (*const offset[])(uint32_t, int32_t, bool) = {nullptr, qo::get_component_byte_offset, nullptr, nullptr,
                                                          jye::get_component_byte_offset};
  for (const Case& c : cases) {
    BitfilePatchOp op{};
    ASSERT_EQ(dbn_utils::get_bitfile_patch_meta(c.target, c.component, c.reg, &op), 0);
    EXPECT_EQ(uint64_t{op.field_meta.bit_offset}, c.bit_offset);
    EXPECT_EQ(unsigned{op.field_meta.size}, c.size);
    EXPECT_EQ(uint32_t{op.field_meta.chunk}, c.chunk);
    EXPECT_EQ(unsigned{op.field_meta.half}, c.half);
    const auto b = static_cast<uint64_t>(offset[c.target](c.component, static_cast<int32_t>(c.chunk), c.half));
    // For register 5178 of AGCU 6807 the field is in chunk 34, the last one. The offset function
    // then returns -1 for chunk 35, and the cast turns it into the all-ones value expected in the
    // record.
    const auto n = static_cast<uint64_t>(offset[c.target](c.component, static_cast<int32_t>(c.chunk) + 1, c.half));
    EXPECT_EQ(uint64_t{op.byte_offset}, b);
    EXPECT_EQ(uint64_t{op.next_byte_offset}, n);
    // The bit offset is counted back from the end of a 64-byte chunk, which is 512 bits. The first
    // case has offset 394, so its position is 512 - 394 = 118 bits after the chunk's start.
    EXPECT_EQ(uint64_t{op.bit_position}, 8 * b + 512 - c.bit_offset);
  }
  // qo AGCU register 5178 lies in the last AGCU chunk: no next chunk.
  BitfilePatchOp op{};
  ASSERT_EQ(dbn_utils::get_bitfile_patch_meta(1, 4103, 5178, &op), 0);
  EXPECT_EQ(uint64_t{op.next_byte_offset}, kNoChunk);
  // A register id without an entry here reads as "no field".
  ASSERT_EQ(dbn_utils::get_bitfile_patch_meta(3, 4099, 5, &op), 0);
  // The lookup itself returned 0, so a caller has to test the size as well as the status before it
  // uses the record.
  EXPECT_EQ(unsigned{op.field_meta.size}, 0u);
}

}  // namespace
