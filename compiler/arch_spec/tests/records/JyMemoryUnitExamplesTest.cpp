// Worked examples of the jy memory-unit records: bit positions, registered
// places, ids, dumps, field records and the checks that end the process.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"

namespace qv::spec::testing {
namespace {

// Pins how the jy memory-unit records place, number, register, print and reject, using literal
// numbers that can be worked out by hand. Most tests are tables that name a record type and a leaf
// by string and pass each row to a check helper, while the container tests drive the records
// directly. There the calls have an order: SetUniqueId numbers a record, SetExternalStorage then
// gives it offsets and registers, and Offset and CollectPatches depend on that. Registrations
// collect in BaseConstruct::external_storage_, which belongs to the class rather than to a record,
// so tests that register records themselves clear it.
TEST(JyMemoryUnitRecords, LeavesLandOnTheirBits) {
  // A row sets leaves to values and lists the bits that must then be set, counted from the
  // record's start. A leaf's most significant bit comes first: alu_opA_src[0] covers bits 33 to
  // 35, so 5, binary 101, sets 33 and 35. Arrays run from the highest index down, which puts
  // alu_opA_src[11] at bits 0 to 2. Nested records add their own start: PMU_datapath[0] begins at
  // 10658 inside jy::pmu_config_struct, so its last bit, 767, lands on 11425.
  const BitCase cases[] = {
      {"jy::pmu_scratchpad_struct", {{"scratchpad_fifoSize", 0xfffff}}, Span(12, 31)},
      {"jy::pmu_scratchpad_struct", {{"ctxtNext[23]", 1}}, {376}},
      {"jy::pmu_scratchpad_struct", {{"ctxtNext[0]", 1}}, {399}},
      {"jy::pmu_read1_struct", {{"EFDoneOR_mask[18]", 1}}, {1}},
      {"jy::pmu_read1_struct", {{"EFDoneOR_mask[0]", 1}}, {19}},
      {"jy::pmu_read1_struct", {{"header_src[5]", 16}}, {140}},
      {"jy::pmu_read1_struct", {{"rd1dataXbarConst", 0x80000000}}, {423}},
      {"jy::pmu_read1_struct", {{"static_scalar_destID_table_idx[1]", 8}}, {696}},
      {"jy::pmu_read1_struct", {{"skip_dummy_read", 1}}, {704}},
      {"jy::pmu_read0_struct", {{"EFCounter_max_value", 0x8000}}, {21}},
      {"jy::pmu_read0_struct", {{"cbox_scalarReadSelect_outSelect[2]", 16}}, {37}},
      {"jy::pmu_read0_struct", {{"cbox_scalarReadSelect_outSelect[0]", 1}}, {51}},
      {"jy::pmu_read0_struct", {{"rd0dataXbarConst", 0x80000000}}, {467}},
      {"jy::pmu_read0_struct", {{"static_scalar_destID_table_idx[1]", 8}}, {755}},
      {"jy::pmu_read0_struct", {{"static_scalar_destID_table_idx[0]", 1}}, {762}},
      {"jy::pmu_read0_struct", {{"skip_dummy_read", 1}}, {763}},
      {"jy::pmu_write1_struct", {{"EFDoneOR_mask[18]", 1}}, {0}},
      {"jy::pmu_write1_struct", {{"EFCounter_max_value", 0x8000}}, {20}},
      {"jy::pmu_write1_struct", {{"byteEnableConfig[7]", 0x80}}, {426}},
      {"jy::pmu_write1_struct", {{"wdataXbarConst", 0x80000000}}, {504}},
      {"jy::pmu_write1_struct", {{"static_scalar_destID_table_idx[1]", 8}}, {746}},
      {"jy::pmu_write1_struct", {{"static_scalar_destID_table_idx[0]", 1}}, {753}},
      {"jy::pmu_write_struct", {{"EFCounter_enable", 1}}, {19}},
      {"jy::pmu_write_struct", {{"byteEnableConfig[7]", 128}}, {426}},
      {"jy::pmu_write_struct", {{"byteEnableConfig[0]", 1}}, {489}},
      {"jy::pmu_write_struct", {{"wrScalar2VecBcast_vec", 1}}, {500}},
      {"jy::pmu_write_struct", {{"wdataXbarConst", 0x80000000}}, {527}},
      {"jy::pmu_write_struct", {{"permute", 1}}, {711}},
      {"jy::pmu_write_struct", {{"static_scalar_destID_table_idx[1]", 8}}, {750}},
      {"jy::pmu_write_struct", {{"static_scalar_destID_table_idx[0]", 1}}, {757}},
      {"jy::pmu_datapath_struct", {{"alu_opA_src[11]", 7}, {"alu_opA_src[0]", 5}}, {0, 1, 2, 33, 35}},
      {"jy::pmu_datapath_struct", {{"stages_regEnables[0][0]", 1}}, {707}},
      {"jy::pmu_datapath_struct", {{"stages_enableSelect_src[0]", 1}}, {767}},
      {"jy::pmu_destID_table_struct", {{"vector_destID", 0x1fff}}, Span(1, 13)},
      {"jy::pmu_destID_table_struct", {{"vector_vif", 5}}, {15, 17}},
      {"jy::pmu_destID_table_struct", {{"scalar_vif", 1}}, {35}},
      {"jy::pmu_scalar_out_static_table_struct", {{"outFifo_scalarOutXbar_sel_ctl[7]", 0x80}}, {0}},
      {"jy::pmu_scalar_out_static_table_struct", {{"outFifo_scalarOutXbar_sel_ctl[0]", 1}}, {63}},
      {"jy::pmu_scalar_out_static_table_struct", {{"outFifo_scalarOutXbar_sel_ctl[6]", 0xff}}, Span(8, 15)},
      {"jy::pmu_peu_struct", {{"pwr_lu_rd0", 0x80}}, {0}},
      {"jy::pmu_peu_struct", {{"wr_kdata", 0x7ff}}, Span(32, 42)},
      {"jy::pmu_peu_struct", {{"pmu_enable", 1}}, {98}},
      {"jy::pmu_peu_struct", {{"switch_scale", 1}}, {108}},
      {"jy::pmu_peu_struct", {{"toggle_mode", 4}}, {109}},
      {"jy::pmu_peu_struct", {{"sel_pwr_data", 1}}, {112}},
      {"jy::PMU_scalar_fifo_struct", {{"scalar_fifo2_value[3]", 0x80000000}}, {0}},
      {"jy::PMU_scalar_fifo_struct", {{"scalar_fifo2_value[0]", 1}}, {127}},
      {"jy::PMU_scalar_fifo_struct", {{"scalar_fifo2_rptr", 4}}, {128}},
      {"jy::PMU_scalar_fifo_struct", {{"scalar_fifo2_wptr", 1}}, {133}},
      {"jy::PMU_scalar_fifo_struct", {{"scalar_fifo1_value[31]", 0x80000000}}, {134}},
      {"jy::PMU_scalar_fifo_struct", {{"scalar_fifo0_value[0]", 0xffffffff}}, Span(2162, 2193)},
      {"jy::PMU_scalar_fifo_struct", {{"scalar_fifo0_wptr", 1}}, {2205}},
      {"jy::pmu_shared_struct", {{"Cbarrier0_select", 33}}, {0, 5}},
      {"jy::pmu_shared_struct", {{"reset_on_exec_enable", 1}}, {1595}},
      {"jy::pmu_shared_struct", {{"cbox_incXbar_outSelect[0]", 128}}, {201}},
      {"jy::pmu_shared_struct", {{"wdataXbar_sel[7][3]", 3}}, {983, 984}},
      {"jy::pmu_shared_struct", {{"destID_table_struct[15].creditDisable", 1}}, {4242}},
      {"jy::pmu_shared_struct", {{"scalar_output_static_table_struct[0].outFifo_scalarOutXbar_sel_ctl[0]", 1}},
       {5033}},
      {"jy::pmu_shared_struct", {{"peu.sel_pwr_data", 1}}, {5178}},
      {"jy::pmu_ecf_struct", {{"ecf_rptr1_nbuf1[0]", 0x3fff}}, Span(14, 27)},
      {"jy::pmu_ecf_struct", {{"ecf_rptr1_nbuf1[1]", 0x3fff}}, Span(0, 13)},
      {"jy::pmu_ecf_struct", {{"ecf_reserved", 0x1f}}, Span(1400, 1404)},
      {"jy::pmu_ecf_struct", {{"ecf_quiesce_checkpoint", 1}}, {1412}},
      {"jy::pmu_ecf_struct", {{"ecf_lengthCounter", 1}}, {1716}},
      {"jy::pmu_ecf_struct", {{"ecf_scalar_fifo_structIn.scalar_fifo0_wptr", 1}}, {3942}},
      {"jy::pmu_config_struct", {{"PMU_datapath[2].alu_opA_src[11]", 4}}, {9122}},
      {"jy::pmu_config_struct", {{"PMU_datapath[0].stages_enableSelect_src[0]", 1}}, {11425}},
      {"jy::ArrayLE<3, pmu_datapath_struct>", {{"[2].alu_opA_src[11]", 4}, {"[0].stages_enableSelect_src[0]", 1}},
       {0, 2303}},
  };
  for (const BitCase& c : cases) CheckBits(c);
}

// Ids, bit offsets and registers advance at different rates, so they are pinned separately.
// Records and arrays use up ids as well as leaves do, offsets grow by leaf width, and registers
// grow by one per leaf. In jy::pmu_read1_struct the record takes id 0, QuiesceParticipate id 1 and
// the EFDoneOR_mask array id 2, so element 18 gets id 3 but only register 1.
TEST(JyMemoryUnitRecords, RegistrationPlacesLeaves) {
  // The three numbers after the type are the starting id, bit offset and register; the three after
  // the leaf are its expected id, offset and register, with -1 in columns the row does not pin. A
  // starting offset simply shifts the result: sel_pwr_data lies 112 bits into jy::pmu_peu_struct,
  // so a start of 5066 gives 5178. Those starts match the real nesting, as peu begins 5066 bits
  // into jy::pmu_shared_struct and the scalar fifo record 1737 bits into jy::pmu_ecf_struct.
  const PlaceCase cases[] = {
      {"jy::pmu_scratchpad_struct", 0, 0, 0, "scratchpad_bankAddrSelect1", 2, 4, 1},
      {"jy::pmu_scratchpad_struct", 0, 0, 0, "disableOutFifoEmptyCheck", 34, 0x177, 33},
      {"jy::pmu_scratchpad_struct", 0, 0, 0, "ctxtNext[23]", 36, 0x178, 34},
      {"jy::pmu_scratchpad_struct", 0, 0, 0, "ctxtNext[0]", 59, 0x18f, 57},
      {"jy::pmu_scratchpad_struct", 0, 65136, 0, "ctxtNext[0]", -1, 65535, -1},
      {"jy::pmu_read1_struct", 0, 0, 0, "QuiesceParticipate", 1, 0, 0},
      {"jy::pmu_read1_struct", 0, 0, 0, "EFDoneOR_mask[18]", 3, 1, 1},
      {"jy::pmu_read1_struct", 0, 0, 0, "EFDoneOR_mask[0]", 21, 19, 19},
      {"jy::pmu_read1_struct", 0, 0, 0, "EFCounter_enable", 22, 20, 20},
      {"jy::pmu_read1_struct", 0, 0, 0, "EFCounter_max_value", -1, -1, 21},
      {"jy::pmu_read1_struct", 0, 0, 0, "header_src[5]", -1, 140, 88},
      {"jy::pmu_read1_struct", 0, 0, 0, "header_src[0]", -1, 165, 93},
      {"jy::pmu_read1_struct", 0, 0, 0, "rd1dataXbarConst", 278, 423, 261},
      {"jy::pmu_read1_struct", 0, 0, 0, "ctxtNext[23]", -1, -1, 291},
      {"jy::pmu_read1_struct", 0, 0, 0, "ctxtNext[0]", -1, -1, 314},
      {"jy::pmu_read1_struct", 0, 0, 0, "minmax_addrMin", 360, 551, 339},
      {"jy::pmu_read1_struct", 0, 0, 0, "minmax_addrMax", -1, 583, 340},
      {"jy::pmu_read1_struct", 0, 0, 0, "skip_dummy_read", 397, 704, 371},
      {"jy::pmu_read1_struct", 0, 100, 0, "minmax_addrMin", -1, 651, -1},
      {"jy::pmu_read1_struct", 0, 100, 0, "skip_dummy_read", -1, 804, -1},
      {"jy::pmu_read0_struct", 0, 0, 0, "QuiesceParticipate", 1, 0, 0},
      {"jy::pmu_read0_struct", 0, 0, 0, "EFCounter_enable", 22, 20, 20},
      {"jy::pmu_read0_struct", 0, 0, 0, "skip_dummy_read", 424, 763, 398},
      {"jy::pmu_read0_struct", 0, 100, 0, "rd0dataXbarConst", -1, 567, -1},
      {"jy::pmu_read0_struct", 0, 100, 0, "minmax_addrMin", -1, 710, -1},
      {"jy::pmu_read0_struct", 0, 100, 0, "skip_dummy_read", -1, 863, -1},
      {"jy::pmu_write1_struct", 0, 0, 0, "EFDoneOR_mask[18]", 2, 0, 0},
      {"jy::pmu_write1_struct", 0, 0, 0, "EFDoneOR_mask[0]", 20, 18, 18},
      {"jy::pmu_write1_struct", 0, 0, 0, "EFCounter_enable", 21, 19, 19},
      {"jy::pmu_write1_struct", 0, 0, 0, "wdataXbarConst", 303, 504, 283},
      {"jy::pmu_write1_struct", 0, 0, 0, "static_scalar_destID_table_idx[0]", 399, 750, 371},
      {"jy::pmu_write1_struct", 0, 100, 0, "minmax_addrMin", -1, 741, -1},
      {"jy::pmu_write1_struct", 0, 100, 0, "static_scalar_destID_table_idx[0]", -1, 850, -1},
      {"jy::pmu_write_struct", 0, 0, 0, "EFDoneOR_mask[18]", 2, 0, 0},
      {"jy::pmu_write_struct", 0, 0, 0, "EFDoneOR_mask[0]", 20, 18, 18},
      {"jy::pmu_write_struct", 0, 0, 0, "EFCounter_enable", 21, 19, 19},
      {"jy::pmu_write_struct", 0, 0, 0, "EFCounter_max_value", 22, 20, 20},
      {"jy::pmu_write_struct", 0, 0, 0, "byteEnableConfig[7]", 286, 426, -1},
      {"jy::pmu_write_struct", 0, 0, 0, "byteEnableConfig[0]", 293, 482, -1},
      {"jy::pmu_write_struct", 0, 0, 0, "useDynamicByteEnable", 294, -1, -1},
      {"jy::pmu_write_struct", 0, 0, 0, "wdataXbarConst", -1, 0x20f, 292},
      {"jy::pmu_write_struct", 0, 0, 0, "static_scalar_destID_table_idx[1]", 402, 0x2ee, 374},
      {"jy::pmu_write_struct", 0, 0, 0, "static_scalar_destID_table_idx[0]", 403, 0x2f2, 375},
      {"jy::pmu_write_struct", 0, 1000, 0, "permute", -1, 1711, -1},
      {"jy::pmu_datapath_struct", 0, 0, 0, "alu_opA_src[11]", 2, 0, 0},
      {"jy::pmu_datapath_struct", 0, 0, 0, "alu_opA_src[0]", 13, 33, 11},
      {"jy::pmu_datapath_struct", 0, 0, 0, "stages_enableSelect_src[0]", 302, 765, 287},
      {"jy::pmu_destID_table_struct", 10, 0, 0, "creditDisable", 11, 0, 0},
      {"jy::pmu_destID_table_struct", 10, 0, 0, "scalar_vif", 18, 33, 7},
      {"jy::pmu_scalar_out_static_table_struct", 10, 100, 0, "outFifo_scalarOutXbar_sel_ctl[7]", 12, 100, 0},
      {"jy::pmu_scalar_out_static_table_struct", 10, 100, 0, "outFifo_scalarOutXbar_sel_ctl[3]", 16, 132, 4},
      {"jy::pmu_scalar_out_static_table_struct", 10, 100, 0, "outFifo_scalarOutXbar_sel_ctl[0]", 19, 156, 7},
      {"jy::pmu_peu_struct", 0, 5066, 0, "pwr_lu_rd0", 1, 5066, 0},
      {"jy::pmu_peu_struct", 0, 5066, 0, "activity_counter_size", 4, -1, -1},
      {"jy::pmu_peu_struct", 0, 5066, 0, "wr_kdata", -1, 5098, -1},
      {"jy::pmu_peu_struct", 0, 5066, 0, "pmu_enable", 14, 5164, -1},
      {"jy::pmu_peu_struct", 0, 5066, 0, "sel_pwr_data", 18, 5178, 17},
      {"jy::PMU_scalar_fifo_struct", 0, 1737, 0, "scalar_fifo2_value[3]", 2, 1737, 0},
      {"jy::PMU_scalar_fifo_struct", 0, 1737, 0, "scalar_fifo2_value[0]", 5, -1, -1},
      {"jy::PMU_scalar_fifo_struct", 0, 1737, 0, "scalar_fifo2_rptr", -1, 1865, -1},
      {"jy::PMU_scalar_fifo_struct", 0, 1737, 0, "scalar_fifo1_value[31]", -1, 1871, -1},
      {"jy::PMU_scalar_fifo_struct", 0, 1737, 0, "scalar_fifo1_value[0]", -1, 2863, -1},
      {"jy::PMU_scalar_fifo_struct", 0, 1737, 0, "scalar_fifo0_value[31]", -1, 2907, -1},
      {"jy::PMU_scalar_fifo_struct", 0, 1737, 0, "scalar_fifo0_wptr", 77, 3937, 73},
      {"jy::pmu_shared_struct", 0, 3943, 0, "Cbarrier0_select", 1, 3943, 0},
      {"jy::pmu_shared_struct", 0, 3943, 0, "restartToken_select", 3, -1, -1},
      {"jy::pmu_shared_struct", 0, 3943, 0, "cbox_incXbar_outSelect[23]", 5, 3960, -1},
      {"jy::pmu_shared_struct", 0, 3943, 0, "cbox_incXbar_outSelect[0]", 28, 4144, -1},
      {"jy::pmu_shared_struct", 0, 3943, 0, "reset_on_exec_enable", 456, -1, -1},
      {"jy::pmu_shared_struct", 0, 3943, 0, "destID_table_struct[15].creditDisable", 633, 8185, -1},
      {"jy::pmu_shared_struct", 0, 3943, 0, "destID_table_struct[0].creditDisable", 768, 8725, -1},
      {"jy::pmu_shared_struct", 0, 3943, 0, "peu.pwr_lu_rd0", 835, 9009, -1},
      {"jy::pmu_ecf_struct", 0, 0, 0, "ecf_reserved", 87, 1400, -1},
      {"jy::pmu_ecf_struct", 0, 0, 0, "ecf_scalar_fifo_structIn.scalar_fifo2_value[3]", 148, 1737, -1},
      {"jy::pmu_config_struct", 0, 0, 0, "PMU_ecf.ecf_scalar_fifo_structIn.scalar_fifo2_value[3]", -1, 1737, -1},
      {"jy::pmu_config_struct", 0, 0, 0, "PMU_shared.Cbarrier0_select", 226, 3943, -1},
      {"jy::pmu_config_struct", 0, 0, 0, "PMU_scratchpad[0].ctxtNext[0]", -1, 19656, -1},
  };
  for (const PlaceCase& c : cases) CheckPlace(c);
  // The store outlives the loop, so it is emptied here to keep this table's registrations from
  // reaching the tests that run later in the same process.
  BaseConstruct::external_storage_.clear();
}

// Covers what the leaf tables leave out: the ids and offsets of the arrays and nested records
// themselves, the value the id counter is left with, and the effect of registering twice. The
// expected ids form a chain, so adding or removing one field shifts every later number of that
// record.
TEST(JyMemoryUnitRecords, ContainersTakeTheirIdsAndPlaces) {
  BaseConstruct::external_storage_.clear();
  jy::pmu_read0_struct read0;
  // The counter is passed by reference and is left on the last id handed out, not one past it. The
  // last leaf of this record has id 424 when numbering starts at 0, so from 32700 it reaches
  // 33124, which a signed 16-bit id holds as 33124 - 65536 = -32412.
  UniqueId counter = 32700;
  read0.SetUniqueId(counter);
  EXPECT_EQ(counter, -32412);  // wraps at 16 bits

  jy::pmu_shared_struct shared;
  counter = 0;
  shared.SetUniqueId(counter);
  // The array itself has id 4, its 24 elements take 5 to 28 with element 23 first, and the next
  // array therefore gets 29.
  EXPECT_EQ(shared.cbox_incXbar_outSelect.GetUniqueId(), 4);
  EXPECT_EQ(shared.cbox_decXbar_outSelect.GetUniqueId(), 29);
  // The three crossbar arrays are 33 ids apart: one for the array and 32 for its 8 by 4 leaves.
  // The inner rows of a two-dimensional array thus take no ids of their own; if they did, the
  // distance would be at least 41.
  EXPECT_EQ(shared.wdataXbar_sel.GetUniqueId(), 332);
  EXPECT_EQ(shared.rdataXbar0_sel.GetUniqueId(), 365);
  EXPECT_EQ(shared.rdataXbar1_sel.GetUniqueId(), 398);
  // Ids follow the layout, so element 15 comes right after its array and element 0 comes last.
  // Each element uses nine ids, one for the record and eight for its leaves: 632 + 15 * 9 = 767,
  // and the field behind the array starts at 767 + 9 = 776.
  EXPECT_EQ(shared.destID_table_struct.GetUniqueId(), 631);
  EXPECT_EQ(shared.destID_table_struct.Range()[15].GetUniqueId(), 632);
  EXPECT_EQ(shared.destID_table_struct.Range()[0].GetUniqueId(), 767);
  EXPECT_EQ(shared.credit_hopCreditLimit.GetUniqueId(), 776);
  // An element here uses ten ids: the record, its one array and that array's eight leaves.
  // Elements 2, 1 and 0 start at 786, 796 and 806, which leaves 816 for enableThrottling.
  EXPECT_EQ(shared.scalar_output_static_table_struct.GetUniqueId(), 785);
  EXPECT_EQ(shared.scalar_output_static_table_struct.Range()[2].GetUniqueId(), 786);
  EXPECT_EQ(shared.scalar_output_static_table_struct.Range()[0].GetUniqueId(), 806);
  EXPECT_EQ(shared.enableThrottling.GetUniqueId(), 816);
  EXPECT_EQ(shared.throttleThreshold.GetUniqueId(), 825);
  EXPECT_EQ(shared.peu.GetUniqueId(), 834);
  // The last leaf of peu lies 18 ids after peu itself, and 834 + 18 = 852 is where the counter
  // stops.
  EXPECT_EQ(counter, 852);
  std::uint32_t reg = 0;
  // 3943 is where this record starts inside jy::pmu_config_struct. The register counter is a
  // reference too and moves on with the leaves, so its value is kept to compare with after the
  // second call.
  shared.SetExternalStorage("PMU_shared", nullptr, 3943, reg);
  const std::uint32_t shared_registers = reg;
  // A second registration must change nothing. The register counter stays put, and the offset
  // checked below is still 3943 rather than the 0 passed here; otherwise one record would use up
  // registers twice.
  shared.SetExternalStorage("again", nullptr, 0, reg);  // registered once
  EXPECT_EQ(reg, shared_registers);
  EXPECT_EQ(shared.Offset(), 3943);
  // A nested record's offset counts from the outermost start, not from its parent: 3943 + 5066 =
  // 9009.
  EXPECT_EQ(shared.peu.Offset(), 9009);

  jy::pmu_ecf_struct ecf;
  counter = 0;
  ecf.SetUniqueId(counter);
  EXPECT_EQ(ecf.ecf_counterchainIn.GetUniqueId(), 43);
  EXPECT_EQ(ecf.ecf_udc.GetUniqueId(), 62);
  EXPECT_EQ(ecf.ecf_reserved.GetUniqueId(), 87);
  EXPECT_EQ(ecf.ecf_e2e_credit.GetUniqueId(), 100);
  // The nested fifo record and its contents use ids 146 to 223, so the counter ends at 146 + 77 =
  // 223. Inside the top-level record, where this record has id 1, the same count ends at 224 and
  // the next record gets 225.
  EXPECT_EQ(ecf.ecf_scalar_fifo_structIn.GetUniqueId(), 146);
  EXPECT_EQ(counter, 223);

  // The array below counts registers from 0 again, so the registrations left by the shared record
  // are dropped first.
  BaseConstruct::external_storage_.clear();
  ArrayLE<3, jy::pmu_datapath_struct> datapaths;
  counter = 0;
  datapaths.SetUniqueId(counter);
  // An array outside any record still takes an id for itself, here 0, ahead of its elements. An
  // element uses 303 ids, so elements 2, 1 and 0 start at 1, 304 and 607, and the last leaf gets
  // 607 + 302 = 909.
  EXPECT_EQ(datapaths.GetUniqueId(), 0);
  EXPECT_EQ(datapaths.Range()[2].GetUniqueId(), 1);
  EXPECT_EQ(datapaths.Range()[2].alu_opA_src.GetUniqueId(), 2);
  EXPECT_EQ(datapaths.Range()[1].GetUniqueId(), 304);
  EXPECT_EQ(datapaths.Range()[0].GetUniqueId(), 607);
  EXPECT_EQ(counter, 909);
  reg = 0;
  datapaths.SetExternalStorage("PMU_datapath", nullptr, 0, reg);
  // An element has 288 leaves with one register each, and 3 * 288 = 864. Offsets step by the
  // element's 768 bits instead, with element 2 at the array's own offset 0 and element 0 last at
  // 1536.
  EXPECT_EQ(reg, 864u);
  EXPECT_EQ(datapaths.Offset(), 0);
  EXPECT_EQ(datapaths.Range()[1].Offset(), 768);
  EXPECT_EQ(datapaths.Range()[0].Offset(), 1536);
  std::vector<PatchMetadata> patches;
  // Collecting from one element yields only that element's leaves. Element 1 is second in the
  // layout, so its patches run over registers 288 to 575, one for each of its 288 leaves and in
  // register order at both ends.
  datapaths.Range()[1].CollectPatches(patches, 0, {}, {});
  ASSERT_EQ(patches.size(), 288u);
  EXPECT_EQ(patches.front().reg, 288u);
  EXPECT_EQ(patches.back().reg, 575u);

  // Elements are packed with no padding: 2 * 400, 3 * 705 and 3 * 764 bits, where 400, 705 and 764
  // are one more than the last bit used in each record. The sizes are available without ids or
  // registration. The extra parentheses are needed because the macro would otherwise split its
  // arguments at the comma inside the template brackets.
  EXPECT_EQ((ArrayLE<2, jy::pmu_scratchpad_struct>().SizeInBits()), 800u);
  EXPECT_EQ((ArrayLE<3, jy::pmu_read1_struct>().SizeInBits()), 2115u);
  EXPECT_EQ((ArrayLE<3, jy::pmu_read0_struct>().SizeInBits()), 2292u);
  EXPECT_EQ((ArrayLE<3, jy::pmu_read0_struct>().Length()), 3u);
  BaseConstruct::external_storage_.clear();
}

// Registers the whole configuration from offset 0 and checks that its parts follow one another
// without gaps. These starts are the ones the leaf tables use for the separate records, so the two
// must be changed together.
TEST(JyMemoryUnitRecords, TopLevelRecord) {
  BaseConstruct::external_storage_.clear();
  jy::pmu_config_struct config;
  UniqueId counter = 0;
  config.SetUniqueId(counter);
  EXPECT_EQ(config.PMU_ecf.GetUniqueId(), 1);
  EXPECT_EQ(config.PMU_shared.GetUniqueId(), 225);
  // The counter stops on the last id while the type's entry counts the ids, and numbering starts
  // at 0, hence the minus one. The comparison can hold only while that count fits in a signed
  // 16-bit id.
  EXPECT_EQ(counter, static_cast<int>(Find("jy::pmu_config_struct").ids) - 1);
  std::uint32_t reg = 0;
  config.SetExternalStorage("", nullptr, 0, reg);
  EXPECT_EQ(config.PMU_ecf.Offset(), 0);
  EXPECT_EQ(config.PMU_ecf.ecf_scalar_fifo_structIn.Offset(), 1737);
  // A part begins at the bit after the one before it ends. PMU_ecf uses bits 0 to 3942, so
  // PMU_shared starts at 3943; its 5179 bits put the first datapath at 9122, and three of 768 bits
  // each put the write records at 11426.
  EXPECT_EQ(config.PMU_shared.Offset(), 3943);
  EXPECT_EQ(config.PMU_datapath.Range()[2].Offset(), 9122);
  EXPECT_EQ(config.PMU_datapath.Range()[0].Offset(), 10658);
  EXPECT_EQ(config.PMU_write.Range()[1].Offset(), 11426);
  // Element 1 precedes element 0 by the record's 400 bits. The last leaf of element 0 is then at
  // 19257 + 399 = 19656, the offset the registration table expects for
  // PMU_scratchpad[0].ctxtNext[0].
  EXPECT_EQ(config.PMU_scratchpad.Range()[1].Offset(), 18857);
  EXPECT_EQ(config.PMU_scratchpad.Range()[0].Offset(), 19257);
  BaseConstruct::external_storage_.clear();
}

// Pins the text form. A registered leaf prints its hexadecimal offset, register, width and value,
// so [0x0177:33]/1 0x0 is offset 375, register 33, one bit, value 0. Arrays print from index 0
// upward although the highest index lies first in the layout, so offsets fall as the lines go on.
TEST(JyMemoryUnitRecords, Dumps) {
  // The first flag chooses whether the record is registered before printing; without it a leaf
  // shows offset 0, no register and width 0, while an array still closes with its real width. The
  // number is the indent level at two spaces each, and it leaves the opening brace unindented. The
  // row whose second flag is true spells out its whole dump; the others give a selection of lines,
  // skipping, for example, ctxtNext elements 1 to 22.
  const DumpLinesCase cases[] = {
      {"jy::pmu_scratchpad_struct",
       {},
       true,
       0,
       false,
       {"{", "  scratchpad_bankAddrSelect = [0x0000:0]/4 0x0", "  scratchpad_bankAddrSelect1 = [0x0004:1]/4 0x0",
        "  disableOutFifoEmptyCheck = [0x0177:33]/1 0x0", "  ctxtNext = [", "    0: [0x018f:57]/1 0x0",
        "    23: [0x0178:34]/1 0x0", "  ]/24", "}"}},
      {"jy::pmu_scratchpad_struct",
       {},
       false,
       2,
       false,
       {"{", "      scratchpad_bankAddrSelect = [0x0000]/0 0x0", "      ctxtNext = [", "        0: [0x0000]/0 0x0",
        "      ]/24", "    }"}},
      {"jy::pmu_read1_struct",
       {},
       true,
       0,
       false,
       {"{", "  QuiesceParticipate = [0x0000:0]/1 0x0", "  skip_dummy_read = [0x02c0:371]/1 0x0", "}"}},
      {"jy::pmu_write1_struct",
       {},
       true,
       0,
       false,
       {"{", "  EFDoneOR_mask = [", "    0: [0x0012:18]/1 0x0", "    18: [0x0000:0]/1 0x0", "  ]/19",
        "  EFCounter_enable = [0x0013:19]/1 0x0", "  EFCounter_max_value = [0x0014:20]/16 0x0",
        "  wdataXbarConst = [0x01f8:283]/32 0x0", "  static_scalar_destID_table_idx = [", "    0: [0x02ee:371]/4 0x0",
        "    1: [0x02ea:370]/4 0x0", "  ]/8", "}"}},
      {"jy::pmu_write_struct",
       {},
       true,
       0,
       false,
       {"{", "  EFDoneOR_mask = [", "    0: [0x0012:18]/1 0x0", "    18: [0x0000:0]/1 0x0", "  ]/19",
        "  EFCounter_enable = [0x0013:19]/1 0x0", "  EFCounter_max_value = [0x0014:20]/16 0x0",
        "  wdataXbarConst = [0x020f:292]/32 0x0", "  static_scalar_destID_table_idx = [", "    0: [0x02f2:375]/4 0x0",
        "    1: [0x02ee:374]/4 0x0", "  ]/8", "}"}},
      {"jy::pmu_datapath_struct",
       {},
       true,
       0,
       false,
       {"{", "  alu_opA_src = [", "    0: [0x0021:11]/3 0x0", "    1: [0x001e:10]/3 0x0", "    11: [0x0000:0]/3 0x0",
        "  ]/36", "  alu_opA_value = [", "    0: [0x005b:23]/5 0x0", "    11: [0x0024:12]/5 0x0", "  ]/60",
        "  stages_result = [", "    0: [", "      0: [0x0231:155]/3 0x0", "      5: [0x0222:150]/3 0x0", "    ]/18",
        "    11: [", "      5: [0x015c:84]/3 0x0", "    ]/18", "  ]/216", "    11: [0x02dc:276]/3 0x0", "  ]/36",
        "}"}},
      {"jy::pmu_scalar_out_static_table_struct",
       {},
       true,
       0,
       true,
       {"{", "  outFifo_scalarOutXbar_sel_ctl = [", "    0: [0x0038:7]/8 0x0", "    1: [0x0030:6]/8 0x0",
        "    2: [0x0028:5]/8 0x0", "    3: [0x0020:4]/8 0x0", "    4: [0x0018:3]/8 0x0", "    5: [0x0010:2]/8 0x0",
        "    6: [0x0008:1]/8 0x0", "    7: [0x0000:0]/8 0x0", "  ]/64", "}"}},
      {"jy::ArrayLE<2, pmu_scratchpad_struct>",
       {},
       true,
       0,
       false,
       {"[", "  0: {", "    scratchpad_bankAddrSelect = [0x0190:58]/4 0x0", "  }", "  1: {",
        "    scratchpad_bankAddrSelect = [0x0000:0]/4 0x0", "  }", "]/800"}},
  };
  for (const DumpLinesCase& c : cases) CheckDumpLines(c);
}

// Guards against lines lost or added where the selected lines of the dump table would not show it.
TEST(JyMemoryUnitRecords, DumpSizes) {
  BaseConstruct::external_storage_.clear();
  jy::pmu_datapath_struct datapath;
  (void)Register(datapath, Find("jy::pmu_datapath_struct"), 0, 0, 0);
  std::string dump;
  datapath.ToString(0, &dump);
  // The 288 leaves and the record's two braces make 290 lines. The other 76 are the opening and
  // closing lines of 38 arrays: the 14 that take ids plus 24 inner rows of two-dimensional arrays,
  // which print brackets but have no id.
  EXPECT_EQ(Lines(dump).size(), 366u);
  BaseConstruct::external_storage_.clear();
}

// Checks how a bit offset is split into a 512-bit word and a bit within that word, next to the
// leaf's width and register.
TEST(JyMemoryUnitRecords, FieldRecords) {
  // The last four numbers are word, bit, width and register, with the same -1 for a register that
  // is not pinned. In the first row 600 = 512 + 88 gives word 1, bit 88. In the last,
  // PMU_datapath[2] starts at 9122 and element 3 lies 8 * 3 bits further on, and 9146 = 17 * 512 +
  // 442. wdataXbarConst in jy::pmu_write1_struct crosses a word boundary, from bit 504 to 535, and
  // is still listed in word 0 with its full 32 bits.
  const FieldPartCase cases[] = {
      {"jy::pmu_scratchpad_struct", "", 0, 600, "scratchpad_bankAddrSelect", 0, 1, 88, 4, 0},
      {"jy::pmu_read0_struct", "", 0, 0, "QuiesceParticipate", 0, 0, 0, 1, 0},
      {"jy::pmu_read0_struct", "", 0, 0, "EFDoneOR_mask[0]", 0, 0, 19, 1, 19},
      {"jy::pmu_read0_struct", "", 0, 0, "minmax_addrMax", 0, 1, 130, 32, -1},
      {"jy::pmu_read0_struct", "", 0, 0, "skip_dummy_read", 0, 1, 251, 1, 398},
      {"jy::pmu_write1_struct", "", 0, 0, "wdataXbarConst", 0, 0, 504, 32, 283},
      {"jy::pmu_write1_struct", "", 0, 0, "loadFromAGCU", 0, 1, 24, 1, -1},
      {"jy::pmu_write1_struct", "", 0, 0, "static_scalar_destID_table_idx[0]", 0, 1, 238, 4, 371},
      {"jy::pmu_write_struct", "", 0, 0, "loadFromAGCU_meta_src", 0, 0, 508, 4, -1},
      {"jy::pmu_write_struct", "", 0, 0, "scatter", 0, 1, 0, 1, -1},
      {"jy::pmu_write_struct", "", 0, 0, "wdataXbarConst", 0, 1, 15, 32, 292},
      {"jy::pmu_datapath_struct", "", 0, 0, "alu_opA_src[0]", 0, 0, 33, 3, 11},
      {"jy::pmu_config_struct", "", 0, 0, "PMU_datapath[2].alu_opA_src[3]", 0, 17, 442, 3, -1},
  };
  for (const FieldPartCase& c : cases) CheckFieldPart(c);
}

// Each offset is 65535 minus the start of the record's last leaf, for example 65535 - 704 = 64831
// for jy::pmu_read1_struct. The limit applies to where a leaf starts, not where it ends: the last
// leaf of jy::pmu_write1_struct starts at 750 and is four bits wide, so at 64785 it still
// registers although its later bits lie beyond 65535. Changing a record's layout moves these
// numbers and their neighbours in the death table.
TEST(JyMemoryUnitRecords, HighestOffsetsThatRegisterEveryLeaf) {
  ExpectRegistersCompletely("jy::pmu_scratchpad_struct", 65136);
  ExpectRegistersCompletely("jy::pmu_read1_struct", 64831);
  ExpectRegistersCompletely("jy::pmu_read0_struct", 64772);
  ExpectRegistersCompletely("jy::pmu_write1_struct", 64785);
  ExpectRegistersCompletely("jy::pmu_write_struct", 64781);
}

// Covers the two kinds of misuse that must stop the process with a message: an offset that does
// not fit, and a call made before the step it depends on.
TEST(JyMemoryUnitRecords, MisuseEndsTheProcess) {
  // The number after the type tells whether ids are set first; the row with 0 fails for lack of
  // them, even at offset 0. The offsets ending in 65137, 64832, 64773, 64786 and 64782 are one
  // above the highest that register completely, so just the last leaf goes over and the message
  // reports its offset, 65536, rather than the one passed in. The last rows ask for patches,
  // fields or an offset from a record that has ids but was not registered.
  const DeathCase cases[] = {
      {"jy::pmu_scratchpad_struct", 1, DeathCase::kRegister, 0x10000, "Offset out of bounds (65536 > 65535)"},
      {"jy::pmu_scratchpad_struct", 1, DeathCase::kRegister, 65137, "Offset out of bounds (65536 > 65535)"},
      {"jy::pmu_read1_struct", 1, DeathCase::kRegister, 64832, "Offset out of bounds (65536 > 65535)"},
      {"jy::pmu_read0_struct", 1, DeathCase::kRegister, 64773, "Offset out of bounds (65536 > 65535)"},
      {"jy::pmu_read0_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
      {"jy::pmu_write1_struct", 1, DeathCase::kRegister, 64786, "Offset out of bounds (65536 > 65535)"},
      {"jy::pmu_write_struct", 1, DeathCase::kRegister, 64782, "Offset out of bounds (65536 > 65535)"},
      {"jy::pmu_write_struct", 1, DeathCase::kPatches, 0, "External storage not initialized"},
      {"jy::pmu_datapath_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
      {"jy::pmu_shared_struct", 1, DeathCase::kFields, 0, "External storage not initialized"},
      {"jy::pmu_config_struct", 1, DeathCase::kOffset, 0, "External storage not initialized"},
  };
  for (const DeathCase& c : cases) CheckDeath(c);
}

}  // namespace
}  // namespace qv::spec::testing
