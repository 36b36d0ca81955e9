// Worked examples of the qo compute-unit records: bit positions, registered
// places and ids, and the dump of a record holding nested records.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/QoConfig"
#include "compiler/arch_spec/tests/records/RecordTesting.h"

namespace qv::spec::testing {
namespace {

// Rows for the highest and lowest bit of a field fix both of its ends: tail_opcode puts 8 at
// position 2 and 1 at position 5, so it is four bits wide. A row with two fields fixes the ends of
// an array: headerSrc[5] = 4 and headerSrc[0] = 1 mark positions 32 and 49, the outer bits of six
// 3-bit elements. Expected positions are listed in ascending order.
const BitCase kPcuBitCases[] = {
    {"ContextConfiguration", {{"counter_ctxt", 1}}, {0}},
    {"ContextConfiguration", {{"instr_ctxt", 2}}, {1}},
    {"ContextConfiguration", {{"instr_ctxt", 1}}, {2}},
    {"ContextConfiguration", {{"seqID_ctxt", 1}}, {7}},
    {"PCU_tail_struct", {{"regfileOutXbar_sel", 2}}, {0}},
    {"PCU_tail_struct", {{"tail_opcode", 8}}, {2}},
    {"PCU_tail_struct", {{"tail_opcode", 1}}, {5}},
    {"PCU_tail_struct", {{"output_data_format", 1}}, {13}},
    {"PCU_tail_struct", {{"disable_tail_exceptions", 1}}, {16}},
    {"PCU_dword_counter_struct", {{"row[15]", 8192}}, {0}},
    {"PCU_dword_counter_struct", {{"col[0]", 1}}, {447}},
    {"PCU_input_struct", {{"scalarCreditAndChain_sel", 2}}, {0}},
    {"PCU_input_struct", {{"scalarCreditAndChain_sel", 1}}, {1}},
    {"PCU_input_struct", {{"bcast_filter_enable", 1}}, {2}},
    {"PCU_input_struct", {{"bcast_filter_count_max", 512}}, {3}},
    {"PCU_input_struct", {{"bcast_filter_count_max", 1}}, {12}},
    {"PCU_input_struct", {{"bcast_filter_count_lo", 1}}, {22}},
    {"PCU_input_struct", {{"bcast_filter_count_hi", 1}}, {32}},
    {"PCU_header_struct", {{"lane_mask", 1}}, {260}},
    {"PCU_header_struct", {{"lane_mask_en_on_par_ctr_max", 1}}, {262}},
    {"PCU_header_lane_struct", {{"headerSrc[5]", 4}, {"headerSrc[0]", 1}}, {32, 49}},
    {"PCU_header_lane_struct", {{"headerValue[5]", 8}, {"headerValue[0]", 1}}, {50, 73}},
    {"PCU_header_lane_struct", {{"header_regEnables[5]", 1}, {"header_regEnables[0]", 1}}, {74, 79}},
    {"PCU_conv_struct", {{"num_shift1", 1}}, {5}},
    {"PCU_conv_struct", {{"num_shift1", 32}}, {0}},
    {"PCU_conv_struct", {{"shifter_input_sel", 1}}, {149}},
    {"PCU_conv_struct", {{"stg_offset[5]", 32}, {"stg_offset[0]", 1}}, {97, 132}},
    {"PCU_scalar_fifo_struct", {{"pmu_scalar_fifo_count[1]", 4}, {"pmu_scalar_fifo_count[0]", 1}}, {0, 5}},
    {"PCU_scalar_fifo_struct", {{"sw_scalar_fifo_count[1]", 16}, {"sw_scalar_fifo_count[0]", 1}}, {6, 15}},
    {"PCU_scalar_fifo_struct", {{"scalar_fifo0_wptr", 1}}, {1327}},
    {"PCU_scalar_fifo_struct", {{"scalar_fifo0_value[15]", 0x80000000}}, {806}},
    {"PCU_common_struct", {{"my_logical_tileID", 2}}, {717}},
    {"PCU_common_struct", {{"OR_Mask[0][0]", 1}}, {432}},
    {"PCU_common_struct", {{"OR_Mask[2][51]", 1}}, {277}},
    {"PCU_common_struct", {{"barrier_mask[0][0]", 1}}, {647}},
    {"PCU_common_struct", {{"ContextTbl[3].counter_ctxt", 1}, {"ContextTbl[0].counter_ctxt", 1}}, {77, 101}},
    {"PCU_SeqID_struct", {{"vec_counter_max", 1}}, {5}},
    {"PCU_SeqID_struct", {{"seq_counter_base", 8192}}, {40}},
    {"PCU_SeqID_struct", {{"reg_file_enable[0]", 1}}, {64}},
    {"PCU_SeqID_struct", {{"reg_file_enable[1]", 1}}, {63}},
    {"PCU_SeqID_struct", {{"num_stages", 15}}, {57, 58, 59, 60}},
    {"PCU_ControlBox_struct", {{"num_stages", 8}}, {0}},
    {"PCU_ControlBox_struct", {{"seqID_clr_on_tokenDone", 1}}, {148}},
    {"PCU_ControlBox_struct", {{"reduce_opcode", 1}}, {128}},
    {"PCU_ControlBox_struct", {{"fifoIn_mask[0]", 1}}, {12}},
    {"PCU_ControlBox_struct", {{"fifoIn_mask[7]", 1}}, {5}},
    {"PCU_CounterChain_struct", {{"counter_stride_value[7]", 2147483648u}}, {0}},
    {"PCU_CounterChain_struct", {{"counter_max_value[0]", 1}}, {511}},
    {"PCU_CounterChain_struct", {{"subcontext_counter_chain[1][7]", 1}}, {512}},
    {"PCU_CounterChain_struct", {{"subcontext_counter_chain[1][0]", 1}}, {519}},
    {"PCU_CounterChain_struct", {{"subcontext_counter_chain[0][7]", 1}}, {520}},
    {"PCU_CounterChain_struct", {{"subcontext_counter_chain[0][0]", 1}}, {527}},
    {"PCU_CounterChain_struct", {{"counter_init_retained_ecfs[0]", 1}}, {599}},
    {"PCU_CounterChain_struct", {{"par_loop[1]", 7}}, {570, 571, 572}},
    {"PCU_SIMD_struct", {{"stage_immediate", 1}}, {31}},
    {"PCU_SIMD_struct", {{"stage_immediate", 2147483648u}}, {0}},
    {"PCU_SIMD_struct", {{"stage_opcode", 16}}, {39}},
    {"PCU_SIMD_struct", {{"stage_opcode", 1}}, {43}},
    {"PCU_SIMD_struct", {{"stage_opC_sel", 1}}, {52}},
    {"PCU_SIMD_struct", {{"stage_result[4]", 1}, {"stage_result[0]", 1}}, {53, 57}},
    {"PCU_SIMD_struct", {{"stage_regEnables[0]", 1}}, {67}},
    {"PCU_SIMD_struct", {{"data_format", 1}}, {72}},
    {"PCU_SIMD_struct", {{"odelay1[1]", 1}, {"odelay1[0]", 1}}, {73, 74}},
    {"PCU_SIMD_struct", {{"switch_lane2[0]", 1}}, {80}},
    {"PCU_SIMD_struct", {{"drain_compute_stage", 1}}, {81}},
    {"PCU_SIMD_last_stage_struct", {{"stage_immediate", 1}}, {31}},
    {"PCU_SIMD_last_stage_struct", {{"stage_opcode", 16}}, {39}},
    {"PCU_SIMD_last_stage_struct", {{"stage_opC_sel", 1}}, {52}},
    {"PCU_SIMD_last_stage_struct", {{"stage_result[1]", 1}, {"stage_result[0]", 1}}, {53, 54}},
    {"PCU_SIMD_last_stage_struct", {{"stage_regEnables[0]", 1}}, {58}},
    {"PCU_SIMD_last_stage_struct", {{"data_format", 1}}, {63}},
    {"PCU_SIMD_last_stage_struct", {{"drain_compute_stage", 1}}, {64}},
    {"PCU_output_struct", {{"creditDisable[0]", 1}}, {3}},
    {"PCU_output_struct", {{"creditDisable[3]", 1}}, {0}},
    {"PCU_output_struct", {{"scalarCreditIncXbar_sel[0]", 1}}, {13}},
    {"PCU_output_struct", {{"scalarCreditIncXbar_sel[1]", 16}}, {4}},
    {"PCU_output_struct", {{"CtlOverScalarOutXbar_sel[7]", 32}}, {18}},
    {"PCU_output_struct", {{"CtlOverScalarOutXbar_sel[0]", 1}}, {65}},
    {"PCU_output_struct", {{"creditLimit[0]", 1}}, {79}},
    {"PCU_output_struct", {{"creditLimit[1]", 64}}, {66}},
    {"PCU_output_struct", {{"vecdestID", 4096}}, {81}},
    {"PCU_output_struct", {{"vecdestID", 1}}, {93}},
    {"PCU_output_struct", {{"vecdestID_1", 1}}, {114}},
    {"PCU_output_struct", {{"scalar0_destID", 1}}, {138}},
    {"PCU_output_struct", {{"scalar0_VIF", 1}}, {141}},
    {"PCU_interface_struct", {{"CtlOutXbar_sel[17]", 64}}, {0}},
    {"PCU_interface_struct", {{"CtlOutXbar_sel[0]", 1}}, {125}},
    {"PCU_interface_struct", {{"streaming_input_bypass[3]", 1}}, {126}},
    {"PCU_interface_struct", {{"streaming_input_bypass[0]", 1}}, {129}},
    {"PCU_interface_struct", {{"synchronized_drain[0]", 1}}, {141}},
    {"PCU_interface_struct", {{"synchronized_drain_setXbar_sel[3]", 4}}, {142}},
    {"PCU_interface_struct", {{"hopCreditLimit[0]", 1}}, {177}},
};

// In two-dimensional arrays both indices run downwards and the second one runs faster:
// subcontext_counter_chain goes from [1][7] at 512 to [1][0] at 519, then from [0][7] at 520 to
// [0][0] at 527. The rows for the two SIMD records agree up to stage_opC_sel at 52 and then part,
// since one has five stage_result elements and the other two, and drain_compute_stage ends up at
// 81 and 64.
TEST(QoComputeUnitRecords, LeavesLandOnTheirBits) {
  for (const BitCase& c : kPcuBitCases) CheckBits(c);
}

// After the record name come the starting id counter, the base offset and the first register, then
// the field path with its expected id, offset and register, where -1 leaves a value unchecked. A
// base of 1000 is simply added: bcast_filter_count_max lies 3 bits in and is expected at 1003, and
// as it is 10 bits wide the next field follows at 1013.
const PlaceCase kPcuPlaceCases[] = {
    {"PCU_tail_struct", 0, 100, 0, "tail_opcode", 2, 102, 1},
    {"PCU_tail_struct", 0, 100, 0, "disable_tail_exceptions", 7, 116, 6},
    {"PCU_input_struct", 0, 1000, 0, "scalarCreditAndChain_sel", 1, 1000, 0},
    {"PCU_input_struct", 0, 1000, 0, "bcast_filter_enable", 2, 1002, 1},
    {"PCU_input_struct", 0, 1000, 0, "bcast_filter_count_max", 3, 1003, 2},
    {"PCU_input_struct", 0, 1000, 0, "bcast_filter_count_lo", 4, 1013, 3},
    {"PCU_input_struct", 0, 1000, 0, "bcast_filter_count_hi", 5, 1023, 4},
    {"PCU_header_struct", 0, 1000, 0, "data_format_sel", -1, 1237, -1},
    {"PCU_header_struct", 0, 1000, 0, "lane_mask", -1, 1245, -1},
    {"PCU_header_struct", 0, 1000, 0, "lane_mask_en_on_done", -1, 1261, -1},
    {"PCU_header_struct", 0, 1000, 0, "lane_mask_en_on_par_ctr_max", 63, 1262, 56},
    {"PCU_header_struct", 0, 1000, 0, "header_lane_structIn.header_immediate", -1, 1150, -1},
    {"PCU_header_struct", 0, 1000, 0, "header_lane_structIn.lane_mask_force_pr0_inverted_immediate", -1, 1236, -1},
    {"PCU_conv_struct", 0, 1000, 0, "num_shift1", 1, 1000, 0},
    {"PCU_conv_struct", 0, 1000, 0, "shifter_input_sel", 29, 1147, 27},
    {"PCU_conv_struct", 0, 1000, 0, "stg_offset[5]", -1, 1097, -1},
    {"PCU_scalar_fifo_struct", 0, 1000, 0, "scalar_fifo0_wptr", 58, 2323, 51},
    {"PCU_scalar_fifo_struct", 0, 1000, 0, "pmu_scalar_fifo_count[1]", -1, 1000, 0},
    {"PCU_scalar_fifo_struct", 0, 1000, 0, "scalar_fifo1_value[15]", -1, 1284, -1},
    {"PCU_common_struct", 0, 0, 0, "OR_Mask[2][51]", 77, -1, -1},
    {"PCU_common_struct", 0, 0, 0, "OR_Mask[0][0]", 232, -1, -1},
    {"PCU_SeqID_struct", 0, 0, 0, "reg_file_enable[1]", 13, -1, 11},
    {"PCU_SeqID_struct", 0, 0, 0, "reg_file_enable[0]", 14, -1, 12},
    {"PCU_ControlBox_struct", 0, 1000, 0, "num_stages", 1, 1000, 0},
    {"PCU_ControlBox_struct", 0, 1000, 0, "seqID_clr_on_tokenDone", 113, 1148, 102},
    {"PCU_ControlBox_struct", 0, 1000, 0, "sibling_mask[11]", 47, 1079, -1},
    {"PCU_CounterChain_struct", 0, 1000, 0, "counter_max_value[7]", -1, 1256, -1},
    {"PCU_CounterChain_struct", 0, 1000, 0, "subcontext_counter_chain[1][7]", 20, 1512, -1},
    {"PCU_CounterChain_struct", 0, 1000, 0, "subcontext_counter_chain[0][0]", 35, 1527, -1},
    {"PCU_CounterChain_struct", 0, 1000, 0, "counter_init_retained_ecfs[7]", 84, 1592, -1},
    {"PCU_SIMD_struct", 0, 1000, 0, "stage_immediate", -1, 1000, 0},
    {"PCU_SIMD_struct", 0, 1000, 0, "stage_result[4]", 10, 1053, -1},
    {"PCU_SIMD_struct", 0, 1000, 0, "stage_result[0]", 14, 1057, -1},
    {"PCU_SIMD_struct", 0, 1000, 0, "data_format", -1, 1068, -1},
    {"PCU_SIMD_struct", 0, 1000, 0, "drain_compute_stage", 40, 1081, 32},
    {"PCU_SIMD_last_stage_struct", 0, 1000, 0, "stage_regEnables[1]", -1, 1057, -1},
    {"PCU_SIMD_last_stage_struct", 0, 1000, 0, "data_format", -1, 1059, -1},
    {"PCU_SIMD_last_stage_struct", 0, 1000, 0, "drain_compute_stage", 19, 1064, 15},
    {"PCU_output_struct", 0, 1000, 0, "creditDisable[3]", -1, 1000, 0},
    {"PCU_output_struct", 0, 1000, 0, "Scalar0OutXbar_sel", -1, 1014, -1},
    {"PCU_output_struct", 0, 1000, 0, "CtlOverScalarOutXbar_sel[7]", 12, 1018, -1},
    {"PCU_output_struct", 0, 1000, 0, "CtlOverScalarOutXbar_sel[0]", 19, 1060, -1},
    {"PCU_output_struct", 0, 1000, 0, "creditLimit[1]", -1, 1066, -1},
    {"PCU_output_struct", 0, 1000, 0, "vecdestID", -1, 1081, -1},
    {"PCU_output_struct", 0, 1000, 0, "vecdestID_1", -1, 1102, -1},
    {"PCU_output_struct", 0, 1000, 0, "scalar0_VIF", -1, 1139, 36},
    {"PCU_interface_struct", 0, 1000, 0, "CtlOutXbar_sel[17]", -1, 1000, 0},
    {"PCU_interface_struct", 0, 1000, 0, "CtlOutXbar_sel[0]", -1, 1119, -1},
    {"PCU_interface_struct", 0, 1000, 0, "streaming_input_bypass[3]", -1, 1126, -1},
    {"PCU_interface_struct", 0, 1000, 0, "synchronized_drain_setXbar_sel[3]", -1, 1142, -1},
    {"PCU_interface_struct", 0, 1000, 0, "hopCreditLimit[3]", 51, -1, -1},
    {"PCU_interface_struct", 0, 1000, 0, "hopCreditLimit[0]", 54, 1175, 45},
};

// Ids start at 1 and registers at 0, and an array or nested record draws an id but no register.
// The distance between a leaf's id and its register therefore grows with the containers before it.
// In PCU_tail_struct it stays at one, as with 7 and 6 for disable_tail_exceptions. In
// PCU_SeqID_struct the array reg_file_enable uses up id 12, so its element 1 has id 13 and
// register 11.
TEST(QoComputeUnitRecords, RegistrationPlacesLeaves) {
  // Paths into a nested record give places counted from the outer base. conv_struct fills the
  // first 150 bits of PCU_header_struct, its shifter_input_sel ending at bit 149, so the first
  // field of header_lane_structIn is expected at 1150.
  for (const PlaceCase& c : kPcuPlaceCases) CheckPlace(c);
  // The static external_storage_ is shared by all records, so it is emptied before the next test.
  BaseConstruct::external_storage_.clear();
}

// These are the ids of the containers themselves, which the tables above show only indirectly
// through their elements. A container's id is one less than that of its highest-index element,
// since it is drawn just before it.
TEST(QoComputeUnitRecords, ContainersTakeTheirIds) {
  BaseConstruct::external_storage_.clear();
  UniqueId counter = 0;
  qo::PCU_common_struct common;
  common.SetUniqueId(counter);
  // The counter ends on the last id given out, so starting from 0 it equals the number of ids the
  // record uses.
  EXPECT_EQ(counter, 355);
  // The 3 * 52 single-bit elements of OR_Mask are numbered in one run, with no ids for the inner
  // arrays: [2][51] gets 77 and [0][0] gets 77 + 155 = 232.
  EXPECT_EQ(common.OR_Mask.GetUniqueId(), 76);

  qo::PCU_ControlBox_struct box;
  counter = 0;
  box.SetUniqueId(counter);
  // The eight elements of fifoIn_mask take ids 4 to 11, from index 7 down to 0, which leaves 12
  // for opt_drain_enable.
  EXPECT_EQ(box.fifoIn_mask.GetUniqueId(), 3);
  EXPECT_EQ(box.opt_drain_enable.GetUniqueId(), 12);
  // Element 11 follows with id 47, the value the place table expects for sibling_mask[11].
  EXPECT_EQ(box.sibling_mask.GetUniqueId(), 46);
  EXPECT_EQ(box.ef_done_mask.GetUniqueId(), 104);

  qo::PCU_CounterChain_struct chain;
  counter = 0;
  chain.SetUniqueId(counter);
  // Two arrays of eight values come first and use 2 * 9 ids, so this one gets 19. Its sixteen
  // elements take 20 to 35, again with no ids for the inner arrays.
  EXPECT_EQ(chain.subcontext_counter_chain.GetUniqueId(), 19);
  EXPECT_EQ(chain.counter_init_retained_ecfs.GetUniqueId(), 83);
  // counter_init_retained_ecfs closes the record: 83 for the array and 84 to 91 for its eight
  // elements.
  EXPECT_EQ(counter, 91);

  qo::PCU_SIMD_struct simd;
  counter = 0;
  simd.SetUniqueId(counter);
  // The five elements follow with ids 10 to 14, from stage_result[4] down to stage_result[0].
  EXPECT_EQ(simd.stage_result.GetUniqueId(), 9);

  qo::PCU_output_struct output;
  counter = 0;
  output.SetUniqueId(counter);
  // The eight elements follow as 12 to 19, matching the rows for indices 7 and 0 in the place
  // table.
  EXPECT_EQ(output.CtlOverScalarOutXbar_sel.GetUniqueId(), 11);

  qo::PCU_interface_struct interface;
  counter = 0;
  interface.SetUniqueId(counter);
  // The four elements follow as 51 to 54, and hopCreditLimit[0] is the last leaf of the interface
  // record in the place table.
  EXPECT_EQ(interface.hopCreditLimit.GetUniqueId(), 50);

  ArrayLE<4, qo::ContextConfiguration> contexts;
  // Starting at 20 shows that an array numbered on its own also goes on from the caller's counter.
  // Each of the four records takes one id plus one for each of its six fields, so 4 * 7 = 28 ids
  // bring the counter to 48. The array draws none for itself, because the call is made on it
  // directly and not through an enclosing record.
  counter = 20;
  contexts.SetUniqueId(counter);
  EXPECT_EQ(counter, 48);
  std::uint32_t reg = 0;
  // A ContextConfiguration is 8 bits wide, so with element 3 at 300 element 0 lies at 300 + 3 * 8
  // = 324, and the array reports the offset of element 3. Only the fields use registers, four
  // records of six, which is why reg ends at 24 although 28 ids were drawn.
  contexts.SetExternalStorage("ContextTbl", nullptr, 300, reg);
  EXPECT_EQ(contexts.Range()[3].Offset(), 300);
  EXPECT_EQ(contexts.Range()[0].Offset(), 324);
  EXPECT_EQ(contexts.Offset(), 300);
  EXPECT_EQ(reg, 24u);
  BaseConstruct::external_storage_.clear();
}

// Parse reads the fields in bit order with the most significant bit first. The text 10110110
// splits into 1, 01, 1, 0, 1 and 10, which gives the values 1, 1, 1, 0, 1 and 2 checked below.
TEST(QoComputeUnitRecords, ParsedValues) {
  qo::ContextConfiguration context;
  std::size_t pos = 0;
  context.Parse("10110110", &pos);
  EXPECT_EQ(pos, 8u);
  EXPECT_EQ(context.counter_ctxt.ToNumber(), 1u);
  EXPECT_EQ(context.instr_ctxt.ToNumber(), 1u);
  EXPECT_EQ(context.network_ctxt.ToNumber(), 1u);
  EXPECT_EQ(context.input_network_ctxt.ToNumber(), 0u);
  EXPECT_EQ(context.subcontext.ToNumber(), 1u);
  EXPECT_EQ(context.seqID_ctxt.ToNumber(), 2u);

  qo::PCU_ControlBox_struct box;
  // The previous parse left pos at 8, so it has to return to 0 for the new text.
  pos = 0;
  // The record needs 149 characters, as its seqID_clr_on_tokenDone is bit 148. The first four are
  // num_stages, where 1010 reads as 10, and the 145 zeros fill the other fields.
  box.Parse("1010" + std::string(145, '0'), &pos);
  EXPECT_EQ(box.num_stages.ToNumber(), 10u);
}

// A header dumps its nested records one level deeper than its own fields.
TEST(QoComputeUnitRecords, NestedDump) {
  // The header is neither numbered nor registered, so the fields dump as zeros and only the
  // structure of the text is of interest.
  qo::PCU_header_struct header;
  std::string dump;
  header.ToString(0, &dump);
  // Searching backwards from position 0 can match only at the start, so conv_struct has to be the
  // first member, with its own fields at four blanks.
  EXPECT_EQ(dump.rfind("{\n  conv_struct = {\n    ", 0), 0u) << dump;
  // The closing brace at two blanks is followed at once by header_lane_structIn, so no field of
  // the header prints between the two nested records.
  EXPECT_NE(dump.find("\n  }\n  header_lane_structIn = {\n    "), std::string::npos) << dump;
  // After the nested records the header's own fields are back at two blanks. The brace directly
  // after this one shows that it is the last field.
  EXPECT_NE(dump.find("\n  lane_mask_en_on_par_ctr_max = [0x0000]/0 0x0\n}\n"), std::string::npos) << dump;
}

}  // namespace
}  // namespace qv::spec::testing
