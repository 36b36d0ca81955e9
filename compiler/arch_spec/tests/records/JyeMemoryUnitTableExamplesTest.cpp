// Worked examples of the small records of the jye memory unit's shared block:
// convolution look-up and flow tables, scalar-output and destination-ID table
// entries and the PEU settings, with the arrays that hold them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyeConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"

namespace qv::spec::testing {
namespace {

// Pins down how the small table records map onto a bit image: the bits a field sets, its id and
// offset, its dump text and which misuse is fatal. Case tables name records by string and feed the
// Check helpers, while the other tests use the record types directly. In these layouts a field
// starts with its most significant bit and an array with its last element. Ids must be set before
// registration, which fills the static external_storage_, so tests that register clear it.
const BitCase kJyeMemoryUnitTableBitCases[] = {
    {"jye::pmu_conv_offset_lut_struct", {{"pred[31]", 1}}, {0}},
    {"jye::pmu_conv_offset_lut_struct", {{"pred[0]", 1}}, {31}},
    {"jye::pmu_conv_offset_lut_struct", {{"offset[31]", 32}, {"offset[0]", 1}}, {32, 223}},
    {"jye::pmu_conv_group_lut_struct", {{"start[0]", 63}}, Span(42, 47)},
    {"jye::pmu_conv_group_lut_struct", {{"max[3]", 1}}, {5}},
    {"jye::pmu_flow_struct", {{"o0_table[15]", 1}}, {2}},
    {"jye::pmu_flow_struct", {{"s_table[0]", 4}}, {141}},
    {"jye::pmu_destID_table_struct", {{"creditDisable", 1}, {"vector_destID", 8191}}, Span(0, 13)},
    {"jye::pmu_destID_table_struct", {{"scalar_vif", 4}}, {32}},
    {"jye::pmu_scalar_out_static_table_struct", {{"outFifo_scalarOutXbar_sel_ctl[0]", 255}}, Span(56, 63)},
    {"jye::ArrayLE<16, pmu_destID_table_struct>", {{"[15].creditDisable", 1}, {"[0].creditDisable", 1}}, {0, 525}},
    {"jye::pmu_peu_struct", {{"pwr_lu_rd0", 128}}, {0}},
    {"jye::pmu_peu_struct", {{"wr_kdata", 1}}, {50}},
    {"jye::pmu_peu_struct", {{"wr_kdata", 1024}}, {40}},
    {"jye::pmu_peu_struct", {{"pmu_enable", 1}}, {106}},
    {"jye::pmu_peu_struct", {{"sel_pwr_data", 1}}, {120}},
    {"jye::pmu_peu_struct", {{"switch_port_mask", 1}}, {123}},
    {"jye::pmu_peu_struct", {{"switch_port_mask", 4}}, {121}},
};

// An entry of pmu_destID_table_struct takes 1 + 13 + 1 + 3 + 13 + 1 + 3 = 35 bits, so element 0 of
// sixteen starts at 15 * 35 = 525. In pmu_peu_struct wr_kdata spans bits 40 to 50: 1024 sets the
// first of them and 1 the last.
TEST(JyeMemoryUnitTableRecords, LeavesLandOnTheirBits) {
  for (const BitCase& c : kJyeMemoryUnitTableBitCases) CheckBits(c);
}

TEST(JyeMemoryUnitTableRecords, ParseFillsTheTables) {
  jye::pmu_flow_struct flow;
  std::string text(144, '0');
  // Three characters make one element, so a 1 in the third gives the first leaf, o0_table[15], the
  // value 1 and leaves the other 47 leaves at 0.
  text[2] = '1';
  std::size_t pos = 0;
  flow.Parse(text, &pos);
  EXPECT_EQ(pos, 144u);
  std::vector<std::uint64_t> values;
  static_cast<const BaseConstruct&>(flow).Walk([&](const BitsIntegerBase& leaf) { values.push_back(leaf.ToNumber()); });
  ASSERT_EQ(values.size(), 48u);
  for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(values[k], k == 0 ? 1u : 0u) << k;

  jye::pmu_peu_struct peu;
  pos = 0;
  // With all bits set a field reads back as the largest value of its width, 255 for 8 bits or 2047
  // for 11, which shows how many characters it took.
  peu.Parse(std::string(124, '1'), &pos);
  EXPECT_EQ(pos, 124u);
  EXPECT_EQ(peu.pwr_lu_sw.ToNumber(), 255u);
  EXPECT_EQ(peu.toggle_counter_size.ToNumber(), 15u);
  EXPECT_EQ(peu.rd_kdata.ToNumber(), 2047u);
  EXPECT_EQ(peu.toggle_pmu_ceil.ToNumber(), 127u);
  EXPECT_EQ(peu.switch_scale.ToNumber(), 3u);
  EXPECT_EQ(peu.toggle_mode.ToNumber(), 7u);
  EXPECT_EQ(peu.pmu_enable.ToNumber(), 1u);
}

// The first two numbers are the starting id and base offset; the last three are the leaf's id,
// offset and register. Records and arrays use up ids but no registers. In the array of 16 entries
// each element takes 8 ids, so element 0 has 11 + 15 * 8 = 131 and its scalar_vif 138, with offset
// 525 + 32 = 557 and register 16 * 7 - 1 = 111.
const PlaceCase kJyeMemoryUnitTablePlaceCases[] = {
    {"jye::pmu_conv_offset_lut_struct", 10, 0, 0, "pred[31]", 12, 0, 0},
    {"jye::pmu_conv_offset_lut_struct", 10, 0, 0, "pred[0]", 43, 31, 31},
    {"jye::pmu_conv_offset_lut_struct", 10, 0, 0, "offset[31]", 45, 32, 32},
    {"jye::pmu_conv_offset_lut_struct", 10, 0, 0, "offset[0]", 76, 218, 63},
    {"jye::pmu_scalar_out_static_table_struct", 10, 0, 0, "outFifo_scalarOutXbar_sel_ctl[7]", 12, 0, 0},
    {"jye::pmu_scalar_out_static_table_struct", 10, 0, 0, "outFifo_scalarOutXbar_sel_ctl[0]", 19, 56, 7},
    {"jye::pmu_destID_table_struct", 10, 0, 0, "creditDisable", 11, 0, 0},
    {"jye::pmu_destID_table_struct", 10, 0, 0, "scalar_vif", 17, 32, 6},
    {"jye::ArrayLE<16, pmu_destID_table_struct>", 10, 0, 0, "[15].creditDisable", 12, 0, 0},
    {"jye::ArrayLE<16, pmu_destID_table_struct>", 10, 0, 0, "[0].scalar_vif", 138, 557, 111},
    {"jye::pmu_peu_struct", 1, 1000, 0, "pwr_lu_rd0", 2, 1000, 0},
    {"jye::pmu_peu_struct", 1, 1000, 0, "wr_kdata", 8, 1040, 6},
    {"jye::pmu_peu_struct", 1, 1000, 0, "rd_kdata", -1, 1066, -1},
    {"jye::pmu_peu_struct", 1, 1000, 0, "pmu_enable", 16, 1106, 14},
    {"jye::pmu_peu_struct", 1, 1000, 0, "switch_port_mask", 21, 1121, 19},
};

TEST(JyeMemoryUnitTableRecords, RegistrationPlacesLeaves) {
  for (const PlaceCase& c : kJyeMemoryUnitTablePlaceCases) CheckPlace(c);
  BaseConstruct::external_storage_.clear();
}

// SetUniqueId gives the record the counter's current value and leaves the counter on the last id
// used. An array takes an id before its elements, which are numbered from the last down: pred gets
// x + 1, its 32 elements x + 2 to x + 33, and offset follows with x + 34.
TEST(JyeMemoryUnitTableRecords, MembersAndElementsTakeTheirIds) {
  constexpr UniqueId x = 10;
  UniqueId counter = x;
  jye::pmu_conv_offset_lut_struct offsets;
  offsets.SetUniqueId(counter);
  EXPECT_EQ(offsets.pred.GetUniqueId(), x + 1);
  EXPECT_EQ(offsets.offset.GetUniqueId(), x + 34);
  EXPECT_EQ(counter, x + 66);

  counter = x;
  jye::pmu_conv_group_lut_struct groups;
  groups.SetUniqueId(counter);
  EXPECT_EQ(groups.max.GetUniqueId(), x + 1);
  EXPECT_EQ(groups.start.GetUniqueId(), x + 6);
  EXPECT_EQ(counter, x + 10);

  counter = x;
  jye::pmu_flow_struct flow;
  flow.SetUniqueId(counter);
  EXPECT_EQ(flow.o0_table.GetUniqueId(), x + 1);
  EXPECT_EQ(flow.o1_table.GetUniqueId(), x + 18);
  EXPECT_EQ(flow.s_table.GetUniqueId(), x + 35);
  EXPECT_EQ(counter, x + 51);

  counter = x;
  jye::pmu_scalar_out_static_table_struct scalar_out;
  scalar_out.SetUniqueId(counter);
  EXPECT_EQ(scalar_out.outFifo_scalarOutXbar_sel_ctl.GetUniqueId(), x + 1);
  EXPECT_EQ(counter, x + 9);

  counter = x;
  jye::pmu_destID_table_struct entry;
  entry.SetUniqueId(counter);
  EXPECT_EQ(entry.creditDisable.GetUniqueId(), x + 1);
  EXPECT_EQ(entry.scalar_vif.GetUniqueId(), x + 7);
  EXPECT_EQ(counter, x + 7);

  counter = x;
  ArrayLE<16, jye::pmu_destID_table_struct> table;
  table.SetUniqueId(counter);
  EXPECT_EQ(table.Range()[15].GetUniqueId(), x + 1);
  EXPECT_EQ(table.Range()[0].GetUniqueId(), x + 121);
  EXPECT_EQ(counter, x + 128);

  counter = x;
  ArrayLE<3, jye::pmu_conv_group_lut_struct> group_tables;
  group_tables.SetUniqueId(counter);
  // One group table uses 11 ids (itself, two arrays, eight elements), so element 0 comes 2 * 11 =
  // 22 ids after element 2.
  EXPECT_EQ(group_tables.Range()[2].GetUniqueId(), x + 1);
  EXPECT_EQ(group_tables.Range()[0].GetUniqueId(), x + 23);
  EXPECT_EQ(counter, x + 33);

  counter = 1;
  jye::pmu_peu_struct peu;
  peu.SetUniqueId(counter);
  EXPECT_EQ(counter, 21);

  // After registration an array answers the offset of its last element and
  // keeps an empty name.
  BaseConstruct::external_storage_.clear();
  std::uint32_t reg = 0;
  // The register counter goes up by one for each leaf, here 16 * 7 = 112; the array and its
  // entries add nothing to it.
  table.SetExternalStorage("destID_table_struct", nullptr, 300, reg);
  EXPECT_EQ(table.Offset(), 300);
  EXPECT_EQ(table.Range()[0].Offset(), 300 + 525);
  EXPECT_EQ(BaseConstruct::external_storage_.at(x).name, "");
  EXPECT_EQ(reg, 112u);
  BaseConstruct::external_storage_.clear();
}

// A registered leaf prints as [offset:register]/width value, with offset and value in hex; an
// unregistered one shows offset and width as 0. Arrays print from element 0 up although that
// element lies last in the image, so element 0 of outFifo_scalarOutXbar_sel_ctl has offset 0x38 =
// 56 and register 7. The expected lists leave out some lines of the full dump.
const DumpCase kJyeMemoryUnitTableDumpCases[] = {
    {"jye::pmu_destID_table_struct",
     {{"vector_destID", 0x1abc}},
     true,
     0,
     {"{", "  creditDisable = [0x0000:0]/1 0x0", "  vector_destID = [0x0001:1]/13 0x1abc",
      "  vector_flow = [0x000e:2]/1 0x0", "  vector_vif = [0x000f:3]/3 0x0", "  scalar_destID = [0x0012:4]/13 0x0",
      "  scalar_flow = [0x001f:5]/1 0x0", "  scalar_vif = [0x0020:6]/3 0x0", "}"}},
    {"jye::pmu_scalar_out_static_table_struct",
     {},
     true,
     0,
     {"{", "  outFifo_scalarOutXbar_sel_ctl = [", "    0: [0x0038:7]/8 0x0", "    1: [0x0030:6]/8 0x0",
      "    7: [0x0000:0]/8 0x0", "  ]/64", "}"}},
    {"jye::ArrayLE<3, pmu_conv_group_lut_struct>",
     {},
     true,
     1,
     {"[", "    0: {", "      max = [", "        0: [0x0072:19]/6 0x0", "      ]/24", "    }", "    1: {", "    2: {",
      "      start = [", "        3: [0x0018:4]/6 0x0", "    }", "  ]/144"}},
    {"jye::pmu_peu_struct",
     {},
     false,
     0,
     {"{", "  pwr_lu_rd0 = [0x0000]/0 0x0", "  switch_port_mask = [0x0000]/0 0x0", "}"}},
    {"jye::pmu_flow_struct",
     {},
     true,
     0,
     {"{", "  o0_table = [", "    0: [0x002d:15]/3 0x0", "  ]/48", "  o1_table = [", "  s_table = [",
      "    15: [0x0060:32]/3 0x0", "  ]/48", "}"}},
};

TEST(JyeMemoryUnitTableRecords, Dumps) {
  for (const DumpCase& c : kJyeMemoryUnitTableDumpCases) CheckDump(c);
}

// The bound applies to the bit where a leaf starts, not where it ends. The last leaf, scalar_vif,
// starts at bit 32, so base 65504 gives 65536 and fails, while 65503 gives 65535 and still
// registers completely. Id 0 counts as not set.
const DeathCase kJyeMemoryUnitTableDeathCases[] = {
    {"jye::pmu_destID_table_struct", 1, DeathCase::kRegister, 65504, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_destID_table_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_peu_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
    {"jye::pmu_conv_offset_lut_struct", 1, DeathCase::kFields, 0, "External storage not initialized"},
};

TEST(JyeMemoryUnitTableRecords, MisuseEndsTheProcess) {
  for (const DeathCase& c : kJyeMemoryUnitTableDeathCases) CheckDeath(c);
  ExpectRegistersCompletely("jye::pmu_destID_table_struct", 65503);

  jye::pmu_destID_table_struct entry;
  entry.vector_destID = 8191;
  EXPECT_EQ(entry.vector_destID.ToNumber(), 8191u);
  // 8191 is the largest 13-bit value. Assigning 8192 fails a check that ends the process instead
  // of cutting the value down, hence the call through RunToDeath.
  ExpectCheckFail(RunToDeath([] {
                    jye::pmu_destID_table_struct wide;
                    wide.vector_destID = 8192;
                  }),
                  "value will not fit in bit field");
}

}  // namespace
}  // namespace qv::spec::testing
