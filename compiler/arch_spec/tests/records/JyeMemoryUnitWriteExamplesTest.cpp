// Worked examples of the jye memory unit's write, write1 and datapath
// records: bit positions, ids, registered places, dumps and the offsets at
// which registration ends the process.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyeConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"

namespace qv::spec::testing {
namespace {

// Checks how three jye records lay their leaves out in a configuration image and what registration
// makes of them. The tables hold one example per row and go to shared checkers, while the longer
// tests drive the records directly. A record is numbered first with SetUniqueId and then placed
// with SetExternalStorage, which draws registers from a running counter; Parse and Build are used
// here without either step. Placements sit in the static external_storage_, which outlives a
// single record, so the tests empty it between records that reuse the same ids.
const BitCase kBitCases[] = {
    {"jye::pmu_write1_struct", {{"EFDoneOR_mask[18]", 1}}, {0}},
    {"jye::pmu_write1_struct", {{"EFDoneOR_mask[0]", 1}}, {18}},
    {"jye::pmu_write1_struct", {{"EFCounter_enable", 1}}, {19}},
    {"jye::pmu_write1_struct", {{"EFCounter_max_value", 0x8001}}, {20, 35}},
    {"jye::pmu_write1_struct",
     {{"cbox_scalarReadSelect_outSelect[3]", 16}, {"cbox_scalarReadSelect_outSelect[0]", 1}},
     {36, 55}},
    {"jye::pmu_write1_struct", {{"vec_done_limit[2][1]", 16}, {"vec_done_limit[0][0]", 1}}, {471, 500}},
    {"jye::pmu_write1_struct", {{"byteEnableConfig[7]", 0x80}, {"byteEnableConfig[0]", 1}}, {531, 594}},
    {"jye::pmu_write1_struct", {{"atomic", 1}, {"atomic_dec", 1}, {"atomic_addr_gen", 1}}, {881, 882, 883}},
    {"jye::pmu_write_struct", {{"EFDoneOR_mask[18]", 1}, {"EFDoneOR_mask[0]", 1}}, {0, 18}},
    {"jye::pmu_write_struct", {{"EFCounter_enable", 1}}, {19}},
    {"jye::pmu_write_struct", {{"EFCounter_max_value", 1}}, {35}},
    {"jye::pmu_write_struct",
     {{"cbox_scalarReadSelect_outSelect[3]", 16}, {"cbox_scalarReadSelect_outSelect[0]", 1}},
     {36, 55}},
    {"jye::pmu_write_struct", {{"vec_done_limit[2][1]", 16}}, {519}},
    {"jye::pmu_write_struct", {{"vec_done_limit[0][0]", 1}}, {548}},
    {"jye::pmu_write_struct", {{"byteEnableConfig[7]", 0x80}, {"byteEnableConfig[0]", 1}}, {580, 643}},
    {"jye::pmu_write_struct", {{"wdataXbarConst", 0x80000001}}, {696, 727}},
    {"jye::pmu_write_struct", {{"ctxtStageMask[11]", 2}, {"ctxtStageMask[0]", 1}}, {768, 791}},
    {"jye::pmu_write_struct", {{"conv_vctr_done_sel", 5}}, {949, 951}},
    {"jye::pmu_datapath_struct", {{"alu_opA_src[0]", 5}}, {33, 35}},
    {"jye::pmu_datapath_struct", {{"alu_opA_src[11]", 4}}, {0}},
    {"jye::pmu_datapath_struct", {{"alu_opcode[11]", 16}, {"alu_opcode[0]", 1}}, {216, 275}},
    {"jye::pmu_datapath_struct", {{"stages_enableSelect_src[0]", 1}}, {851}},
    {"jye::pmu_datapath_struct", {{"stages_input_src[11][5]", 1}, {"stages_input_src[0][0]", 1}}, {336, 407}},
    {"jye::pmu_datapath_struct", {{"stages_result[11][5]", 4}, {"stages_result[0][0]", 1}}, {432, 647}},
    {"jye::pmu_datapath_struct", {{"stages_regEnables[0][0]", 1}}, {791}},
};

// Positions count from the start of the image, arrays run from their highest index down, and a
// value is laid out most significant bit first. So EFCounter_max_value = 0x8001 marks both ends of
// its 16 bits, 20 and 35. In vec_done_limit, six 5-bit elements fill 471 to 500: 16 in [2][1] sets
// the first bit and 1 in [0][0] the last.
TEST(JyeMemoryUnitWriteRecords, LeavesLandOnTheirBits) {
  for (const BitCase& c : kBitCases) CheckBits(c);
}

// Feeding only ones makes each leaf read back as two to the power of its width, minus one, so the
// expected numbers double as width checks: 8388607 means 23 bits for scatterBeat and 65535 means
// 16 for EFCounter_max_value.
TEST(JyeMemoryUnitWriteRecords, AllOnesTextSetsEveryLeafToItsLargestValue) {
  jye::pmu_write1_struct write1;
  const std::string text(884, '1');
  std::size_t pos = 0;
  // Parse moves pos past what it consumed, so 884 afterwards shows that the record took the whole
  // text. The position starts at 0 and has to be reset before the next record is parsed.
  write1.Parse(text, &pos);
  EXPECT_EQ(pos, 884u);
  EXPECT_EQ(write1.EFCounter_max_value.ToNumber(), 65535u);
  EXPECT_EQ(write1.scatterBeat.ToNumber(), 8388607u);
  EXPECT_EQ(write1.wdataXbarConst.ToNumber(), 4294967295u);
  std::vector<std::uint64_t> bytes;
  static_cast<const BaseConstruct&>(write1.byteEnableConfig).Walk([&](const BitsIntegerBase& element) {
    EXPECT_EQ(element.SizeInBits(), 8u);
    bytes.push_back(element.ToNumber());
  });
  EXPECT_EQ(bytes, std::vector<std::uint64_t>(8, 255));
  ConfigBuilder builder;
  write1.Build(builder);
  // 884 bits do not fill whole bytes, so the image is taken at 888 bits, or 111 bytes, and the
  // four padding bits are cut off before the comparison.
  EXPECT_EQ(Image(builder, 888).substr(0, 884), text);

  jye::pmu_datapath_struct datapath;
  pos = 0;
  datapath.Parse(std::string(852, '1'), &pos);
  EXPECT_EQ(pos, 852u);
  std::size_t opcodes = 0;
  // Twelve 5-bit elements, each at most 31, make up the 60 bits from 216 to 275 that the bit table
  // gives for alu_opcode.
  static_cast<const BaseConstruct&>(datapath.alu_opcode).Walk([&](const BitsIntegerBase& element) {
    EXPECT_EQ(element.ToNumber(), 31u);
    ++opcodes;
  });
  EXPECT_EQ(opcodes, 12u);
}

// After the record name come the first id, the base offset and the first register; after the leaf
// name come its id, offset and register. A -1 is a column left open, not a real place: write1
// draws 454 registers for 454 leaves, so wdataXbarConst has one too. Ids run ahead of registers
// because the record and its arrays take ids but no register: EFDoneOR_mask[18] is id 2 behind
// record 0 and array 1, yet register 0.
const PlaceCase kPlaceCases[] = {
    {"jye::pmu_write1_struct", 0, 0, 0, "EFDoneOR_mask[18]", 2, 0, 0},
    {"jye::pmu_write1_struct", 0, 0, 0, "EFDoneOR_mask[0]", 20, 18, 18},
    {"jye::pmu_write1_struct", 0, 0, 0, "EFCounter_enable", 21, 19, 19},
    {"jye::pmu_write1_struct", 0, 0, 0, "EFCounter_max_value", 22, 20, 20},
    {"jye::pmu_write1_struct", 0, 0, 0, "vec_done_limit[2][1]", 346, 471, 325},
    {"jye::pmu_write1_struct", 0, 0, 0, "vec_done_limit[0][0]", 351, 496, 330},
    {"jye::pmu_write1_struct", 0, 0, 0, "writeSpecialCountSelect", 352, 501, -1},
    {"jye::pmu_write1_struct", 0, 0, 0, "byteEnableConfig[7]", 365, 531, 343},
    {"jye::pmu_write1_struct", 0, 0, 0, "byteEnableConfig[0]", 372, 587, 350},
    {"jye::pmu_write1_struct", 0, 0, 0, "useDynamicByteEnable", 373, 595, -1},
    {"jye::pmu_write1_struct", 0, 0, 0, "wdataXbarConst", -1, 609, -1},
    {"jye::pmu_write1_struct", 0, 0, 0, "atomic_addr_gen", 485, 883, 453},
    // Numbered from 1 and registered at 1000.
    {"jye::pmu_write_struct", 1, 1000, 0, "EFDoneOR_mask[18]", 3, 1000, 0},
    {"jye::pmu_write_struct", 1, 1000, 0, "EFDoneOR_mask[0]", 21, 1018, 18},
    {"jye::pmu_write_struct", 1, 1000, 0, "EFCounter_enable", 22, 1019, 19},
    {"jye::pmu_write_struct", 1, 1000, 0, "EFCounter_max_value", 23, 1020, 20},
    {"jye::pmu_write_struct", 1, 1000, 0, "cbox_scalarReadSelect_outSelect[3]", 25, 1036, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "cbox_scalarReadSelect_outSelect[0]", 28, 1051, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "vec_done_limit[2][1]", 397, 1519, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "vec_done_limit[0][0]", 402, 1544, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "vec_done_byte_cnt_rd", 403, 1549, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "byteEnableConfig[7]", 417, 1580, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "byteEnableConfig[0]", 424, 1636, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "useDynamicByteEnable", 425, 1644, -1},
    {"jye::pmu_write_struct", 1, 1000, 0, "conv_vctr_done_sel", 543, 1949, 508},
    {"jye::pmu_datapath_struct", 1, 1000, 0, "alu_opA_src[11]", 3, 1000, 0},
    {"jye::pmu_datapath_struct", 1, 1000, 0, "alu_opA_src[0]", 14, 1033, 11},
    {"jye::pmu_datapath_struct", 1, 1000, 0, "stages_input_src[11][5]", 133, 1336, -1},
    {"jye::pmu_datapath_struct", 1, 1000, 0, "stages_input_src[0][0]", 204, 1407, -1},
    {"jye::pmu_datapath_struct", 1, 1000, 0, "stages_result[0][0]", -1, 1645, -1},
    {"jye::pmu_datapath_struct", 1, 1000, 0, "stages_enableSelect_src[0]", 441, 1849, 419},
};

TEST(JyeMemoryUnitWriteRecords, RegistrationPlacesLeaves) {
  for (const PlaceCase& c : kPlaceCases) CheckPlace(c);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeMemoryUnitWriteRecords, MembersTakeTheirIdsAndOffsets) {
  // Ids are the keys of this table, and the records below are numbered from 0 or 1, so their ids
  // overlap. Clearing before each registration keeps one record from meeting the entries of
  // another.
  BaseConstruct::external_storage_.clear();
  jye::pmu_write1_struct write1;
  UniqueId counter = 0;
  // The counter is passed by reference and ends on the last id handed out, not on the next free
  // one. From 0 the record itself is 0 and the final leaf 485, which makes 486 ids: 454 leaves, 31
  // arrays and the record.
  write1.SetUniqueId(counter);
  EXPECT_EQ(write1.EFDoneOR_mask.GetUniqueId(), 1);
  EXPECT_EQ(write1.EFCounter_enable.GetUniqueId(), 21);
  // A two-dimensional array takes a single id for both dimensions: vec_done_limit is 345, its six
  // elements are 346 to 351, and the next member is 352.
  EXPECT_EQ(write1.vec_done_limit.GetUniqueId(), 345);
  EXPECT_EQ(write1.writeSpecialCountSelect.GetUniqueId(), 352);
  EXPECT_EQ(write1.byteEnableConfig.GetUniqueId(), 364);
  EXPECT_EQ(write1.atomic_addr_gen.GetUniqueId(), 485);
  EXPECT_EQ(counter, 485);
  std::uint32_t reg = 0;
  write1.SetExternalStorage("wr1", nullptr, 0, reg);
  // One register per leaf, since no leaf of this record is wider than 32 bits. Arrays and the
  // record add nothing to the count.
  EXPECT_EQ(reg, 454u);
  EXPECT_EQ(write1.byteEnableConfig.Offset(), 531);
  EXPECT_EQ(write1.vec_done_limit.Offset(), 471);

  BaseConstruct::external_storage_.clear();
  jye::pmu_write_struct write;
  // Starting from 1 gives the record itself id 1 and shifts each member's id up by one compared
  // with a start from 0. Registers are not affected, as they have their own counter.
  counter = 1;
  write.SetUniqueId(counter);
  EXPECT_EQ(write.GetUniqueId(), 1);
  EXPECT_EQ(write.EFDoneOR_mask.GetUniqueId(), 2);
  EXPECT_EQ(write.cbox_scalarReadSelect_outSelect.GetUniqueId(), 24);
  EXPECT_EQ(write.cbox_vecReadSelect_outSelect.GetUniqueId(), 29);
  EXPECT_EQ(write.vec_done_limit.GetUniqueId(), 396);
  EXPECT_EQ(write.byteEnableConfig.GetUniqueId(), 416);
  EXPECT_EQ(counter, 543);
  reg = 0;
  write.SetExternalStorage("wr", nullptr, 1000, reg);
  EXPECT_EQ(reg, 509u);
  EXPECT_EQ(write.EFDoneOR_mask.Offset(), 1000);
  // Offsets are the base plus the position in the image, here 1000 + 519. An array's offset is
  // that of its highest element, which comes first.
  EXPECT_EQ(write.vec_done_limit.Offset(), 1519);
  // Bound a second time: no entry changes and no register is drawn.
  write.SetExternalStorage("again", nullptr, 2000, reg);
  EXPECT_EQ(reg, 509u);
  // The first base still counts: 1000 + 949. Had the second call moved the record, this would read
  // 2949.
  EXPECT_EQ(write.conv_vctr_done_sel.Offset(), 1949);

  BaseConstruct::external_storage_.clear();
  jye::pmu_datapath_struct datapath;
  counter = 1;
  datapath.SetUniqueId(counter);
  EXPECT_EQ(datapath.alu_opA_src.GetUniqueId(), 2);
  EXPECT_EQ(datapath.alu_opA_value.GetUniqueId(), 15);
  EXPECT_EQ(datapath.alu_opcode.GetUniqueId(), 80);
  EXPECT_EQ(datapath.stages_input.GetUniqueId(), 119);
  EXPECT_EQ(datapath.stages_input_src.GetUniqueId(), 132);
  EXPECT_EQ(datapath.stages_pred_input_src.GetUniqueId(), 205);
  EXPECT_EQ(datapath.stages_result.GetUniqueId(), 231);
  EXPECT_EQ(datapath.stages_regEnables.GetUniqueId(), 330);
  EXPECT_EQ(datapath.stages_rot_regEnables.GetUniqueId(), 416);
  EXPECT_EQ(datapath.stages_enableSelect_src.GetUniqueId(), 429);
  EXPECT_EQ(counter, 441);
  reg = 0;
  datapath.SetExternalStorage("dp", nullptr, 1000, reg);
  EXPECT_EQ(reg, 420u);
  EXPECT_EQ(datapath.alu_opA_src.Offset(), 1000);
  EXPECT_EQ(datapath.stages_result.Offset(), 1432);
  // The last member: twelve 3-bit elements from 1816 end the record at 1852, which is the base
  // 1000 plus its 852 bits.
  EXPECT_EQ(datapath.stages_enableSelect_src.Offset(), 1816);
  BaseConstruct::external_storage_.clear();
}

// A registered leaf prints as [offset in hex:register]/width value, so byteEnableConfig[0] at 587
// with register 350 shows 0x024b:350. An unregistered leaf prints [0x0000]/0 whatever its width,
// but still shows its value, and the closing ]/64 still gives the array's true size. Elements are
// listed from index 0 up, against their order in the image, which is why offsets fall from line to
// line. The rows name selected lines, not the full dump.
const DumpCase kDumpCases[] = {
    {"jye::pmu_write1_struct",
     {},
     true,
     0,
     {"{", "  EFDoneOR_mask = [", "    0: [0x0012:18]/1 0x0", "    18: [0x0000:0]/1 0x0", "  ]/19",
      "  EFCounter_enable = [0x0013:19]/1 0x0", "  byteEnableConfig = [", "    0: [0x024b:350]/8 0x0",
      "    1: [0x0243:349]/8 0x0", "    7: [0x0213:343]/8 0x0", "  ]/64", "  atomic_addr_gen = [0x0373:453]/1 0x0",
      "}"}},
    {"jye::pmu_write_struct",
     {{"byteEnableConfig[0]", 0xab}},
     false,
     0,
     {"{", "  EFDoneOR_mask = [", "    0: [0x0000]/0 0x0", "  vec_done_byte_cnt_rd = [0x0000]/0 0x0",
      "  byteEnableConfig = [", "    0: [0x0000]/0 0xab", "  ]/64", "  conv_vctr_done_sel = [0x0000]/0 0x0", "}"}},
    {"jye::pmu_datapath_struct",
     {},
     true,
     0,
     {"{", "  alu_opA_src = [", "    0: [0x0021:11]/3 0x0", "    11: [0x0000:0]/3 0x0", "  ]/36",
      "  stages_input_src = [", "    0: [", "      0: [0x0197:191]/1 0x0", "      5: [0x0192:186]/1 0x0", "    ]/6",
      "    11: [", "      5: [0x0150:120]/1 0x0", "    ]/6", "  ]/72", "  stages_enableSelect_src = [", "  ]/36", "}"}},
};

TEST(JyeMemoryUnitWriteRecords, Dumps) {
  for (const DumpCase& c : kDumpCases) CheckDump(c);
  // The write records never print a read record's field.
  std::string dump;
  jye::pmu_write1_struct().ToString(0, &dump);
  EXPECT_EQ(dump.find("QuiesceParticipate = "), std::string::npos);
}

TEST(JyeMemoryUnitWriteRecords, WalksStartAndEndAtTheImagesEnds) {
  jye::pmu_write1_struct write1;
  std::vector<const BitsIntegerBase*> visited;
  UniqueId counter = 0;
  write1.SetUniqueId(counter);
  std::vector<int> ids;
  static_cast<const BaseConstruct&>(write1).Walk([&](const BitsIntegerBase& leaf) {
    ids.push_back(leaf.GetUniqueId());
    // Comparing addresses shows that the walk hands out the member itself and not a copy, which is
    // what lets the assigning walk further down change the record.
    if (&leaf == &write1.atomic_addr_gen) visited.push_back(&leaf);
  });
  // The walk visits leaves only. Ids reach 485, but the record and its 31 arrays are passed over.
  ASSERT_EQ(ids.size(), 454u);
  EXPECT_EQ(ids.front(), 2);  // EFDoneOR_mask[18]
  EXPECT_EQ(ids.back(), 485);
  EXPECT_EQ(visited.size(), 1u);

  // Every leaf at its largest value builds 952 one bits.
  jye::pmu_write_struct write;
  std::size_t visits = 0;
  write.Walk([&](BitsIntegerBase& leaf) {
    // The value has to be sized per leaf, because assigning a number that needs more bits than the
    // field has ends the process.
    leaf = Ones(leaf.SizeInBits());
    ++visits;
  });
  EXPECT_EQ(visits, 509u);
  ConfigBuilder builder;
  write.Build(builder);
  // 952 bits are exactly 119 bytes, so no padding has to be cut off. An image without a single
  // zero also shows that the 509 leaves leave no gap between them.
  EXPECT_EQ(Image(builder, 952), std::string(952, '1'));
}

const FieldCase kFieldCases[] = {
    {"jye::pmu_write1_struct", "wr1", 0, 0, "wr1.byteEnableConfig[7]", 1, 19, 8, 343},
    {"jye::pmu_write1_struct", "wr1", 0, 0, "wr1.wdataXbarConst", 1, 97, 32, -1},
    {"jye::pmu_write_struct", "", 0, 0, "vec_done_limit[0][0]", 1, 32, 5, -1},
    {"jye::pmu_datapath_struct", "", 0, 0, "stages_result[0][0]", 1, 133, 3, -1},
};

TEST(JyeMemoryUnitWriteRecords, FieldRecords) {
  for (const FieldCase& c : kFieldCases) CheckField(c);
}

// The limit applies to the first bit of a leaf, so the smallest failing base depends on where the
// last leaf starts: 64653 + 883 and 64587 + 949 both give 65536. The last row is about a record
// without ids; numbering from 0 is itself valid, as the write1 rows of the place table show.
const DeathCase kDeathCases[] = {
    {"jye::pmu_write1_struct", 1, DeathCase::kRegister, 64653, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_write_struct", 1, DeathCase::kRegister, 64587, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_datapath_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_datapath_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
};

TEST(JyeMemoryUnitWriteRecords, MisuseEndsTheProcess) {
  for (const DeathCase& c : kDeathCases) CheckDeath(c);
}

// These bases put the first bit of the last leaf on 65535 exactly: 64652 + 883, 64586 + 949, and
// 849 for the datapath record. The 3-bit last leaves of the latter two may run past that offset,
// since only the start is checked. One more would end the process.
TEST(JyeMemoryUnitWriteRecords, HighestOffsetsThatStoreEveryLeaf) {
  ExpectRegistersCompletely("jye::pmu_write1_struct", 64652);
  ExpectRegistersCompletely("jye::pmu_write_struct", 64586);
  ExpectRegistersCompletely("jye::pmu_datapath_struct", 65535 - 849);
}

}  // namespace
}  // namespace qv::spec::testing
