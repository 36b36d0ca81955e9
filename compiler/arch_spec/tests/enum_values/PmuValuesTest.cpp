// Codes of the pattern memory unit: the control-signal crossbars with their
// derived numberings, the register file, the token and barrier crossbars, the
// scalar-output crossbar, the datapath selects and the done, routing and mode
// encodings.
#include "compiler/arch_spec/tests/enum_values/EnumValueTesting.h"

namespace qv::spec {
namespace {

using enum_values_testing::Codes;
using enum_values_testing::ExpectCodes;
using enum_values_testing::kNo;

// One signal has a different code in each numbering, so a code must be used with the crossbar it
// was read for. The late write-port-0 done of context 0 is 13 in pmu_ctl_xbar, 3 in pmu_inst and 1
// in pmu_udcinc; barrier1_en is 17, 34 and 35 in the same three. A code passed to the wrong
// crossbar would usually still be in range and select another signal.
TEST(PmuValues, ControlSignalCrossbarsNumberTheirSignalsApart) {
  // Rows stand on both sides of each place where two numberings part. The pmu_inst and pmu_udcdec
  // codes agree up to ctxt_switch_done at 56, then c_barrier0 is 57 in one and 58 in the other,
  // and the credit return of write port 0 is 134 against 135. In pmu_udcinc, dword_stable holds 34
  // in qo only, yet barrier1_en stays at 35 later, so the slot is left empty and nothing moves
  // down.
  static constexpr Codes<pmu_inst_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_wr0_done_mid), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_ctxt0_wr0_done_late), 13, 13, 13},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_barrier1_en), 17, 17, 17},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_ctxt0_ef_done_rd0), 21, 21, 21},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_ctxt2_rd1_done_late), 30, 30, 30},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_ctxt2_rd0_done_spec_late), 32, 32, 32},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_ctxt2_rd1_begin), 165, 165, 165},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_ctxt0_rob0_done), kNo, kNo, 186},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_rd0_done2_mid), kNo, kNo, 192},
      {QV_ENUM_ACCESSOR(pmu_ctl_xbar_pmu_ctl_sm_wr_nbuf_done), kNo, kNo, 196},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_ctxt0_rd0_done_early), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_ctxt0_wr0_done_late), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_ctlin0), 7, 7, 7},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_barrier1_en), 34, 34, 34},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_ctxt0_ef_done_rd0), 38, 38, 38},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_ctxt_switch_done), 56, 56, 56},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_c_barrier0), 57, 57, 57},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_ctxt0_wr0_nw_cred_ret), 134, 134, 134},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_nw_tokenin0), 174, 174, 174},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_sw_tokenin7), 189, 189, 189},
      {QV_ENUM_ACCESSOR(pmu_inst_pmu_inst_ctxt0_wr0_nw_vec_cred_ret), kNo, kNo, 191},
      // pmu_udcdec_t: pmu_inst_t's numbering with one code inserted at 57.
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_ctxt0_rd0_done_early), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_barrier1_en), 34, 34, 34},
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_ctxt_switch_done), 56, 56, 56},
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_c_barrier0), 58, 58, 58},
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_ctxt0_wr0_nw_cred_ret), 135, 135, 135},
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_nw_scalar_ctlin0), 175, 175, 175},
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_sw_scalar_ctlin7), 190, 190, 190},
      {QV_ENUM_ACCESSOR(pmu_udcdec_pmu_udcdec_ctxt2_rob1_done), kNo, kNo, 216},
      // pmu_udcinc_t: its own order below 73, pmu_udcdec_t's codes from 73 on.
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_ctxt0_wr0_done_late), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_ctlin0), 2, 2, 2},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_ctxt0_rd0_done_early), 20, 20, 20},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_dword_stable), 34, kNo, kNo},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_barrier1_en), 35, 35, 35},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_ctxt0_ef_done_rd0), 70, 70, 70},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_ctxt1_ef_done_rd0), 73, 73, 73},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_ctxt0_wr0_nw_cred_ret), 135, 135, 135},
      {QV_ENUM_ACCESSOR(pmu_udcinc_pmu_udcinc_sw_scalar_ctlin7), 190, 190, 190},
  };
  // The jye-only codes, such as 186 to 196 in pmu_ctl_xbar and 216 in pmu_udcdec, lie above the
  // highest shared code listed for their crossbar, so in these rows jye extends the numbering
  // without moving older signals.
  ExpectCodes(kRows);
}

// Qo keeps image-size registers that jy and jye lack, and the indexes behind them move down in two
// steps. The first minmax register goes from 91 to 76, a shift of 15. Further on,
// tensor_offset_ctxt1 goes from 119 to 101, a shift of 18, since qo has more entries in between,
// such as image_size_out_ctxt2 at 117. A single offset therefore cannot translate qo indexes into
// jy ones.
TEST(PmuValues, RegisterIndexes) {
  // The rows up to 75 are shared and follow from block sizes. Twelve stages with three immediates
  // fill 0 to 35. Eighteen chain maxima follow from 36, so chain 10 is 46, and eighteen strides
  // from 54, so chain 17 is 54 + 17 = 71. The code table then reaches 75 with entry 3. The largest
  // indexes, 283 and 331, belong to jye alone.
  static constexpr Codes<pmu_rcf_enum_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_stage0_imm0), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_stage11_imm2), 35, 35, 35},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_ctrchain10_max), 46, 46, 46},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_ctrchain17_stride), 71, 71, 71},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_codetable_3), 75, 75, 75},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_image_size_ctxt0), 76, kNo, kNo},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_minmax_addrmin_wr_ctxt0), 91, 76, 76},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_minmax_addrmax_rd1_ctxt2), 106, 91, 91},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_image_size_out_ctxt2), 117, kNo, kNo},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_tensor_offset_ctxt1), 119, 101, 101},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_dilate_ratio_rd0_ctxt2), kNo, 104, 104},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_conv_offset_lut_dim2_entry31), kNo, kNo, 283},
      {QV_ENUM_ACCESSOR(pmu_rcf_enum_pmu_rcf_reg_init_const), kNo, kNo, 331},
  };
  // The minmax rows check both ends of that block: 91 to 106 in qo and 76 to 91 later. The same
  // index 91 is thus the block's first register in qo and its last in jy and jye.
  ExpectCodes(kRows);
}

// Names that look parallel do not imply parallel codes. Barrier4 is 32 in pmu_cbarrier_xbar and 23
// in pmu_restart_token_xbar. In the scalar-output crossbar, credit_ret_wr1_nw_ctxt1 is 134 while
// tkn_credit_ret_wr1_nw_ctxt1 is 158, so the tkn part of a name must not be dropped.
TEST(PmuValues, TokenBarrierAndScalarOutputCrossbars) {
  // For write port 0 the nw and sw credit returns are neighbours in context 0, at 9 and 10, but
  // two apart in context 1, at 116 and 118. Code that adds a fixed step per context or per side
  // would go wrong, so each has its own accessor. The ALU bits can be computed instead: bit n is
  // 181 + n, which gives 212 for bit 31.
  static constexpr Codes<pmu_cbarrier_xbar_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pmu_cbarrier_xbar_pmu_cbarrier_xbar_ctl0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_cbarrier_xbar_pmu_cbarrier_xbar_wr0_done_ctxt1), 24, 24, 24},
      {QV_ENUM_ACCESSOR(pmu_cbarrier_xbar_pmu_cbarrier_xbar_wr0_done2_ctxt0), 26, 26, 26},
      {QV_ENUM_ACCESSOR(pmu_cbarrier_xbar_pmu_cbarrier_xbar_barrier4), 32, 32, 32},
      {QV_ENUM_ACCESSOR(pmu_cbarrier_xbar_pmu_cbarrier_xbar_wr1_done_spec_ctxt1), 39, 39, 39},
      {QV_ENUM_ACCESSOR(pmu_restart_token_xbar_pmu_restart_token_xbar_barrier4), 23, 23, 23},
      {QV_ENUM_ACCESSOR(pmu_credit_xbar_pmu_credit_xbar_ctl0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_done_token_xbar_pmu_done_token_xbar_scalar_nw0), 19, 19, 19},
      {QV_ENUM_ACCESSOR(pmu_trigger_ctl_xbar_pmu_trigger_xbar_scalar_sw7), 34, 34, 34},
      {QV_ENUM_ACCESSOR(pmu_scalar_in_dq_pmu_scalar_in_dq_wr0_done2_early), 12, 12, 12},
      {QV_ENUM_ACCESSOR(pmu_scalar_in_dq_pmu_scalar_in_dq_wr1_done_early), 19, 19, 19},
      {QV_ENUM_ACCESSOR(pmu_vec_in_static_dq_pmu_vec_in_static_dq_wr_enable_pm0), 12, 12, 12},
      {QV_ENUM_ACCESSOR(pmu_vec_in_static_dq_pmu_vec_in_static_dq_wr_done4_pm1), 24, 24, 24},
      {QV_ENUM_ACCESSOR(pmu_perf_ctr_xbar_pmu_perf_counter_input_default), kNo, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_perf_ctr_xbar_pmu_perf_counter_wr1_stall_wr0), kNo, 57, 57},
      {QV_ENUM_ACCESSOR(pmu_perf_ctr_xbar_pmu_perf_counter_wr0_stall_wr1), kNo, 58, 58},
      {QV_ENUM_ACCESSOR(pmu_perf_ctr_xbar_pmu_perf_counter_stall_switch_sw), kNo, kNo, 61},
      // Scalar-output crossbar: nothing below 9; write-port-0 credit returns are not contiguous.
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_credit_ret_wr0_nw_ctxt0), 9, 9, 9},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_credit_ret_wr0_sw_ctxt0), 10, 10, 10},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_pr_rot_stage0), 51, 51, 51},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_credit_ret_wr0_nw_ctxt1), 116, 116, 116},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_credit_ret_wr0_sw_ctxt1), 118, 118, 118},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_credit_ret_wr1_nw_ctxt1), 134, 134, 134},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_credit_ret_wr1_nw_ctxt1), 158, 158, 158},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_alu_bit_0), 181, 181, 181},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_alu_bit_31), 212, 212, 212},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_rd0_done2_mid), kNo, kNo, 233},
      {QV_ENUM_ACCESSOR(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_sm_wr_nbuf_done), kNo, kNo, 237},
  };
  // In jye the new done signals keep their spacing across two crossbars: rd0_done2_mid and
  // sm_wr_nbuf_done are 233 and 237 here, and 192 and 196 in pmu_ctl_xbar, 41 lower in both cases.
  ExpectCodes(kRows);
}

// The opcodes were reordered between qo and jy, not merely extended: code 0 is nand in qo and madd
// from jy on, where nand is 7. An opcode must therefore be read from the selected generation; the
// wrong one would run a different operation instead of being rejected for its range.
TEST(PmuValues, DatapathSelects) {
  // Several selects differ by a small bias that is easy to miss. Stage n is n + 1 in
  // pmu_stage_sel, because 0 is the header, but n + 2 in pmu_stagep1_sel, where stage 11 is 13.
  // Counter 17 is 17 in pmu_counter_sel and 18 in pmu_special_counter.
  static constexpr Codes<pmu_opcode_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pmu_opcode_pmu_alu_nand), 0, 7, 7},
      {QV_ENUM_ACCESSOR(pmu_opcode_pmu_alu_madd), 3, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_opcode_pmu_alu_eq_sl), 28, 19, 19},
      {QV_ENUM_ACCESSOR(pmu_opcode_pmu_alu_mul), kNo, 29, 29},
      {QV_ENUM_ACCESSOR(pmu_alu_imm_sel_pmu_alu_imm35), 35, 35, kNo},
      {QV_ENUM_ACCESSOR(pmu_alu_src_pmu_alu_src_prev_31_10), 5, 5, 5},
      {QV_ENUM_ACCESSOR(pmu_operand_hdr_value_pmu_alu_operand_hdr_wr0_pred), kNo, 18, 18},
      {QV_ENUM_ACCESSOR(pmu_operand_hdr_value_pmu_alu_operand_hdr_wr1_pr0), kNo, 24, 24},
      {QV_ENUM_ACCESSOR(pmu_operand_hdr_value_pmu_alu_operand_hdr_wr1_rot), kNo, 31, 31},
      {QV_ENUM_ACCESSOR(pmu_operand_imm_value_pmu_alu_operand_imm_value0), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_operand_imm_value_pmu_alu_operand_imm_value2), kNo, 2, 2},
      {QV_ENUM_ACCESSOR(pmu_operand_imm_value_pmu_alu_operand_imm_zero), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_operand_imm_value_pmu_alu_operand_imm_0x40), 6, 6, 6},
      {QV_ENUM_ACCESSOR(pmu_stage_sel_pmu_stage_header), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_stage_sel_pmu_stage_0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_stagep1_sel_pmu_stagep1_header), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_stagep1_sel_pmu_stagep1_0), 2, 2, 2},
      {QV_ENUM_ACCESSOR(pmu_stagep1_sel_pmu_stagep1_11), 13, 13, 13},
      {QV_ENUM_ACCESSOR(pmu_stages_input_pmu_stages_input_wr1), kNo, kNo, 3},
      {QV_ENUM_ACCESSOR(pmu_stages_result_pmu_stages_result_wr1), 6, 6, 6},
      {QV_ENUM_ACCESSOR(pmu_enable_src_pmu_enable_src_rd0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_header_src_pr_pmu_header_src_pr_conv_col), 8, kNo, kNo},
      {QV_ENUM_ACCESSOR(pmu_header_src_pr_pmu_header_src_pr_scalar2vec_vec_bcast), 9, 9, 9},
      {QV_ENUM_ACCESSOR(pmu_header_src_pr_pmu_header_src_pr_scatter0_addr), 12, 12, kNo},
      {QV_ENUM_ACCESSOR(pmu_header_src_pr_pmu_header_src_pr_scatter1_meta_data), 17, 17, 17},
      {QV_ENUM_ACCESSOR(pmu_header_src_pr_pmu_header_src_pr_wr_conv_channel), kNo, kNo, 28},
      {QV_ENUM_ACCESSOR(pmu_header_src_pred_pmu_header_src_pred_meta), kNo, kNo, 2},
      {QV_ENUM_ACCESSOR(pmu_header_value_seq_id_st_addr_adj), 2, 2, 2},
      {QV_ENUM_ACCESSOR(pmu_header_value_seq_id_seq_id_size0), 4, 4, 4},
      {QV_ENUM_ACCESSOR(pmu_header_value_seq_id_seq_id_full1), 10, 10, 10},
      {QV_ENUM_ACCESSOR(pmu_counter_max_pmu_counter_max_conv_col), 3, kNo, kNo},
      {QV_ENUM_ACCESSOR(pmu_counter_max_pmu_counter_max_scatter0), 4, 4, 4},
      {QV_ENUM_ACCESSOR(pmu_counter_max_pmu_counter_max_filter), kNo, kNo, 7},
      {QV_ENUM_ACCESSOR(pmu_counter_sel_pmu_counter17), 17, 17, 17},
      {QV_ENUM_ACCESSOR(pmu_special_counter_pmu_special_counter0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_special_counter_pmu_special_counter17), 18, 18, 18},
      {QV_ENUM_ACCESSOR(pmu_sm_alu_src_pmu_sm_alu_src_imm), kNo, kNo, 8},
      {QV_ENUM_ACCESSOR(pmu_sm_opcode_pmu_sm_alu_sub), kNo, kNo, 2},
  };
  // Codes that only qo answers leave their neighbours in place: without conv_col at 8 in
  // pmu_header_src_pr the broadcast source stays at 9, and without conv_col at 3 in
  // pmu_counter_max scatter0 stays at 4.
  ExpectCodes(kRows);
}

// A generation's column cannot be inferred from the ones beside it. The convolution done selects
// exist in qo, are absent in jy and return in jye one higher, so done4 is 4 and then 5. The write
// downcasts move the other way, from 5 and 6 in qo to 1 and 2 later, where 1 had been the sized
// write in qo.
TEST(PmuValues, DoneRoutingAndModeSelects) {
  // Similar selects can order their options differently. For gather, 0 is done and 1 is done_spec,
  // and for the lookup table it is the reverse. Tensor 0, port 0 is code 0 on read port 0 but code
  // 1 on read port 1. Several "none" options, such as pmu_parallel_none, are 3, so a zeroed field
  // does not mean none.
  static constexpr Codes<pmu_conv_done_sel_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pmu_conv_done_sel_pmu_conv_done_spec), 0, kNo, 1},
      {QV_ENUM_ACCESSOR(pmu_conv_done_sel_pmu_conv_done), 1, kNo, 2},
      {QV_ENUM_ACCESSOR(pmu_conv_done_sel_pmu_conv_done4), 4, kNo, 5},
      // Two orders of the three done signals.
      {QV_ENUM_ACCESSOR(pmu_gather_done_sel_pmu_gather_done), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_gather_done_sel_pmu_gather_done_spec), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_lut_done_sel_pmu_lut_done_spec), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_lut_done_sel_pmu_lut_done), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_mis_ld_done_sel_pmu_mis_ld_done2), 2, 2, kNo},
      {QV_ENUM_ACCESSOR(pmu_nbuf_size_done_sel_pmu_nbuf_size_none), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_vec_done_out_sel_pmu_vec_done_off), kNo, kNo, 0},
      {QV_ENUM_ACCESSOR(pmu_data_scalar_out_xbar_pmu_scalar_out_vec2scalar_rd0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_data_scalar_out_xbar_pmu_scalar_out_filter_wr0), kNo, kNo, 4},
      {QV_ENUM_ACCESSOR(pmu_vec_static_sel_pmu_vec_static_sel_none), kNo, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_vecout0_sel_pmu_vecout0_both), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_vecout1_sel_pmu_vecout1_sw), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_switch_flow_pmu_switch_sw), kNo, kNo, 4},
      {QV_ENUM_ACCESSOR(pmu_data_width_pmu_32_bit_d), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_data_width_pmu_8_bit), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_rd0_tensor_config_pmu_rd0_t0_p0), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_rd1_tensor_config_pmu_rd1_t0_p1), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_rd1_tensor_config_pmu_rd1_t0_p0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_lut_mode_pmu_lut_mode1b), 2, 2, kNo},
      {QV_ENUM_ACCESSOR(pmu_lut_mode_pmu_lut_mode2e), kNo, kNo, 2},
      {QV_ENUM_ACCESSOR(pmu_lut_mode_pmu_lut_mode1c), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_lut_mode_pmu_lut_mode2d), kNo, 7, 7},
      {QV_ENUM_ACCESSOR(pmu_wr_special_opcode_pmu_wr_special_sized), 1, kNo, kNo},
      {QV_ENUM_ACCESSOR(pmu_wr_special_opcode_pmu_wr_special_downcast_8), 5, 1, 1},
      {QV_ENUM_ACCESSOR(pmu_wr_special_opcode_pmu_wr_special_downcast_16), 6, 2, 2},
      {QV_ENUM_ACCESSOR(pmu_wr_special_opcode_pmu_wr_special_pwcvrm_2_cvrm_8), kNo, kNo, 7},
      {QV_ENUM_ACCESSOR(pmu_prot_pmu_prot_ecc), kNo, kNo, 2},
      {QV_ENUM_ACCESSOR(pmu_parallel_cfg_pmu_parallel_none), 3, 3, 3},
  };
  // Code 2 of pmu_lut_mode is mode1b up to jy and mode2e in jye, while mode1c stays at 3 in all
  // generations. The two names of code 2 are compared in separate passes, so they do not clash.
  ExpectCodes(kRows);
  // The plain-integer types: codes and bit positions returned as numbers.
  static constexpr Codes<pmu_special_write_bits_t> kPlain[] = {
      {QV_ENUM_ACCESSOR(pmu_outfifo_vecout_int), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pmu_outfifo_vecout_both), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pmu_credit_interface_disable_scalar_pcu0), 2, 2, 2},
      {QV_ENUM_ACCESSOR(pmu_credit_interface_disable_vector_int), 5, 5, 5},
      {QV_ENUM_ACCESSOR(pmu_special_write_bits_size_msb), 8, 8, 8},
      {QV_ENUM_ACCESSOR(pmu_special_write_bits_beat_lsb), 9, 9, 9},
      {QV_ENUM_ACCESSOR(pmu_special_write_bits_beat_msb), 9, 9, 10},
      {QV_ENUM_ACCESSOR(pmu_special_write_bits_var_j), 10, 10, 11},
      {QV_ENUM_ACCESSOR(pmu_write_done_or_mask_bits_write_done_token), 18, 18, 18},
      {QV_ENUM_ACCESSOR(pmu_write_done_or_mask_bits_ld_last_req_beat), 19, 19, 19},
      {QV_ENUM_ACCESSOR(pmu_write_done_or_mask_bits_wr_conv_gctr_done), kNo, kNo, 26},
      {QV_ENUM_ACCESSOR(pmu_read_done_or_mask_bits_rd_conv_gctr_done), kNo, kNo, 25},
      {QV_ENUM_ACCESSOR(pmu_vertical_rail_to_south), kNo, kNo, 0},
      {QV_ENUM_ACCESSOR(pmu_vertical_rail_to_north), kNo, kNo, 1},
  };
  // The beat field of a special write starts at bit 9 and ends at 9 in qo and jy, which makes it
  // one bit wide, but at 10 in jye, which makes it two. The var_j bit moves from 10 to 11 to make
  // room. A fixed mask for bit 10 would hit var_j in the older generations and the beat's upper
  // bit in jye.
  ExpectCodes(kPlain);
}

}  // namespace
}  // namespace qv::spec
