// Worked examples of the jye memory unit's scratchpad and read records and of
// the arrays that hold them: bit positions, registered places, dumps, field
// records, patches, walks and the checks that end the process.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyeConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"

namespace qv::spec::testing {
namespace {

// A case names a record, the values to set and the bits that must then be 1. The values mostly
// mark the ends of a field: 0x80001 in the 20-bit scratchpad_fifoSize sets its highest and lowest
// bits, 12 and 31. Where elements 3 and 0 of a 5-bit array take 1 and 16, bits 41 and 52 show the
// last bit of the first element and the first bit of the last. The two array cases differ by 401,
// the width of one scratchpad record.
const BitCase kBitCases[] = {
    {"jye::pmu_scratchpad_struct", {{"scratchpad_bankAddrSelect", 8}}, {0}},
    {"jye::pmu_scratchpad_struct", {{"scratchpad_bankAddrSelect", 9}}, {0, 3}},
    {"jye::pmu_scratchpad_struct", {{"scratchpad_fifoSize", 0x80001}}, {12, 31}},
    {"jye::pmu_scratchpad_struct", {{"scratchpad_localAddrMax1", 0x2001}}, {122, 135}},
    {"jye::pmu_scratchpad_struct", {{"ctxtNext[23]", 1}}, {377}},
    {"jye::pmu_scratchpad_struct", {{"ctxtNext[0]", 1}}, {400}},
    {"jye::pmu_read1_struct", {{"EFDoneOR_mask[18]", 1}}, {1}},
    {"jye::pmu_read1_struct", {{"EFDoneOR_mask[0]", 1}}, {19}},
    {"jye::pmu_read1_struct",
     {{"cbox_scalarReadSelect_outSelect[3]", 1}, {"cbox_scalarReadSelect_outSelect[0]", 16}},
     {41, 52}},
    {"jye::pmu_read1_struct", {{"ctxtStageMask[11]", 2}, {"ctxtStageMask[0]", 1}}, {623, 646}},
    {"jye::pmu_read1_struct", {{"vec_done_limit[2][1]", 16}, {"vec_done_limit[0][0]", 1}}, {455, 484}},
    {"jye::pmu_read1_struct", {{"conv_vctr_done_sel", 4}}, {878}},
    {"jye::pmu_read0_struct", {{"QuiesceParticipate", 1}}, {0}},
    {"jye::pmu_read0_struct", {{"conv_vctr_done_sel", 1}}, {1007}},
    {"jye::pmu_read0_struct", {{"EFCounter_max_value", 0x8001}}, {21, 36}},
    {"jye::pmu_read0_struct", {{"gatherBeat", 4194305}}, {573, 595}},
    {"jye::pmu_read0_struct",
     {{"cbox_scalarReadSelect_outSelect[3]", 1}, {"cbox_scalarReadSelect_outSelect[0]", 16}},
     {41, 52}},
    {"jye::pmu_read0_struct", {{"outFifo_scalarOutXbar_sel[3]", 4}, {"outFifo_scalarOutXbar_sel[0]", 1}}, {945, 956}},
    {"jye::pmu_read0_struct", {{"vec_done_limit[2][1]", 16}, {"vec_done_limit[0][0]", 1}}, {455, 484}},
    {"jye::ArrayLE<2, pmu_scratchpad_struct>", {{"[0].scratchpad_bankAddrSelect", 8}}, {401}},
    {"jye::ArrayLE<2, pmu_scratchpad_struct>", {{"[1].scratchpad_bankAddrSelect", 8}}, {0}},
};

TEST(JyeMemoryUnitReadRecords, LeavesLandOnTheirBits) {
  for (const BitCase& c : kBitCases) CheckBits(c);
}

// Checks that Build and Parse start at the position they are given and move it by exactly the
// record's width: 1008 bits for the first read record and 881 for the second.
TEST(JyeMemoryUnitReadRecords, BuildWritesOnlyItsStretch) {
  jye::pmu_read0_struct read0;
  read0.QuiesceParticipate = 1;
  read0.conv_vctr_done_sel = 1;
  ConfigBuilder builder;
  builder.advance(100);
  read0.Build(builder);
  EXPECT_EQ(builder.offset(), 1108);
  // 1112 is the next multiple of 8 after 1108, so the image is compared with 4 zero bits behind
  // the record as well as the 100 before it.
  const std::string image = Image(builder, 1112);
  std::string expected(1112, '0');
  // The record's first and last bits: 100 + 0 and 100 + 1007. Comparing the whole string proves
  // that no other bit was set.
  expected[100] = expected[1107] = '1';
  EXPECT_EQ(image, expected);

  // Parse from position 5 of an 886-character text ends at 886.
  jye::pmu_read1_struct read1;
  // An all-ones text makes each leaf hold its largest value, whatever its width, so a leaf read
  // too short or too long shows up as a different number.
  std::string text(886, '1');
  std::size_t pos = 5;
  read1.Parse(text, &pos);
  EXPECT_EQ(pos, 886u);
  EXPECT_EQ(read1.rd1dataXbarConst.ToNumber(), 0xffffffffu);
  std::size_t values = 0;
  // The cast picks the const overload of Walk, whose visitor takes const leaves. The elements are
  // 5 bits wide, so all ones give 31.
  static_cast<const BaseConstruct&>(read1.vec_done_limit).Walk([&](const BitsIntegerBase& value) {
    EXPECT_EQ(value.ToNumber(), 31u);
    ++values;
  });
  // Without this count the check inside the visitor would also pass if no element were visited.
  // Three rows of two make 6.
  EXPECT_EQ(values, 6u);

  // Built where it just fits, it ends at the image's last usable position.
  ConfigBuilder full;
  // 49119 + 881 = 50000.
  full.advance(49119);
  read1.Build(full);
  EXPECT_EQ(full.offset(), 50000);
}

// The columns are the record, its first id, its start offset, its first register, a leaf, and then
// the id, offset and register expected for that leaf. The starting numbers are simply added:
// gatherBeat has id 399, offset 573 and register 377 within its record, which become 499, 1573 and
// 384. In the scratchpad, ids run one ahead of registers because the record takes the first id.
// ctxtNext takes id 36 for itself, so its elements run two ahead.
const PlaceCase kPlaceCases[] = {
    {"jye::pmu_scratchpad_struct", 0, 0, 0, "scratchpad_bankAddrSelect", 1, 0, 0},
    {"jye::pmu_scratchpad_struct", 0, 0, 0, "scratchpad_fifoSize1", 8, 32, 7},
    {"jye::pmu_scratchpad_struct", 0, 0, 0, "disableOutFifoEmptyCheck", 35, 376, 34},
    {"jye::pmu_scratchpad_struct", 0, 0, 0, "ctxtNext[23]", 37, 377, 35},
    {"jye::pmu_scratchpad_struct", 0, 0, 0, "ctxtNext[0]", 60, 400, 58},
    {"jye::pmu_read1_struct", 0, 0, 0, "QuiesceParticipate", 1, 0, 0},
    {"jye::pmu_read1_struct", 0, 0, 0, "EFDoneOR_mask[18]", 3, 1, 1},
    {"jye::pmu_read1_struct", 0, 0, 0, "EFDoneOR_mask[0]", 21, 19, 19},
    {"jye::pmu_read1_struct", 0, 0, 0, "EFCounter_enable", 22, 20, 20},
    {"jye::pmu_read1_struct", 0, 0, 0, "cbox_scalarReadSelect_outSelect[3]", 25, 37, 22},
    {"jye::pmu_read1_struct", 0, 0, 0, "cbox_scalarReadSelect_outSelect[0]", 28, 52, 25},
    {"jye::pmu_read1_struct", 0, 0, 0, "vec_done_limit[2][1]", 328, 455, 309},
    {"jye::pmu_read1_struct", 0, 0, 0, "vec_done_limit[0][0]", 333, 480, 314},
    {"jye::pmu_read1_struct", 0, 0, 0, "vec_done_out_sel[1]", 335, 485, 315},
    {"jye::pmu_read1_struct", 0, 0, 0, "vec_done_out_sel[0]", 336, 487, 316},
    {"jye::pmu_read1_struct", 0, 0, 0, "rd1dataXbarConst", 393, 564, 371},
    {"jye::pmu_read1_struct", 0, 0, 0, "minmax_addrMin", 479, 695, 452},
    {"jye::pmu_read1_struct", 0, 0, 0, "minmax_addrMax", 480, 727, 453},
    {"jye::pmu_read1_struct", 0, 0, 0, "conv_vctr_done_sel", 535, 878, 502},
    // Numbered from u = 100, registered at o = 1000 with registers from r = 7.
    {"jye::pmu_read0_struct", 100, 1000, 7, "QuiesceParticipate", 101, 1000, 7},
    {"jye::pmu_read0_struct", 100, 1000, 7, "EFDoneOR_mask[18]", 103, 1001, 8},
    {"jye::pmu_read0_struct", 100, 1000, 7, "EFDoneOR_mask[0]", 121, 1019, 26},
    {"jye::pmu_read0_struct", 100, 1000, 7, "EFCounter_enable", 122, 1020, 27},
    {"jye::pmu_read0_struct", 100, 1000, 7, "cbox_scalarReadSelect_outSelect[3]", 125, 1037, 29},
    {"jye::pmu_read0_struct", 100, 1000, 7, "cbox_scalarReadSelect_outSelect[0]", 128, 1052, 32},
    {"jye::pmu_read0_struct", 100, 1000, 7, "vec_done_limit[2][1]", 428, 1455, 316},
    {"jye::pmu_read0_struct", 100, 1000, 7, "vec_done_limit[0][0]", 433, 1480, 321},
    {"jye::pmu_read0_struct", 100, 1000, 7, "gatherBeat", 499, 1573, 384},
    {"jye::pmu_read0_struct", 100, 1000, 7, "gatherLength", 500, 1596, 385},
    {"jye::pmu_read0_struct", 100, 1000, 7, "rd0dataXbarConst", 509, 1675, 394},
    {"jye::pmu_read0_struct", 100, 1000, 7, "LUTDoneSel", 528, 1731, 413},
    {"jye::pmu_read0_struct", 100, 1000, 7, "minmax_addrMin", 605, 1822, 485},
    {"jye::pmu_read0_struct", 100, 1000, 7, "minmax_addrMax", 606, 1854, 486},
    {"jye::pmu_read0_struct", 100, 1000, 7, "outFifo_vecOut0", 636, 1963, 512},
    {"jye::pmu_read0_struct", 100, 1000, 7, "conv_up_mode[2]", 655, 1997, 529},
    {"jye::pmu_read0_struct", 100, 1000, 7, "conv_up_mode[0]", 657, 1999, 531},
    {"jye::pmu_read0_struct", 100, 1000, 7, "conv_vctr_done_sel", 661, 2005, 535},
};

// The cases reuse the same low ids across different records. The final clear keeps the last case's
// places from being found by later tests.
TEST(JyeMemoryUnitReadRecords, RegistrationPlacesLeaves) {
  for (const PlaceCase& c : kPlaceCases) CheckPlace(c);
  BaseConstruct::external_storage_.clear();
}

// Looks at the containers, which have ids and offsets but no registers, and at what happens when
// an id is registered twice. The table is cleared before each new kind of record because all three
// are numbered from 0.
TEST(JyeMemoryUnitReadRecords, ContainersTakeTheirIdsAndOffsets) {
  BaseConstruct::external_storage_.clear();
  jye::pmu_scratchpad_struct scratchpad;
  UniqueId counter = 0;
  scratchpad.SetUniqueId(counter);
  EXPECT_EQ(scratchpad.GetUniqueId(), 0);
  EXPECT_EQ(scratchpad.ctxtNext.GetUniqueId(), 36);
  // The counter ends on the id of ctxtNext[0], the last leaf. Ids 0 to 60 are 61 in number: 59
  // leaves, the record and ctxtNext.
  EXPECT_EQ(counter, 60);
  std::uint32_t reg = 0;
  scratchpad.SetExternalStorage("sp", nullptr, 0, reg);
  EXPECT_EQ(reg, 59u);
  EXPECT_EQ(scratchpad.ctxtNext.Offset(), 377);
  // Reads the entry stored under the record's own id. A record registered without a parent has an
  // empty parent_id, not an id of 0, which would be a valid parent.
  const ExternalStorage& entry = BaseConstruct::external_storage_.at(0);
  EXPECT_EQ(entry.name, "sp");
  EXPECT_FALSE(entry.parent_id.has_value());
  EXPECT_EQ(entry.offset, 0);
  // Registered once: another name and offset change no entry.
  scratchpad.SetExternalStorage("other", nullptr, 9, reg);
  EXPECT_EQ(reg, 59u);
  EXPECT_EQ(BaseConstruct::external_storage_.at(0).name, "sp");
  EXPECT_EQ(scratchpad.scratchpad_fifoSize1.Offset(), 32);

  // A new record numbered with the same ids finds them registered.
  {
    // Places belong to ids and not to objects. This record never registered anything itself, yet
    // ctxtNext reports 377 and not 1377, and the register counter stays at 500. Code that reuses
    // ids without clearing the table gets the older places without an error.
    jye::pmu_scratchpad_struct again;
    counter = 0;
    again.SetUniqueId(counter);
    std::uint32_t other_reg = 500;
    again.SetExternalStorage("again", nullptr, 1000, other_reg);
    EXPECT_EQ(other_reg, 500u);
    EXPECT_EQ(again.ctxtNext.Offset(), 377);
  }

  // Without this, ids 0 to 60 would still hold scratchpad places and the count below would fall
  // short of 503.
  BaseConstruct::external_storage_.clear();
  auto read1 = std::make_unique<jye::pmu_read1_struct>();
  counter = 0;
  read1->SetUniqueId(counter);
  EXPECT_EQ(counter, 535);
  EXPECT_EQ(read1->vec_done_limit.GetUniqueId(), 327);
  EXPECT_EQ(read1->conv_vctr_done_sel.GetUniqueId(), 535);
  reg = 0;
  read1->SetExternalStorage("rd1", nullptr, 0, reg);
  // 536 ids minus 503 registers leaves 33 containers, counting the record itself.
  EXPECT_EQ(reg, 503u);
  EXPECT_EQ(read1->EFDoneOR_mask.Offset(), 1);
  EXPECT_EQ(read1->vec_done_limit.Offset(), 455);
  EXPECT_EQ(read1->conv_vctr_done_sel.Offset(), 878);

  BaseConstruct::external_storage_.clear();
  jye::pmu_read0_struct read0;
  counter = 0;
  read0.SetUniqueId(counter);
  EXPECT_EQ(counter, 561);
  // The same id and offset as in the other read record. The two agree in the places checked up to
  // here and differ further on, where conv_vctr_done_sel lies at 1005 instead of 878.
  EXPECT_EQ(read0.vec_done_limit.GetUniqueId(), 327);
  reg = 0;
  read0.SetExternalStorage("rd0", nullptr, 0, reg);
  EXPECT_EQ(reg, 529u);
  EXPECT_EQ(read0.EFDoneOR_mask.Offset(), 1);
  EXPECT_EQ(read0.vec_done_limit.Offset(), 455);
  EXPECT_EQ(read0.conv_vctr_done_sel.Offset(), 1005);
  BaseConstruct::external_storage_.clear();
}

// Elements are numbered, placed and parsed from the highest index down, so element 1 comes before
// element 0 throughout.
TEST(JyeMemoryUnitReadRecords, ArraysOfRecords) {
  BaseConstruct::external_storage_.clear();
  ArrayLE<2, jye::pmu_scratchpad_struct> scratchpads;
  EXPECT_EQ(scratchpads.Length(), 2u);
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments. In the next line, 3 * 881 = 2643.
  EXPECT_EQ((ArrayLE<3, jye::pmu_read0_struct>().Length()), 3u);
  EXPECT_EQ((ArrayLE<3, jye::pmu_read1_struct>().SizeInBits()), 2643u);
  UniqueId counter = 0;
  scratchpads.SetUniqueId(counter);
  // One id for the array and 61 for each element: element 1 starts at 1, element 0 at 62, and the
  // last id is 122.
  EXPECT_EQ(counter, 122);
  EXPECT_EQ(scratchpads.GetUniqueId(), 0);
  EXPECT_EQ(scratchpads.Range()[1].GetUniqueId(), 1);
  EXPECT_EQ(scratchpads.Range()[0].GetUniqueId(), 62);

  std::uint32_t reg = 0;
  scratchpads.SetExternalStorage("PMU_scratchpad", nullptr, 0, reg);
  EXPECT_EQ(reg, 118u);
  EXPECT_EQ(scratchpads.Offset(), 0);
  // The array's own entry has an empty name. The name passed in appears only in the entries of its
  // elements, with the index added.
  EXPECT_EQ(BaseConstruct::external_storage_.at(0).name, "");
  const ExternalStorage& one = BaseConstruct::external_storage_.at(1);
  EXPECT_EQ(one.name, "PMU_scratchpad[1]");
  EXPECT_EQ(one.offset, 0);
  EXPECT_EQ(one.parent_id.value(), 0);
  const ExternalStorage& zero = BaseConstruct::external_storage_.at(62);
  EXPECT_EQ(zero.name, "PMU_scratchpad[0]");
  EXPECT_EQ(zero.offset, 401);
  EXPECT_EQ(scratchpads.Range()[0].scratchpad_bankAddrSelect.Name(), "PMU_scratchpad[0].scratchpad_bankAddrSelect");
  // An element's id is followed by that of its first field, so 2 and 63 are the first fields.
  // Element 1 uses registers 0 to 58 and element 0 goes on at 59.
  EXPECT_EQ(BaseConstruct::external_storage_.at(2).register_lo, 0u);    // element 1's first field
  EXPECT_EQ(BaseConstruct::external_storage_.at(63).register_lo, 59u);  // element 0's first field

  // Registered again: the array writes its parent, the elements keep their
  // entries and take no registers.
  jye::pmu_read0_struct parent;  // stands in for the owning record
  // Numbering starts at 500 to keep clear of the array's ids 0 to 122. The parent needs an id but
  // need not be registered itself.
  UniqueId parent_counter = 500;
  parent.SetUniqueId(parent_counter);
  scratchpads.SetExternalStorage("again", &parent, 7, reg);
  EXPECT_EQ(reg, 118u);
  // Arrays and records behave differently here. The array's entry takes the new parent on a second
  // call, while the elements keep their old name and offset, so the 7 passed above has no effect
  // on 401.
  EXPECT_EQ(BaseConstruct::external_storage_.at(0).parent_id.value(), 500);
  EXPECT_EQ(BaseConstruct::external_storage_.at(0).name, "");
  EXPECT_EQ(BaseConstruct::external_storage_.at(62).offset, 401);
  EXPECT_EQ(BaseConstruct::external_storage_.at(62).name, "PMU_scratchpad[0]");

  // Element 1 comes first in the text.
  std::string text(802, '0');
  text[0] = '1';    // element 1, the first bit of scratchpad_bankAddrSelect
  text[801] = '1';  // element 0, ctxtNext[0]
  std::size_t pos = 0;
  scratchpads.Parse(text, &pos);
  EXPECT_EQ(pos, 802u);
  EXPECT_EQ(scratchpads.Range()[1].scratchpad_bankAddrSelect.ToNumber(), 8u);
  // Elements of one bit are packed into words, with element 0 in the lowest bit of the first word.
  // That is the reverse of the text, where element 0 comes last.
  EXPECT_EQ(scratchpads.Range()[0].ctxtNext.GetData()[0], 1u);
  BaseConstruct::external_storage_.clear();
}

// The columns are the record, the values set, whether it is registered first, the indent, and
// lines that must appear in this order, with gaps allowed. An unregistered leaf prints [0x0000]/0,
// with no register and a width of 0, but still shows its value: 0xb stays 0xb. An indent of 2 puts
// fields at 6 spaces and the closing brace at 4. In the array case element 0 is printed first with
// offset 0x0191 = 401, and its last leaf has 0x0321 = 801.
const DumpCase kDumpCases[] = {
    {"jye::pmu_scratchpad_struct",
     {},
     true,
     0,
     {"{", "  scratchpad_bankAddrSelect = [0x0000:0]/4 0x0", "  scratchpad_bankAddrSelect1 = [0x0004:1]/4 0x0",
      "  scratchpad_isWriteFifo = [0x0008:2]/1 0x0", "  scratchpad_isWriteFifo1 = [0x0009:3]/1 0x0",
      "  scratchpad_isReadFifo = [0x000a:4]/1 0x0", "  scratchpad_isReadFifo1 = [0x000b:5]/1 0x0",
      "  scratchpad_fifoSize = [0x000c:6]/20 0x0", "  scratchpad_fifoSize1 = [0x0020:7]/20 0x0",
      "  disableOutFifoEmptyCheck = [0x0178:34]/1 0x0", "  ctxtNext = [", "    0: [0x0190:58]/1 0x0",
      "    1: [0x018f:57]/1 0x0", "    2: [0x018e:56]/1 0x0", "    21: [0x017b:37]/1 0x0",
      "    22: [0x017a:36]/1 0x0", "    23: [0x0179:35]/1 0x0", "  ]/24", "}"}},
    {"jye::pmu_scratchpad_struct",
     {{"scratchpad_bankAddrSelect", 0xb}},
     false,
     2,
     {"{", "      scratchpad_bankAddrSelect = [0x0000]/0 0xb", "      ctxtNext = [", "        0: [0x0000]/0 0x0",
      "      ]/24", "    }"}},
    {"jye::pmu_read1_struct",
     {},
     true,
     0,
     {"{", "  QuiesceParticipate = [0x0000:0]/1 0x0", "  EFDoneOR_mask = [", "    0: [0x0013:19]/1 0x0",
      "    18: [0x0001:1]/1 0x0", "  ]/19", "  vec_done_limit = [", "    0: [", "      0: [0x01e0:314]/5 0x0",
      "      1: [0x01db:313]/5 0x0", "    ]/10", "  ]/30", "  conv_vctr_done_sel = [0x036e:502]/3 0x0", "}"}},
    {"jye::pmu_read0_struct",
     {{"EFCounter_max_value", 48879}},
     true,
     0,
     {"  EFCounter_max_value = [0x0015:21]/16 0xbeef", "  vec_done_limit = [", "    0: [",
      "      0: [0x01e0:314]/5 0x0", "      1: [0x01db:313]/5 0x0", "    ]/10", "    1: [",
      "      0: [0x01d6:312]/5 0x0", "      1: [0x01d1:311]/5 0x0", "    ]/10", "    2: [",
      "      0: [0x01cc:310]/5 0x0", "      1: [0x01c7:309]/5 0x0", "    ]/10", "  ]/30"}},
    {"jye::pmu_read0_struct",
     {{"vec_done_limit[2][1]", 3}},
     false,
     0,
     {"  vec_done_limit = [", "    0: [", "      0: [0x0000]/0 0x0", "    2: [", "      1: [0x0000]/0 0x3",
      "    ]/10", "  ]/30"}},
    {"jye::ArrayLE<2, pmu_scratchpad_struct>",
     {},
     true,
     1,
     {"[", "    0: {", "      scratchpad_bankAddrSelect = [0x0191:59]/4 0x0", "        0: [0x0321:117]/1 0x0",
      "    }", "    1: {", "      scratchpad_bankAddrSelect = [0x0000:0]/4 0x0", "    }", "  ]/802"}},
};

TEST(JyeMemoryUnitReadRecords, Dumps) {
  for (const DumpCase& c : kDumpCases) CheckDump(c);
}

// A dump must only look places up. A lookup that inserted missing ids would leave empty entries
// behind, and the record would then seem registered when it was not.
TEST(JyeMemoryUnitReadRecords, DumpOfANumberedRecordAddsNoEntries) {
  BaseConstruct::external_storage_.clear();
  jye::pmu_scratchpad_struct scratchpad;
  UniqueId counter = 0;
  scratchpad.SetUniqueId(counter);
  std::string first, second;
  scratchpad.ToString(0, &first);
  scratchpad.ToString(0, &second);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(BaseConstruct::external_storage_.empty());
  // The record has ids but no places, so offset and width print as zero, as they do for a record
  // without ids.
  EXPECT_NE(first.find("  ctxtNext = [\n    0: [0x0000]/0 0x0\n"), std::string::npos);
}

// The visiting order is the same as the numbering order, which makes the ids a direct check: they
// must rise from 1 to 60 without the one container in between.
TEST(JyeMemoryUnitReadRecords, WalksFollowTheImage) {
  jye::pmu_scratchpad_struct scratchpad;
  UniqueId counter = 0;
  scratchpad.SetUniqueId(counter);
  std::vector<int> ids;
  static_cast<const BaseConstruct&>(scratchpad).Walk(
      [&](const BitsIntegerBase& leaf) { ids.push_back(leaf.GetUniqueId()); });
  std::vector<int> expected;
  // 60 ids without 36 leaves 59, one for each register of the record.
  for (int id = 1; id <= 60; ++id) {
    if (id != 36) expected.push_back(id);  // 36 is ctxtNext itself
  }
  EXPECT_EQ(ids, expected);

  // A visitor that sets every leaf to 1 reaches every field and element.
  scratchpad.Walk([](BitsIntegerBase& leaf) { leaf = 1; });
  std::string dump;
  scratchpad.ToString(0, &dump);
  for (const std::string& line : Lines(dump)) {
    // Picks out the lines that hold a value. The place is written as [0x0000], with a bracket
    // before the 0x, so the leading space matches the value alone and lines with only brackets are
    // passed over.
    if (line.find(" 0x") != std::string::npos) {
      EXPECT_EQ(line.substr(line.size() - 4), " 0x1") << line;
    }
  }

  jye::pmu_read0_struct read0;
  std::size_t visits = 0;
  read0.Walk([&](BitsIntegerBase& leaf) {
    // Compares addresses on the first visit, which shows that the visitor receives the record's
    // own field and not a copy. Writes made through a visitor depend on this.
    if (visits++ == 0) {
      EXPECT_EQ(&leaf, &read0.QuiesceParticipate);
    }
  });
  EXPECT_EQ(visits, 529u);
  // An empty std::function throws when called. The exception passes through Walk to the caller,
  // unlike the misuse cases below, which end the process.
  EXPECT_THROW(read0.Walk(BaseConstruct::Visitor()), std::bad_function_call);
}

const FieldCase kFieldCases[] = {
    {"jye::pmu_scratchpad_struct", "sp", 0, 0, "sp.scratchpad_fifoSize", 0, 12, 20, 6},
    {"jye::pmu_scratchpad_struct", "sp", 0, 0, "sp.minmax_addrDisableMask", 0, 141, 32, 17},
    {"jye::pmu_scratchpad_struct", "sp", 0, 0, "sp.ctxtNext[0]", 0, 400, 1, 58},
    {"jye::pmu_scratchpad_struct", "", 0, 300, "scratchpad_fifoSize", 0, 312, 20, -1},
    {"jye::pmu_scratchpad_struct", "", 0, 300, "addrLoMask", 0, 507, 32, -1},
    {"jye::pmu_scratchpad_struct", "", 0, 300, "ctxtNext[0]", 1, 188, 1, -1},
    {"jye::pmu_read0_struct", "", 0, 0, "gatherBeat", 1, 61, 23, 377},
    {"jye::pmu_read0_struct", "", 0, 0, "minmax_addrMax", 1, 342, 32, 479},
    {"jye::pmu_read0_struct", "", 0, 0, "conv_vctr_done_sel", 1, 493, 3, 528},
    {"jye::pmu_read0_struct", "", 0, 0, "cbox_readUDCAndTree[6]", 0, 511, 1, -1},
    {"jye::pmu_read0_struct", "", 0, 0, "cbox_readUDCAndTree[5]", 1, 0, 1, -1},
};

TEST(JyeMemoryUnitReadRecords, FieldRecords) {
  for (const FieldCase& c : kFieldCases) CheckField(c);
}

// Patches carry a leaf's value at the time of the call, so values may change after registration
// without registering again. The calls below try the two optional arguments one at a time and then
// leave both out.
TEST(JyeMemoryUnitReadRecords, Patches) {
  BaseConstruct::external_storage_.clear();
  jye::pmu_scratchpad_struct scratchpad;
  scratchpad.scratchpad_bankAddrSelect = 5;
  scratchpad.scratchpad_fifoSize = 0x12345;
  UniqueId counter = 0;
  std::uint32_t reg = 0;
  scratchpad.SetUniqueId(counter);
  scratchpad.SetExternalStorage("sp", nullptr, 0, reg);

  std::vector<PatchMetadata> patches;
  // The third argument moves the register numbers, so that they start at 100 here. Values still
  // come from the fields: register 0 holds scratchpad_bankAddrSelect and register 6
  // scratchpad_fifoSize.
  scratchpad.CollectPatches(patches, 7, 100u, {});
  ASSERT_EQ(patches.size(), 59u);
  for (std::size_t k = 0; k < patches.size(); ++k) {
    EXPECT_EQ(patches[k].id, 7u);
    EXPECT_EQ(patches[k].reg, 100 + k);
    EXPECT_EQ(patches[k].value, k == 0 ? 5u : k == 6 ? 0x12345u : 0u) << k;
  }
  // CollectPatches appends, so the list has to be emptied between calls that are checked on their
  // own.
  patches.clear();
  // The fourth argument replaces the value of each patch. An explicit 0 counts as given and hides
  // the 5 and 0x12345 still stored in the fields, which an empty argument would let through.
  scratchpad.CollectPatches(patches, 7, {}, 0u);
  ASSERT_EQ(patches.size(), 59u);
  EXPECT_EQ(patches[0].reg, 0u);
  for (const PatchMetadata& patch : patches) EXPECT_EQ(patch.value, 0u);

  // Element 5 of ctxtNext alone: register 35 + (23 - 5).
  scratchpad.scratchpad_bankAddrSelect = 0;
  scratchpad.scratchpad_fifoSize = 0;
  // Writes the whole first word, which sets element 5 and clears the other elements kept in that
  // word.
  scratchpad.ctxtNext.GetData()[0] = 1 << 5;
  patches.clear();
  scratchpad.CollectPatches(patches, 1, {}, {});
  scratchpad.CollectPatches(patches, 1, {}, {});  // appends the list again
  ASSERT_EQ(patches.size(), 118u);
  // Two lists of 59 follow one another, so the set element turns up at 53 and again at 59 + 53 =
  // 112.
  for (std::size_t k = 0; k < patches.size(); ++k) EXPECT_EQ(patches[k].value, k % 59 == 53 ? 1u : 0u) << k;
  EXPECT_EQ(patches[53].reg, 53u);

  BaseConstruct::external_storage_.clear();
  jye::pmu_read0_struct read0;
  read0.gatherLength = 0xffffffff;
  counter = 0;
  reg = 0;
  read0.SetUniqueId(counter);
  read0.SetExternalStorage("", nullptr, 0, reg);
  patches.clear();
  read0.CollectPatches(patches, 1, {}, {});
  ASSERT_EQ(patches.size(), 529u);
  for (std::size_t k = 0; k < patches.size(); ++k) {
    EXPECT_EQ(patches[k].reg, k);
    // gatherLength is leaf 378 of this record. Its full 32-bit value arrives in one patch and does
    // not spill into the next register.
    EXPECT_EQ(patches[k].value, k == 378 ? 0xffffffffu : 0u) << k;
  }
  BaseConstruct::external_storage_.clear();
}

// The columns are the record, whether it has ids, the action, the start offset and the message. At
// 65535 the first 4-bit field still fits and the second fails at 65539. At 65136 the record gets
// as far as ctxtNext[0], since 65136 + 400 = 65536. The two read records likewise fail on their
// last field. Registering without ids reports the missing id, but collecting patches without ids
// reports the missing storage.
const DeathCase kDeathCases[] = {
    {"jye::pmu_scratchpad_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_scratchpad_struct", 1, DeathCase::kRegister, 65535, "Offset out of bounds (65539 > 65535)"},
    {"jye::pmu_scratchpad_struct", 1, DeathCase::kRegister, 65136, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_scratchpad_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
    {"jye::pmu_scratchpad_struct", 1, DeathCase::kOffset, 0, "External storage not initialized"},
    {"jye::pmu_scratchpad_struct", 1, DeathCase::kPatches, 0, "External storage not initialized"},
    {"jye::pmu_scratchpad_struct", 1, DeathCase::kFields, 0, "External storage not initialized"},
    {"jye::pmu_read1_struct", 1, DeathCase::kRegister, 64658, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_read0_struct", 1, DeathCase::kRegister, 64531, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_read0_struct", 0, DeathCase::kPatches, 0, "External storage not initialized"},
};

TEST(JyeMemoryUnitReadRecords, MisuseEndsTheProcess) {
  for (const DeathCase& c : kDeathCases) CheckDeath(c);
}

// Each offset is one below a failing one in the table above. The last leaf then starts exactly on
// 65535: 65135 + 400, 64657 + 878 and 64530 + 1005. A record that grows lowers its own limit, so
// these numbers and the failing ones must change together.
TEST(JyeMemoryUnitReadRecords, HighestOffsetsThatStoreEveryLeaf) {
  ExpectRegistersCompletely("jye::pmu_scratchpad_struct", 65135);
  ExpectRegistersCompletely("jye::pmu_read1_struct", 64657);
  ExpectRegistersCompletely("jye::pmu_read0_struct", 64530);
}

}  // namespace
}  // namespace qv::spec::testing
