// Worked examples of the qo memory-unit records: bit positions, registered
// places, dumps, field records, patches and the checks that end the process,
// one table per kind of example.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/QoConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {
namespace {

// Each case names a record, the leaves to set with their values, and the bits of the built image
// that are then 1. Bit 0 is the first one built and a leaf's most significant bit comes first:
// scratchpad_bankAddrSelect fills bits 0 to 3, so 3 sets bits 2 and 3. Arrays are laid out from
// the highest index down: cbox_scalarReadSelect_outSelect in pmu_read0_struct has element 2 at 37,
// element 1 at 42 and element 0 at 47, five bits each, so 1, 2 and 3 in elements 0, 1 and 2 set
// bits 51, 45 and 40 with 41.
const BitCase kQoMemoryUnitBitCases[] = {
    {"pmu_scratchpad_struct", {{"minmax_addrDisableMask", 0x80000000}}, {141}},
    {"pmu_scratchpad_struct", {{"tensorOffset1", 1}}, {370}},
    {"pmu_scratchpad_struct", {{"ctxtNext[0]", 1}}, {399}},
    {"pmu_scratchpad_struct", {{"ctxtNext[23]", 1}}, {376}},
    {"pmu_scratchpad_struct", {{"scratchpad_bankAddrSelect", 3}}, {2, 3}},
    {"pmu_read1_struct", {{"EFDoneOR_mask[0]", 1}}, {19}},
    {"pmu_read1_struct", {{"EFDoneOR_mask[18]", 1}}, {1}},
    {"pmu_read1_struct", {{"ctxtStageMask[11]", 3}}, {481, 482}},
    {"pmu_read1_struct", {{"ctxtStageMask[0]", 2}}, {503}},
    {"pmu_read1_struct", {{"static_scalar_destID_table_idx[1]", 1}, {"static_scalar_destID_table_idx[0]", 8}}, {701, 702}},
    {"pmu_read0_struct", {{"EFDoneOR_mask[0]", 1}}, {19}},
    {"pmu_read0_struct", {{"EFDoneOR_mask[18]", 1}}, {1}},
    {"pmu_read0_struct",
     {{"cbox_scalarReadSelect_outSelect[0]", 1}, {"cbox_scalarReadSelect_outSelect[1]", 2},
      {"cbox_scalarReadSelect_outSelect[2]", 3}},
     {40, 41, 45, 51}},
    {"pmu_write1_struct", {{"cbox_scalarReadSelect_outSelect[2]", 16}}, {36}},
    {"pmu_write1_struct", {{"static_scalar_destID_table_idx[0]", 1}}, {730}},
    {"pmu_write_struct", {{"byteEnableConfig[0]", 1}}, {470}},
    {"pmu_write_struct", {{"EFDoneOR_mask[18]", 1}}, {0}},
    {"pmu_destID_table_struct", {{"vector_destID", 8191}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
    {"pmu_scalar_out_static_table_struct", {{"outFifo_scalarOutXbar_sel_ctl[7]", 255}}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"PMU_dword_counter_struct", {{"row[15]", 8192}}, {0}},
    {"PMU_dword_counter_struct", {{"col[0]", 1}}, {447}},
    {"PMU_scalar_fifo_struct", {{"scalar_fifo2_rptr", 4}}, {128}},
    {"PMU_scalar_fifo_struct", {{"scalar_fifo0_wptr", 1}}, {2205}},
    {"pmu_datapath_struct", {{"alu_opA_src[11]", 4}}, {0}},
    {"pmu_datapath_struct", {{"stages_enableSelect_src[0]", 1}}, {767}},
    {"pmu_datapath_struct", {{"stages_result[11][5]", 4}, {"stages_result[0][0]", 1}}, {348, 563}},
    {"pmu_datapath_struct", {{"stages_regEnables[11][5]", 1}, {"stages_regEnables[0][0]", 1}}, {636, 707}},
    {"pmu_shared_struct", {{"Cbarrier0_select", 32}}, {0}},
    {"pmu_shared_struct", {{"autoDecUDCInstr", 1}}, {497}},
    {"pmu_shared_struct", {{"reset_on_exec_enable", 1}}, {2234}},
    {"pmu_shared_struct", {{"destID_table_struct[15].creditDisable", 1}}, {4769}},
    {"pmu_shared_struct", {{"scalar_output_static_table_struct[0].outFifo_scalarOutXbar_sel_ctl[0]", 1}}, {5560}},
    {"pmu_ecf_struct", {{"ecf_rptr1_nbuf1[1]", 8192}}, {0}},
    {"pmu_ecf_struct", {{"ecf_reserved", 16}}, {1400}},
    {"pmu_ecf_struct", {{"ecf_context_rd1", 1}}, {1407}},
    {"pmu_ecf_struct", {{"ecf_quiesce_checkpoint", 1}}, {1412}},
    {"pmu_ecf_struct", {{"ecf_lengthCounter", 1}}, {1586}},
    {"pmu_ecf_struct", {{"ecf_scalar_fifo_structIn.scalar_fifo0_wptr", 1}}, {4260}},
    {"pmu_ecf_struct", {{"ecf_e2e_creditRet_rd1_sw[2]", 1}, {"ecf_e2e_creditRet_wr0_nw[0]", 1}}, {2035, 2054}},
};

TEST(QoMemoryUnitRecords, LeavesLandOnTheirBits) {
  for (const BitCase& c : kQoMemoryUnitBitCases) CheckBits(c);
}

// The three numbers after the record are the id, bit offset and register it starts from; the three
// after the leaf are the id, offset and register expected for it. A -1 among these leaves that
// column out of the case. Arrays take an id but no register: in pmu_scratchpad_struct
// disableOutFifoEmptyCheck has id 34 and register 33, the array ctxtNext takes id 35, and its
// first element in layout order, 23, gets id 36 and register 34. A start offset of 1000 moves
// offsets and leaves registers alone.
const PlaceCase kQoMemoryUnitPlaceCases[] = {
    {"pmu_scratchpad_struct", 0, 0, 0, "scratchpad_bankAddrSelect", 1, 0, 0},
    {"pmu_scratchpad_struct", 0, 0, 0, "addrLoMask", 22, 207, 21},
    {"pmu_scratchpad_struct", 0, 0, 0, "disableOutFifoEmptyCheck", 34, 375, 33},
    {"pmu_scratchpad_struct", 0, 0, 0, "ctxtNext[23]", 36, 376, 34},
    {"pmu_scratchpad_struct", 0, 0, 0, "ctxtNext[0]", 59, 399, 57},
    {"pmu_read1_struct", 0, 0, 0, "QuiesceParticipate", 1, 0, 0},
    {"pmu_read1_struct", 0, 0, 0, "EFDoneOR_mask[18]", 3, 1, 1},
    {"pmu_read1_struct", 0, 0, 0, "EFDoneOR_mask[0]", 21, 19, 19},
    {"pmu_read1_struct", 0, 0, 0, "EFCounter_enable", 22, 20, 20},
    {"pmu_read1_struct", 0, 0, 0, "ctxtStageMask[11]", 276, 481, 258},
    {"pmu_read1_struct", 0, 0, 0, "static_scalar_destID_table_idx[0]", 374, 702, 349},
    {"pmu_read1_struct", 0, 0, 0, "rd1dataXbarConst", -1, 426, 241},
    {"pmu_read1_struct", 0, 0, 0, "minmax_addrMax", -1, 585, 319},
    {"pmu_read0_struct", 0, 0, 0, "EFDoneOR_mask[18]", 3, 1, 1},
    {"pmu_read0_struct", 0, 0, 0, "EFCounter_max_value", 23, 21, 21},
    {"pmu_read0_struct", 0, 0, 0, "cbox_scalarReadSelect_outSelect[0]", 27, 47, 24},
    {"pmu_read0_struct", 0, 0, 0, "rd0dataXbarConst", -1, -1, 284},
    {"pmu_read0_struct", 0, 0, 0, "ctxtStageMask[11]", -1, -1, 314},
    {"pmu_read0_struct", 0, 0, 0, "ctxtStageMask[0]", -1, -1, 325},
    {"pmu_read0_struct", 0, 0, 0, "minmax_addrMin", -1, -1, 374},
    {"pmu_read0_struct", 0, 0, 0, "minmax_addrMax", -1, -1, 375},
    {"pmu_read0_struct", 0, 0, 0, "use_static_scalar_destID", 427, 859, 403},
    {"pmu_read0_struct", 0, 0, 0, "static_scalar_destID_table_idx[1]", 429, 861, 404},
    {"pmu_read0_struct", 0, 0, 0, "static_scalar_destID_table_idx[0]", 430, 865, 405},
    {"pmu_write1_struct", 100, 0, 0, "EFDoneOR_mask[18]", 102, 0, 0},
    {"pmu_write1_struct", 100, 0, 0, "EFDoneOR_mask[0]", 120, 18, 18},
    {"pmu_write1_struct", 100, 0, 0, "EFCounter_enable", 121, 19, 19},
    {"pmu_write1_struct", 0, 0, 0, "byteEnableConfig[7]", 266, 407, 248},
    {"pmu_write1_struct", 0, 0, 0, "byteEnableConfig[0]", 273, 463, 255},
    {"pmu_write1_struct", 0, 0, 0, "wdataXbarConst", -1, 480, -1},
    {"pmu_write1_struct", 0, 0, 0, "static_scalar_destID_table_idx[1]", 376, 723, 349},
    {"pmu_write1_struct", 0, 0, 0, "static_scalar_destID_table_idx[0]", 377, 727, 350},
    {"pmu_write_struct", 0, 0, 0, "EFDoneOR_mask[18]", 2, 0, 0},
    {"pmu_write_struct", 0, 0, 0, "EFCounter_enable", 21, 19, 19},
    {"pmu_write_struct", 0, 0, 0, "byteEnableConfig[7]", 266, 407, 248},
    {"pmu_write_struct", 0, 0, 0, "byteEnableConfig[0]", 273, 463, 255},
    {"pmu_write_struct", 0, 0, 0, "wdataXbarConst", 290, 503, 271},
    {"pmu_write_struct", 0, 0, 0, "minmax_addrMin", 353, 621, -1},
    {"pmu_write_struct", 0, 0, 0, "minmax_addrMax", 354, 653, 332},
    {"pmu_write_struct", 0, 0, 0, "static_scalar_destID_table_idx[1]", 380, 727, 353},
    {"pmu_write_struct", 0, 0, 0, "static_scalar_destID_table_idx[0]", 381, 731, 354},
    {"pmu_destID_table_struct", 7, 0, 0, "creditDisable", 8, 0, 0},
    {"pmu_destID_table_struct", 7, 0, 0, "scalar_vif", 15, 33, 7},
    {"pmu_scalar_out_static_table_struct", 7, 0, 0, "outFifo_scalarOutXbar_sel_ctl[7]", 9, 0, 0},
    {"pmu_scalar_out_static_table_struct", 7, 0, 0, "outFifo_scalarOutXbar_sel_ctl[0]", 16, 56, 7},
    {"PMU_dword_counter_struct", 0, 1000, 0, "row[15]", 2, 1000, 0},
    {"PMU_dword_counter_struct", 0, 1000, 0, "col[15]", 19, 1224, 16},
    {"PMU_scalar_fifo_struct", 0, 0, 0, "scalar_fifo1_value[31]", 9, 134, 6},
    {"PMU_scalar_fifo_struct", 0, 0, 0, "scalar_fifo0_wptr", 77, 2200, 73},
    {"pmu_datapath_struct", 0, 0, 0, "stages_result[11][5]", 93, 348, -1},
    {"pmu_datapath_struct", 0, 0, 0, "stages_result[0][0]", 164, 561, -1},
    {"pmu_datapath_struct", 0, 1000, 0, "stages_enableSelect_src[11]", 291, 1732, -1},
    {"pmu_shared_struct", 0, 1000, 0, "Cbarrier0_select", 1, 1000, 0},
    {"pmu_shared_struct", 0, 1000, 0, "wdataXbar_sel[7][7]", 381, 2122, -1},
    {"pmu_shared_struct", 0, 1000, 0, "alu_imm_value[35]", 671, 4409, -1},
    {"pmu_shared_struct", 0, 1000, 0, "destID_table_struct[15].creditDisable", 743, 5769, -1},
    {"pmu_shared_struct", 0, 1000, 0, "destID_table_struct[0].creditDisable", 878, 6309, -1},
    {"pmu_shared_struct", 0, 1000, 0, "credit_hopCreditLimit[7]", 887, 6345, -1},
    {"pmu_shared_struct", 0, 1000, 0, "scalar_output_static_table_struct[2].outFifo_scalarOutXbar_sel_ctl[7]", 898,
     6369, -1},
    {"pmu_ecf_struct", 0, 1000, 0, "ecf_rptr1_nbuf1[1]", 2, 1000, 0},
    {"pmu_ecf_struct", 0, 1000, 0, "ecf_udc[23]", 63, 2064, -1},
    {"pmu_ecf_struct", 0, 1000, 0, "ecf_dword_structIn.row[15]", 116, 2587, -1},
    {"pmu_ecf_struct", 0, 1000, 0, "ecf_scalar_fifo_structIn.scalar_fifo0_wptr", 254, 5255, 221},
    {"pmu_config_struct", 0, 0, 0, "PMU_shared.destID_table_struct[15].creditDisable", -1, 9030, -1},
    {"pmu_config_struct", 0, 0, 0, "PMU_shared.scalar_output_static_table_struct[2].outFifo_scalarOutXbar_sel_ctl[7]",
     -1, 9630, -1},
};

TEST(QoMemoryUnitRecords, RegistrationPlacesLeaves) {
  for (const PlaceCase& c : kQoMemoryUnitPlaceCases) CheckPlace(c);
  // The cases leave their places in the shared registry, so it is emptied for the tests that
  // follow.
  BaseConstruct::external_storage_.clear();
}

TEST(QoMemoryUnitRecords, ContainersTakeTheirIds) {
  BaseConstruct::external_storage_.clear();
  qo::pmu_scratchpad_struct scratchpad;
  UniqueId counter = 100;
  scratchpad.SetUniqueId(counter);
  EXPECT_EQ(scratchpad.GetUniqueId(), 100);
  EXPECT_EQ(scratchpad.ctxtNext.GetUniqueId(), 135);
  // The record takes 100, its 34 single leaves 101 to 134, the array ctxtNext 135 and the 24
  // elements 136 to 159. The counter ends on the last id given.
  EXPECT_EQ(counter, 159);

  qo::pmu_write1_struct write1;
  counter = 100;
  write1.SetUniqueId(counter);
  EXPECT_EQ(write1.EFDoneOR_mask.GetUniqueId(), 101);
  // The array EFDoneOR_mask holds id 101 and its 19 elements 102 to 120, so the next member gets
  // 121.
  EXPECT_EQ(write1.EFCounter_enable.GetUniqueId(), 121);
  EXPECT_EQ(write1.static_scalar_destID_table_idx.GetUniqueId(), 475);
  EXPECT_EQ(counter, 477);

  qo::pmu_write_struct write;
  // The record takes the counter's value as it stands, and the counter is raised before each
  // member. Starting from -1 therefore gives the record -1 and its first member 0.
  counter = -1;
  write.SetUniqueId(counter);
  EXPECT_EQ(write.GetUniqueId(), -1);
  EXPECT_EQ(write.EFDoneOR_mask.GetUniqueId(), 0);
  EXPECT_EQ(counter, 380);

  qo::pmu_shared_struct shared;
  counter = 0;
  shared.SetUniqueId(counter);
  EXPECT_EQ(shared.wdataXbar_sel.GetUniqueId(), 380);
  EXPECT_EQ(shared.destID_table_struct.GetUniqueId(), 741);
  EXPECT_EQ(shared.destID_table_struct.Range()[15].GetUniqueId(), 742);
  // An element of this table uses nine ids, one for the record and eight for its leaves, and
  // element 15 is numbered first: 742 + 15 * 9 = 877.
  EXPECT_EQ(shared.destID_table_struct.Range()[0].GetUniqueId(), 877);
  EXPECT_EQ(shared.scalar_output_static_table_struct.Range()[2].GetUniqueId(), 896);
  // Here an element uses ten ids: the record, its array and the array's eight elements. Element 2
  // starts at 896, so element 0 starts at 896 + 2 * 10 = 916 and ends at 925, the final counter.
  EXPECT_EQ(shared.scalar_output_static_table_struct.Range()[0].GetUniqueId(), 916);
  EXPECT_EQ(counter, 925);

  ArrayLE<16, qo::pmu_destID_table_struct> table;
  counter = 5;
  table.SetUniqueId(counter);
  EXPECT_EQ(table.Range()[15].GetUniqueId(), 6);
  EXPECT_EQ(table.Range()[14].GetUniqueId(), 15);
  EXPECT_EQ(table.Range()[0].GetUniqueId(), 141);
  // The array itself takes 5 and the elements follow from 15 down, nine ids each. Element 0 starts
  // at 6 + 15 * 9 = 141 and its last leaf gets 149.
  EXPECT_EQ(counter, 149);
}

// The layout of the memory unit's top-level record: each block's first bit,
// its registers and its last id, numbered from 10 with registers from 3.
struct Block {
  // Start of the leaf names that belong to the block. It runs up to the dot after the member or
  // index, so "PMU_write[1]." does not also match the leaves of PMU_write1.
  const char* prefix;
  std::uint32_t bit;
  // Counted from the record's first register; the test adds its start r.
  std::uint32_t first_reg;
  std::uint32_t last_reg;
  // Counted from the record's own id; the test adds u. It is the highest id among the block's
  // leaves.
  int last_id;
};

// Rows follow the layout, so a block's first register is one more than the last register of the
// row above. The bit steps give the widths: 10590 - 9822 = 768 for a datapath and 20183 - 19783 =
// 400 for a scratchpad. Ids also count records and arrays: PMU_shared ends at 1181, the array
// PMU_datapath takes 1182, its element 2 takes 1183, and that element's last leaf has 1485. A
// width changed in one block moves the rows below it.
const Block kQoMemoryUnitBlocks[] = {
    {"PMU_ecf.", 0, 0, 221, 255},
    {"PMU_shared.", 4261, 222, 1090, 1181},
    {"PMU_datapath[2].", 9822, 1091, 1378, 1485},
    {"PMU_datapath[1].", 10590, 1379, 1666, 1788},
    {"PMU_datapath[0].", 11358, 1667, 1954, 2091},
    {"PMU_write[1].", 12126, 1955, 2309, 2474},
    {"PMU_write[0].", 12861, 2310, 2664, 2856},
    {"PMU_write1[1].", 13596, 2665, 3015, 3235},
    {"PMU_write1[0].", 14327, 3016, 3366, 3613},
    {"PMU_read0[2].", 15058, 3367, 3772, 4045},
    {"PMU_read0[1].", 15927, 3773, 4178, 4476},
    {"PMU_read0[0].", 16796, 4179, 4584, 4907},
    {"PMU_read1[2].", 17665, 4585, 4934, 5283},
    {"PMU_read1[1].", 18371, 4935, 5284, 5658},
    {"PMU_read1[0].", 19077, 5285, 5634, 6033},
    {"PMU_scratchpad[1].", 19783, 5635, 5692, 6094},
    {"PMU_scratchpad[0].", 20183, 5693, 5750, 6154},
};

TEST(QoMemoryUnitRecords, TopLevelLayout) {
  // Nonzero starts that differ from each other show an id and a register that are swapped, or a
  // start that is ignored.
  constexpr UniqueId u = 10;
  constexpr std::uint32_t r = 3;
  qo::pmu_config_struct config;
  const auto places = Register(config, Find("pmu_config_struct"), u, 0, r);
  for (const Block& block : kQoMemoryUnitBlocks) {
    SCOPED_TRACE(block.prefix);
    // The minimums start at the largest value and the last id at -1, so a prefix that matches no
    // leaf fails the comparisons below.
    std::uint32_t bit = ~0u, first = ~0u, last = 0;
    int last_id = -1;
    for (const auto& [name, place] : places) {
      // Searching backwards from position 0 can match at position 0 alone, which makes this a test
      // for names that begin with the prefix.
      if (name.rfind(block.prefix, 0) != 0) continue;
      bit = std::min(bit, place.offset);
      first = std::min(first, place.reg);
      last = std::max(last, place.reg);
      last_id = std::max<int>(last_id, place.id);
    }
    EXPECT_EQ(bit, block.bit);
    EXPECT_EQ(first, r + block.first_reg);
    EXPECT_EQ(last, r + block.last_reg);
    EXPECT_EQ(last_id, u + block.last_id);
  }
  // The array's own id comes right after 1181, the last id of PMU_shared. It has no leaf name of
  // its own, so the loop above does not cover it.
  EXPECT_EQ(config.PMU_datapath.GetUniqueId(), u + 1182);
  // An array starts where its highest element starts, here PMU_datapath[2].
  EXPECT_EQ(config.PMU_datapath.Offset(), 9822);
  EXPECT_EQ(config.PMU_scratchpad.GetUniqueId(), u + 6034);
  EXPECT_EQ(config.PMU_read0.Range()[0].Offset(), 16796);
  BaseConstruct::external_storage_.clear();
}

// After the record and the values to set come three settings: whether the record is registered
// first, the indent level, and whether the listed lines are the whole dump or a selection.
// Elements print from index 0 up although the layout runs the other way, so in ctxtNext offsets
// fall from 0x018f to 0x0178. Level 2 moves members and the closing brace four spaces right but
// not the opening brace, which continues the caller's line. Without registration leaves show /0,
// while an array still prints its full width, as in ]/24.
const DumpLinesCase kQoMemoryUnitDumpCases[] = {
    {"pmu_scratchpad_struct",
     {{"scratchpad_bankAddrSelect", 3}, {"addrLoMask", 0xff00}, {"ctxtNext[23]", 1}},
     true,
     0,
     false,
     {"{", "  scratchpad_bankAddrSelect = [0x0000:0]/4 0x3", "  scratchpad_bankAddrSelect1 = [0x0004:1]/4 0x0",
      "  scratchpad_isWriteFifo = [0x0008:2]/1 0x0", "  addrLoMask = [0x00cf:21]/32 0xff00",
      "  disableOutFifoEmptyCheck = [0x0177:33]/1 0x0", "  ctxtNext = [", "    0: [0x018f:57]/1 0x0",
      "    1: [0x018e:56]/1 0x0", "    23: [0x0178:34]/1 0x1", "  ]/24", "}"}},
    {"pmu_scratchpad_struct",
     {{"scratchpad_bankAddrSelect", 3}},
     false,
     0,
     false,
     {"{", "  scratchpad_bankAddrSelect = [0x0000]/0 0x3", "  ctxtNext = [", "    0: [0x0000]/0 0x0", "  ]/24", "}"}},
    {"pmu_scratchpad_struct",
     {},
     false,
     2,
     false,
     {"{", "      scratchpad_bankAddrSelect = [0x0000]/0 0x0", "      ctxtNext = [", "        0: [0x0000]/0 0x0",
      "      ]/24", "    }"}},
    {"pmu_read1_struct",
     {},
     true,
     0,
     false,
     {"  rd1dataXbarConst = [0x01aa:241]/32 0x0", "  ctxtStageMask = [", "    11: [0x01e1:258]/2 0x0",
      "  minmax_addrMax = [0x0249:319]/32 0x0"}},
    {"pmu_read0_struct",
     {},
     true,
     0,
     false,
     {"{", "  QuiesceParticipate = [0x0000:0]/1 0x0", "  EFDoneOR_mask = [", "    0: [0x0013:19]/1 0x0",
      "    1: [0x0012:18]/1 0x0", "  use_static_scalar_destID = [0x035b:403]/2 0x0",
      "  static_scalar_destID_table_idx = [", "    0: [0x0361:405]/4 0x0", "    1: [0x035d:404]/4 0x0", "  ]/8",
      "}"}},
    {"pmu_write1_struct",
     {},
     true,
     0,
     false,
     {"{", "  EFDoneOR_mask = [", "    0: [0x0012:18]/1 0x0", "    1: [0x0011:17]/1 0x0", "    18: [0x0000:0]/1 0x0",
      "  ]/19", "  EFCounter_enable = [0x0013:19]/1 0x0", "  EFCounter_max_value = [0x0014:20]/16 0x0",
      "  cbox_scalarReadSelect_outSelect = [", "    0: [0x002e:23]/5 0x0", "    1: [0x0029:22]/5 0x0",
      "    2: [0x0024:21]/5 0x0", "  ]/15", "  use_static_scalar_destID = [0x02d1:348]/2 0x0",
      "  static_scalar_destID_table_idx = [", "    0: [0x02d7:350]/4 0x0", "    1: [0x02d3:349]/4 0x0", "  ]/8",
      "}"}},
    {"pmu_write_struct",
     {},
     true,
     0,
     false,
     {"{", "  EFDoneOR_mask = [", "    0: [0x0012:18]/1 0x0", "    1: [0x0011:17]/1 0x0", "    18: [0x0000:0]/1 0x0",
      "  ]/19", "  EFCounter_enable = [0x0013:19]/1 0x0", "  EFCounter_max_value = [0x0014:20]/16 0x0",
      "  cbox_scalarReadSelect_outSelect = [", "    0: [0x002e:23]/5 0x0", "    1: [0x0029:22]/5 0x0",
      "    2: [0x0024:21]/5 0x0", "  ]/15", "  wdataXbarConst = [0x01f7:271]/32 0x0",
      "  use_static_scalar_destID = [0x02d5:352]/2 0x0", "  static_scalar_destID_table_idx = [",
      "    0: [0x02db:354]/4 0x0", "    1: [0x02d7:353]/4 0x0", "  ]/8", "}"}},
    {"pmu_destID_table_struct",
     {},
     true,
     0,
     true,
     {"{", "  creditDisable = [0x0000:0]/1 0x0", "  vector_destID = [0x0001:1]/13 0x0",
      "  vector_flow = [0x000e:2]/1 0x0", "  vector_vif = [0x000f:3]/3 0x0", "  vector_VecDestPMU = [0x0012:4]/1 0x0",
      "  scalar_destID = [0x0013:5]/13 0x0", "  scalar_flow = [0x0020:6]/1 0x0", "  scalar_vif = [0x0021:7]/3 0x0",
      "}"}},
    {"pmu_scalar_out_static_table_struct",
     {},
     true,
     0,
     true,
     {"{", "  outFifo_scalarOutXbar_sel_ctl = [", "    0: [0x0038:7]/8 0x0", "    1: [0x0030:6]/8 0x0",
      "    2: [0x0028:5]/8 0x0", "    3: [0x0020:4]/8 0x0", "    4: [0x0018:3]/8 0x0", "    5: [0x0010:2]/8 0x0",
      "    6: [0x0008:1]/8 0x0", "    7: [0x0000:0]/8 0x0", "  ]/64", "}"}},
    {"ArrayLE<2, pmu_scratchpad_struct>",
     {},
     true,
     0,
     false,
     {"[", "  0: {", "    scratchpad_bankAddrSelect = [0x0190:58]/4 0x0", "    ctxtNext = [",
      "      0: [0x031f:115]/1 0x0", "    ]/24", "  }", "  1: {", "    scratchpad_bankAddrSelect = [0x0000:0]/4 0x0",
      "    ctxtNext = [", "      0: [0x018f:57]/1 0x0", "    ]/24", "  }", "]/800"}},
};

TEST(QoMemoryUnitRecords, Dumps) {
  for (const DumpLinesCase& c : kQoMemoryUnitDumpCases) CheckDumpLines(c);
}

const FieldPartCase kQoMemoryUnitFieldCases[] = {
    {"pmu_scratchpad_struct", "", 0, 0, "addrLoMask", 0, 0, 207, 32, -1},
    {"pmu_scratchpad_struct", "", 0, 1000, "addrLoMask", 0, 2, 183, 32, -1},
    {"pmu_scratchpad_struct", "scp", 1000, 0, "scp.addrLoMask", 0, 2, 183, 32, -1},
    {"pmu_scratchpad_struct", "scp", 1000, 0, "scp.ctxtNext[0]", 0, 2, 375, 1, -1},
    {"pmu_read0_struct", "", 0, 0, "rd0dataXbarConst", 0, 1, 52, 32, -1},
    {"pmu_read0_struct", "", 0, 0, "static_scalar_destID_table_idx[0]", 0, 1, 353, 4, -1},
    {"pmu_write1_struct", "", 0, 0, "minmax_addrMax", 0, 1, 138, 32, -1},
    {"pmu_write1_struct", "wr1", 1000, 0, "wr1.header_src[5]", 0, 2, 96, 5, -1},
    {"pmu_write1_struct", "wr1", 1000, 0, "wr1.byteEnableConfig[0]", 0, 2, 439, 8, -1},
    {"pmu_write1_struct", "wr1", 1000, 0, "wr1.minmax_addrMax", 0, 3, 114, 32, -1},
    {"pmu_write_struct", "", 0, 0, "static_scalar_destID_table_idx[0]", 0, 1, 219, 4, -1},
    {"pmu_write_struct", "wr", 1000, 0, "wr.header_src[5]", 0, 2, 96, 5, -1},
    {"pmu_write_struct", "wr", 1000, 0, "wr.byteEnableConfig[0]", 0, 2, 439, 8, -1},
    {"pmu_write_struct", "wr", 1000, 0, "wr.minmax_addrMax", 0, 3, 117, 32, -1},
    {"pmu_config_struct", "", 0, 0, "PMU_scratchpad[1].addrLoMask", 0, 39, 22, 32, -1},
    {"pmu_config_struct", "", 0, 0, "PMU_datapath[2].alu_opA_src[3]", 0, 19, 118, 3, -1},
};

TEST(QoMemoryUnitRecords, FieldRecords) {
  for (const FieldPartCase& c : kQoMemoryUnitFieldCases) CheckFieldPart(c);
}

TEST(QoMemoryUnitRecords, Patches) {
  BaseConstruct::external_storage_.clear();
  qo::pmu_scratchpad_struct scratchpad;
  scratchpad.scratchpad_bankAddrSelect = 5;
  // One-bit elements are packed eight to a byte from the low bit up, so element 23 is bit 7 of
  // byte 2, that is 0x80.
  scratchpad.ctxtNext.GetData()[2] = 0x80;  // element 23
  UniqueId counter = 0;
  std::uint32_t reg = 0;
  scratchpad.SetUniqueId(counter);
  // With an empty root name the leaves are named without a leading dot, which is why the last
  // field record below is plain "ctxtNext[0]".
  scratchpad.SetExternalStorage("", nullptr, 0, reg);

  std::vector<PatchMetadata> patches;
  scratchpad.CollectPatches(patches, 7, {}, {});
  // One patch for each leaf: 34 single leaves and the 24 elements of ctxtNext. The record and the
  // array add none.
  ASSERT_EQ(patches.size(), 58u);
  EXPECT_EQ(patches[0].id, 7u);
  EXPECT_EQ(patches[0].reg, 0u);
  EXPECT_EQ(patches[0].value, 5u);
  // Patches follow the layout, and element 23 is the first of ctxtNext, so the bit set above
  // appears right after the 34 single leaves.
  EXPECT_EQ(patches[34].reg, 34u);
  EXPECT_EQ(patches[34].value, 1u);

  patches.clear();
  scratchpad.CollectPatches(patches, 7, 1000u, {});
  EXPECT_EQ(patches.front().reg, 1000u);
  // A given first register replaces the registered start and the leaves count on from it: 1000 +
  // 57 = 1057.
  EXPECT_EQ(patches.back().reg, 1057u);

  patches.clear();
  // An explicit 0 is a value and not the same as leaving it empty: it replaces the stored 5 and 1
  // as well.
  scratchpad.CollectPatches(patches, 7, {}, 0u);
  for (const PatchMetadata& patch : patches) EXPECT_EQ(patch.value, 0u);

  std::vector<FieldMetadata> fields;
  scratchpad.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 58u);
  EXPECT_EQ(fields.back().name, "ctxtNext[0]");
  // 399 is below 512, so the bit within the line equals the leaf's position in the record.
  EXPECT_EQ(fields.back().bit, 399u);
  BaseConstruct::external_storage_.clear();
}

// The second column tells whether the record gets ids first, the fourth is the offset it is
// registered at. The message names the first member that starts beyond 65535: at 65137 that is the
// last leaf, 65137 + 399 = 65536, while at 65535 the second leaf already fails at 65539. Patches,
// field records and Offset need a registered record, and ids alone do not satisfy them.
const DeathCase kQoMemoryUnitDeathCases[] = {
    {"pmu_scratchpad_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
    {"pmu_scratchpad_struct", 1, DeathCase::kRegister, 65137, "Offset out of bounds (65536 > 65535)"},
    {"pmu_scratchpad_struct", 1, DeathCase::kRegister, 65535, "Offset out of bounds (65539 > 65535)"},
    {"pmu_scratchpad_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
    {"pmu_scratchpad_struct", 1, DeathCase::kPatches, 0, "External storage not initialized"},
    {"pmu_scratchpad_struct", 1, DeathCase::kFields, 0, "External storage not initialized"},
    {"pmu_scratchpad_struct", 1, DeathCase::kOffset, 0, "External storage not initialized"},
    {"pmu_read1_struct", 1, DeathCase::kRegister, 64834, "Offset out of bounds (65536 > 65535)"},
    {"pmu_read0_struct", 1, DeathCase::kRegister, 64671, "Offset out of bounds (65536 > 65535)"},
    {"pmu_write1_struct", 1, DeathCase::kRegister, 64809, "Offset out of bounds (65536 > 65535)"},
    {"pmu_write1_struct", 1, DeathCase::kRegister, 65000, "Offset out of bounds (65538 > 65535)"},
    {"pmu_write_struct", 1, DeathCase::kRegister, 64805, "Offset out of bounds (65536 > 65535)"},
    {"pmu_write_struct", 1, DeathCase::kRegister, 65000, "Offset out of bounds (65536 > 65535)"},
    {"pmu_write_struct", 0, DeathCase::kPatches, 0, "External storage not initialized"},
    {"pmu_ecf_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
    {"pmu_shared_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
};

TEST(QoMemoryUnitRecords, MisuseEndsTheProcess) {
  for (const DeathCase& c : kQoMemoryUnitDeathCases) CheckDeath(c);
}

// A text that ends inside a member fails at that member, whichever way the
// members before it were read: the failure names the member's width and
// first position.
TEST(QoMemoryUnitRecords, ParseRefusesATextTooShort) {
  struct Case {
    const char* record;
    std::size_t length;  // characters of '1'
    // Where the cursor stands when Parse is called; it may lie beyond the end of the text.
    std::size_t start;
    const char* message;
  };
  // An array of one-bit elements is read as one member, so 399 characters fail for all 24 of
  // ctxtNext at 376 and not for the last one alone. In the array of two records, element 1 takes
  // the first 400 characters, and the failure falls in element 0 at 400 + 376 = 776. A start past
  // the end fails on the first member.
  const Case cases[] = {
      {"pmu_scratchpad_struct", 399, 0, "Bit text too short: 24 characters needed at position 376, but the text has 399"},
      {"pmu_scratchpad_struct", 375, 0, "Bit text too short: 1 characters needed at position 375, but the text has 375"},
      {"pmu_scratchpad_struct", 100, 0, "Bit text too short: 14 characters needed at position 94, but the text has 100"},
      {"pmu_scratchpad_struct", 400, 500, "Bit text too short: 4 characters needed at position 500, but the text has 400"},
      {"ArrayLE<2, pmu_scratchpad_struct>", 799, 0,
       "Bit text too short: 24 characters needed at position 776, but the text has 799"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Death death = RunToDeath([&] {
      // The record gets neither ids nor a registration, since parsing depends on neither.
      auto record = Find(c.record).make();
      std::size_t pos = c.start;
      record->Parse(std::string(c.length, '1'), &pos);
    });
    ExpectCheckFail(death, c.message);
  }
}

TEST(QoMemoryUnitRecords, HighestOffsetsThatStoreEveryLeaf) {
  // At these offsets the last leaf starts exactly on 65535, for example 65136 + 399 or 64833 +
  // 702. For the first five records one more is a case in the table of deaths above.
  // pmu_config_struct is 20583 bits long and ends in a one-bit leaf, so its limit is 65535 - 20582
  // = 44953. A leaf added at the end of a record lowers that record's limit.
  for (const auto& [name, offset] : std::vector<std::pair<const char*, std::size_t>>{
           {"pmu_scratchpad_struct", 65136}, {"pmu_read1_struct", 64833}, {"pmu_read0_struct", 64670},
           {"pmu_write1_struct", 64808}, {"pmu_write_struct", 64804}, {"pmu_config_struct", 44953}}) {
    ExpectRegistersCompletely(name, offset);
  }
}

TEST(QoMemoryUnitRecords, ArraysOfRecords) {
  BaseConstruct::external_storage_.clear();
  ArrayLE<3, qo::pmu_read0_struct> read0;
  EXPECT_EQ(read0.Length(), 3u);
  UniqueId counter = 0;
  read0.SetUniqueId(counter);
  // The array takes 0 and each element uses 431 ids, so the last one is 3 * 431 = 1293.
  EXPECT_EQ(counter, 1293);
  std::uint32_t reg = 0;
  read0.SetExternalStorage("PMU_read0", nullptr, 0, reg);
  EXPECT_EQ(read0.Range()[2].Offset(), 0);
  EXPECT_EQ(read0.Range()[1].Offset(), 869);
  // Element 2 comes first and a pmu_read0_struct is 869 bits wide, which puts element 0 at 2 * 869
  // = 1738.
  EXPECT_EQ(read0.Range()[0].Offset(), 1738);
  EXPECT_EQ(read0.Offset(), 0);
  // 406 leaves in each of the three elements; reg ends at the next free register, unlike the id
  // counter, which stays on the last id used.
  EXPECT_EQ(reg, 1218u);
  // Registered again under another name and offset: nothing changes.
  read0.SetExternalStorage("other", nullptr, 5, reg);
  EXPECT_EQ(read0.Range()[0].Offset(), 1738);
  EXPECT_EQ(reg, 1218u);

  // Element 1 of two scratchpads comes first in the text.
  ArrayLE<2, qo::pmu_scratchpad_struct> scratchpads;
  std::string text(800, '0');
  text[0] = '1';    // element 1, first bit of scratchpad_bankAddrSelect
  text[799] = '1';  // element 0, ctxtNext[0]
  std::size_t pos = 0;
  scratchpads.Parse(text, &pos);
  EXPECT_EQ(pos, 800u);
  // The first character is the most significant of four bits, so a single one there reads as 8.
  EXPECT_EQ(scratchpads.Range()[1].scratchpad_bankAddrSelect.ToNumber(), 8u);
  // Element 0 of ctxtNext is the last character of its record and the lowest bit of byte 0.
  EXPECT_EQ(scratchpads.Range()[0].ctxtNext.GetData()[0], 1u);
  BaseConstruct::external_storage_.clear();
}

}  // namespace
}  // namespace qv::spec::testing
