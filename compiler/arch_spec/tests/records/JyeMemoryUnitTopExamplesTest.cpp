// Worked examples of the jye memory unit's shared and ECF records and of its
// top-level record pmu_config_struct: member positions, ids, the layout of the
// whole unit, dumps and the offsets at which registration ends the process.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyeConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"

namespace qv::spec::testing {
namespace {

// Checks the large records of the unit and how they nest: the ECF block, the shared block and the
// whole configuration that holds both, followed by arrays of datapath, write, read and scratchpad
// blocks. Case tables drive the shared helpers, and the tests between them number a record,
// register it and then read back ids, offsets, names and fields. That order matters, since
// registration needs ids and collecting fields needs registration. Entries go into the static
// external_storage_, where the first registration of an id wins, so tests clear it before and
// after use.
const BitCase kBitCases[] = {
    {"jye::pmu_shared_struct", {{"Cbarrier0_select", 32}}, {0}},
    {"jye::pmu_shared_struct", {{"wdataXbar_sel[7][3]", 32}, {"wdataXbar_sel[0][0]", 1}}, {979, 1170}},
    {"jye::pmu_shared_struct",
     {{"destID_table_struct[15].creditDisable", 1}, {"destID_table_struct[0].scalar_vif", 1}},
     {4243, 4802}},
    {"jye::pmu_shared_struct", {{"conv_offset_lut[2].pred[31]", 1}, {"conv_offset_lut[0].offset[0]", 1}}, {6130, 6801}},
    {"jye::pmu_shared_struct", {{"sm_rd_alu_op_src[1][2]", 8}, {"sm_rd_alu_op_src[0][0]", 1}}, {6939, 6962}},
    {"jye::pmu_shared_struct", {{"peu.pwr_lu_rd0", 128}, {"flowTable.o0_table[15]", 4}}, {5081, 5205}},
    {"jye::pmu_shared_struct", {{"initConstant", 0x80000001}}, {6993, 7024}},
    {"jye::pmu_ecf_struct", {{"ecf_rptr1_nbuf1[1]", 8192}, {"ecf_rptr1_nbuf1[0]", 1}}, {0, 27}},
    {"jye::pmu_ecf_struct", {{"ecf_counterchainIn[17]", 0x80000000}, {"ecf_counterchainIn[0]", 1}}, {488, 1063}},
    {"jye::pmu_ecf_struct", {{"ecf_reserved", 16}}, {1400}},
    {"jye::pmu_ecf_struct", {{"ecf_e2e_vec_creditRet_rd1_sw[2]", 1}, {"ecf_e2e_creditRet_wr0_nw[0]", 1}}, {1737, 1776}},
    {"jye::pmu_ecf_struct", {{"ecf_conv_wr_loc0[0]", 1}}, {2142}},
    {"jye::pmu_config_struct", {{"PMU_datapath[2].alu_opA_src[11]", 4}}, {9168}},
    {"jye::pmu_config_struct", {{"PMU_scratchpad[0].scratchpad_bankAddrSelect", 8}}, {21464}},
    {"jye::pmu_config_struct", {{"PMU_scratchpad[0].ctxtNext[0]", 1}}, {21864}},
};

// A two-dimensional array is laid out from its highest indices down: wdataXbar_sel has 8 * 4
// elements of 6 bits, so [7][3] starts at 979 and [0][0] ends at 979 + 192 - 1 = 1170. Nested
// records add their own offsets: the last entry of destID_table_struct starts at 4243 + 525, and
// its scalar_vif ends at 4802.
TEST(JyeMemoryUnitTopRecords, LeavesLandOnTheirBits) {
  for (const BitCase& c : kBitCases) CheckBits(c);
}

TEST(JyeMemoryUnitTopRecords, SharedMembersTakeTheirIdsAndOffsets) {
  BaseConstruct::external_storage_.clear();
  constexpr UniqueId s = 7;
  jye::pmu_shared_struct shared;
  UniqueId counter = s;
  shared.SetUniqueId(counter);
  EXPECT_EQ(counter, s + 1253);
  // Distances from the record's own id. A two-dimensional array takes one id for itself and one
  // per element, with none for its rows, so wdataXbar_sel at 332 is followed by rdataXbar0_sel at
  // 332 + 33 = 365. The last leaf, initConstant, holds the counter's final value.
  const std::vector<std::pair<const BaseConstruct*, int>> ids = {
      {&shared.Cbarrier0_select, 1},
      {&shared.cbox_incXbar_outSelect, 4},
      {&shared.cbox_decXbar_outSelect, 29},
      {&shared.wdataXbar_sel, 332},
      {&shared.rdataXbar0_sel, 365},
      {&shared.rdataXbar1_sel, 398},
      {&shared.destID_table_struct, 632},
      {&shared.destID_table_struct.Range()[15], 633},
      {&shared.destID_table_struct.Range()[0], 753},
      {&shared.credit_hopCreditLimit, 761},
      {&shared.scalar_output_static_table_struct, 774},
      {&shared.peu, 823},
      {&shared.flowTable, 844},
      {&shared.flowTable.o0_table, 845},
      {&shared.flowTable.o1_table, 862},
      {&shared.flowTable.s_table, 879},
      {&shared.my_logical_tileID, 896},
      {&shared.conv_group_lut, 969},
      {&shared.conv_offset_lut, 1003},
      {&shared.sm, 1205},
      {&shared.sm_rd_alu_op_src, 1238},
      {&shared.sm_rd_alu_op_imm, 1245},
      {&shared.initConstant, 1253},
  };
  for (const auto& [construct, id] : ids) EXPECT_EQ(construct->GetUniqueId(), s + id) << id;

  std::uint32_t reg = 0;
  // 2143 is where the shared block begins in the whole unit, right after the ECF block; with a
  // base other than 0 the offsets below also prove that it is added.
  shared.SetExternalStorage("shared", nullptr, 2143, reg);
  EXPECT_EQ(reg, 1146u);
  const std::vector<std::pair<const BaseConstruct*, int>> offsets = {
      {&shared.Cbarrier0_select, 0},    {&shared.cbox_incXbar_outSelect, 17}, {&shared.wdataXbar_sel, 979},
      {&shared.destID_table_struct, 4243}, {&shared.peu, 5081},            {&shared.flowTable, 5205},
      {&shared.conv_group_lut, 5986},   {&shared.conv_offset_lut, 6130},      {&shared.sm, 6802},
      {&shared.initConstant, 6993},
  };
  for (const auto& [construct, offset] : offsets) EXPECT_EQ(construct->Offset(), 2143 + offset) << offset;

  // Fields in the order of the image: the three selects, then the elements of
  // cbox_incXbar_outSelect from the last down.
  std::vector<FieldMetadata> fields;
  shared.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 1146u);
  EXPECT_EQ(fields[0].name, "shared.Cbarrier0_select");
  EXPECT_EQ(fields[1].name, "shared.Cbarrier1_select");
  EXPECT_EQ(fields[2].name, "shared.restartToken_select");
  EXPECT_EQ(fields[3].name, "shared.cbox_incXbar_outSelect[23]");
  // The array's 24 elements follow the three selects, so element 0 is field 3 + 23 = 26.
  EXPECT_EQ(fields[26].name, "shared.cbox_incXbar_outSelect[0]");
  BaseConstruct::external_storage_.clear();
}

TEST(JyeMemoryUnitTopRecords, SharedWalkReachesNestedRecords) {
  jye::pmu_shared_struct shared;
  std::size_t visits = 0, nested = 0;
  shared.Walk([&](BitsIntegerBase& leaf) {
    ++visits;
    // 1 fits even the one-bit leaves; a larger value would fail the width check there.
    leaf = 1;
  });
  EXPECT_EQ(visits, 1146u);
  for (BaseConstruct* record : std::vector<BaseConstruct*>{&shared.peu, &shared.flowTable,
                                                          &shared.destID_table_struct,
                                                          &shared.scalar_output_static_table_struct,
                                                          &shared.conv_group_lut, &shared.conv_offset_lut}) {
    record->Walk([&](BitsIntegerBase& leaf) {
      EXPECT_EQ(leaf.ToNumber(), 1u);
      ++nested;
    });
  }
  // In the order of the list: 20 + 48 + 112 + 24 + 24 + 192 leaves. Reading 1 through the members
  // shows that the outer walk wrote to the nested records themselves.
  EXPECT_EQ(nested, 420u);
  // Walk calls the visitor without testing it first, so an empty one throws as an empty
  // std::function does.
  EXPECT_THROW(shared.Walk(BaseConstruct::Visitor()), std::bad_function_call);
}

TEST(JyeMemoryUnitTopRecords, EcfMembersTakeTheirIdsAndOffsets) {
  BaseConstruct::external_storage_.clear();
  jye::pmu_ecf_struct ecf;
  UniqueId counter = 100;
  ecf.SetUniqueId(counter);
  EXPECT_EQ(counter, 316);
  EXPECT_EQ(ecf.GetUniqueId(), 100);
  EXPECT_EQ(ecf.ecf_rptr1_nbuf1.GetUniqueId(), 101);
  EXPECT_EQ(ecf.ecf_rptr0_nbuf1.GetUniqueId(), 104);
  EXPECT_EQ(ecf.ecf_counterchainIn.GetUniqueId(), 143);
  EXPECT_EQ(ecf.ecf_udc.GetUniqueId(), 162);
  EXPECT_EQ(ecf.ecf_reserved.GetUniqueId(), 187);
  EXPECT_EQ(ecf.ecf_conv_wr_loc0.GetUniqueId(), 313);
  std::vector<int> first_ids;
  static_cast<const BaseConstruct&>(ecf).Walk([&](const BitsIntegerBase& leaf) {
    if (first_ids.size() < 2) {
      EXPECT_EQ(leaf.SizeInBits(), 14u);
      first_ids.push_back(leaf.GetUniqueId());
    }
  });
  // The array itself has id 101, so the first leaves visited are its elements, [1] with 102 and
  // then [0] with 103.
  EXPECT_EQ(first_ids, (std::vector<int>{102, 103}));

  std::uint32_t reg = 0;
  ecf.SetExternalStorage("ecf", nullptr, 0, reg);
  EXPECT_EQ(reg, 174u);
  EXPECT_EQ(ecf.ecf_reserved.Offset(), 1400);
  EXPECT_EQ(ecf.ecf_conv_wr_loc0.Offset(), 2110);
  // The ids already have entries, so this call changes nothing: the base of 5 is not added and the
  // register counter stays at 174.
  ecf.SetExternalStorage("again", nullptr, 5, reg);
  EXPECT_EQ(reg, 174u);
  EXPECT_EQ(ecf.ecf_reserved.Offset(), 1400);
  BaseConstruct::external_storage_.clear();
}

// The blocks of a whole unit in its image: each block's first bit, and the
// array elements' own registered offsets.
struct Block {
  const char* prefix;
  std::uint32_t bit;
};

// Each start is the previous one plus that block's size. The shared block has 7025 bits, so
// PMU_datapath[2] begins at 2143 + 7025 = 9168; a datapath element has 852, which puts [1] at
// 10020. The last scratchpad has 401 bits and ends the image at 21865.
const Block kBlocks[] = {
    {"PMU_ecf.", 0},
    {"PMU_shared.", 2143},
    {"PMU_datapath[2].", 9168},
    {"PMU_datapath[1].", 10020},
    {"PMU_datapath[0].", 10872},
    {"PMU_write[1].", 11724},
    {"PMU_write[0].", 12676},
    {"PMU_write1[1].", 13628},
    {"PMU_write1[0].", 14512},
    {"PMU_read0[2].", 15396},
    {"PMU_read0[1].", 16404},
    {"PMU_read0[0].", 17412},
    {"PMU_read1[2].", 18420},
    {"PMU_read1[1].", 19301},
    {"PMU_read1[0].", 20182},
    {"PMU_scratchpad[1].", 21063},
    {"PMU_scratchpad[0].", 21464},
};

TEST(JyeMemoryUnitTopRecords, TopLevelLayout) {
  const RegistryRecord& r = Find("jye::pmu_config_struct");
  // A prefix that matches no leaf keeps the largest value and so fails the comparison below.
  std::vector<std::uint32_t> first(sizeof(kBlocks) / sizeof(kBlocks[0]), ~0u);
  for (const Leaf& leaf : Leaves(r, "")) {
    for (std::size_t b = 0; b < first.size(); ++b) {
      // rfind with position 0 tests only the start of the name. The bracket and dot in the
      // prefixes keep PMU_write[1] apart from PMU_write1[1].
      if (leaf.name.rfind(kBlocks[b].prefix, 0) == 0) first[b] = std::min(first[b], leaf.offset);
    }
  }
  for (std::size_t b = 0; b < first.size(); ++b) EXPECT_EQ(first[b], kBlocks[b].bit) << kBlocks[b].prefix;

  BaseConstruct::external_storage_.clear();
  auto config = std::make_unique<jye::pmu_config_struct>();
  constexpr UniqueId k = 3;
  UniqueId counter = k;
  config->SetUniqueId(counter);
  EXPECT_EQ(config->GetUniqueId(), k);
  EXPECT_EQ(config->PMU_ecf.GetUniqueId(), k + 1);
  EXPECT_EQ(config->PMU_datapath.Range()[2].GetUniqueId(), config->PMU_datapath.GetUniqueId() + 1);
  EXPECT_EQ(counter, k + 8274);
  std::uint32_t reg = 0;
  config->SetExternalStorage("pmu", nullptr, 0, reg);
  EXPECT_EQ(reg, 7720u);
  EXPECT_EQ(config->PMU_datapath.Range()[2].Offset(), 9168);
  EXPECT_EQ(config->PMU_datapath.Range()[0].Offset(), 10872);
  EXPECT_EQ(config->PMU_write1.Range()[0].Offset(), 14512);
  EXPECT_EQ(config->PMU_scratchpad.Range()[0].Offset(), 21464);
  // An array answers with the offset of its highest element, here [2], which lies first in the
  // image.
  EXPECT_EQ(config->PMU_read1.Offset(), 18420);
  for (const BaseConstruct* array : std::vector<const BaseConstruct*>{
           &config->PMU_datapath, &config->PMU_write, &config->PMU_write1, &config->PMU_read0, &config->PMU_read1,
           &config->PMU_scratchpad}) {
    EXPECT_EQ(BaseConstruct::external_storage_.at(array->GetUniqueId()).name, "");
  }
  // The leaf's name holds the full path although the entry of the array above it has an empty
  // name.
  EXPECT_EQ(config->PMU_read0.Range()[1].QuiesceParticipate.Name(), "pmu.PMU_read0[1].QuiesceParticipate");

  // Bound again under another name: every entry stays.
  config->SetExternalStorage("other", nullptr, 100, reg);
  EXPECT_EQ(reg, 7720u);
  EXPECT_EQ(config->PMU_read0.Range()[1].QuiesceParticipate.Name(), "pmu.PMU_read0[1].QuiesceParticipate");
  EXPECT_EQ(config->PMU_scratchpad.Range()[0].Offset(), 21464);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeMemoryUnitTopRecords, TextPositionsReachTheirBlocks) {
  auto config = std::make_unique<jye::pmu_config_struct>();
  // One character per bit of the whole unit. Position 9168 is the top bit of the 3-bit
  // PMU_datapath[2].alu_opA_src[11], giving 4, and 21464 is the top bit of the 4-bit
  // scratchpad_bankAddrSelect, giving 8.
  std::string text(21865, '0');
  text[9168] = '1';
  text[21464] = '1';
  std::size_t pos = 0;
  config->Parse(text, &pos);
  EXPECT_EQ(pos, 21865u);
  EXPECT_EQ(config->PMU_scratchpad.Range()[0].scratchpad_bankAddrSelect.ToNumber(), 8u);
  std::vector<std::uint64_t> opa;
  static_cast<const BaseConstruct&>(config->PMU_datapath.Range()[2].alu_opA_src)
      .Walk([&](const BitsIntegerBase& element) { opa.push_back(element.ToNumber()); });
  ASSERT_EQ(opa.size(), 12u);
  EXPECT_EQ(opa.front(), 4u);  // element 11, its most significant bit
}

// The unregistered configuration prints its leaves with width 0, yet its arrays still show their
// real size, such as 3 * 852 = 2556 for PMU_datapath. In the registered ECF dump the final leaf
// has register 173, the last of 174, and offset 0x854 = 2110 + 2 * 11 = 2132.
const DumpCase kDumpCases[] = {
    {"jye::pmu_config_struct",
     {},
     false,
     0,
     {"{", "  PMU_ecf = {", "    ecf_rptr1_nbuf1 = [", "  }", "  PMU_shared = {", "    peu = {",
      "      pwr_lu_rd0 = [0x0000]/0 0x0", "    }", "  PMU_datapath = [", "    0: {", "    1: {", "    2: {",
      "  ]/2556", "  PMU_write = [", "  ]/1904", "  PMU_write1 = [", "  ]/1768", "  PMU_read0 = [", "  ]/3024",
      "  PMU_read1 = [", "  ]/2643", "  PMU_scratchpad = [", "  ]/802", "}"}},
    {"jye::pmu_ecf_struct",
     {},
     true,
     0,
     {"{", "  ecf_rptr1_nbuf1 = [", "    0: [0x000e:1]/14 0x0", "    1: [0x0000:0]/14 0x0", "  ]/28",
      "  ecf_reserved = [0x0578:70]/5 0x0", "  ecf_conv_wr_loc0 = [", "    0: [0x0854:173]/11 0x0", "  ]/33", "}"}},
};

TEST(JyeMemoryUnitTopRecords, Dumps) {
  for (const DumpCase& c : kDumpCases) CheckDump(c);
}

// The smallest failing base is 65536 minus the start of the record's last leaf: 6993 for the
// shared block gives 58543, 2132 for ECF gives 63404 and 21864 for the whole unit gives 43672.
// Collecting fields from a record without an id reports the missing storage, not the missing id.
const DeathCase kDeathCases[] = {
    {"jye::pmu_shared_struct", 1, DeathCase::kRegister, 58543, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_ecf_struct", 1, DeathCase::kRegister, 63404, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_ecf_struct", 1, DeathCase::kFields, 0, "External storage not initialized"},
    {"jye::pmu_ecf_struct", 0, DeathCase::kFields, 0, "External storage not initialized"},
    {"jye::pmu_config_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_config_struct", 1, DeathCase::kRegister, 43672, "Offset out of bounds (65536 > 65535)"},
    {"jye::pmu_config_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
    {"jye::pmu_config_struct", 1, DeathCase::kPatches, 0, "External storage not initialized"},
};

TEST(JyeMemoryUnitTopRecords, MisuseEndsTheProcess) {
  for (const DeathCase& c : kDeathCases) CheckDeath(c);
}

// Each base is one below the smallest failing one, so the last leaf starts exactly at 65535, for
// example 43671 + 21864.
TEST(JyeMemoryUnitTopRecords, HighestOffsetsThatStoreEveryLeaf) {
  ExpectRegistersCompletely("jye::pmu_shared_struct", 58542);
  ExpectRegistersCompletely("jye::pmu_ecf_struct", 63403);
  ExpectRegistersCompletely("jye::pmu_config_struct", 43671);
}

}  // namespace
}  // namespace qv::spec::testing
