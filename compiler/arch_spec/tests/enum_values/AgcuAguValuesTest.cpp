// Codes of the address-generation-and-coalescing unit and its address
// generators: ALU opcodes, register-file indexes and the AGU selects. The
// rows pin the ends of each run, the codes on both sides of every hole in a
// numbering and the codes that move between generations.
#include "compiler/arch_spec/tests/enum_values/EnumValueTesting.h"

namespace qv::spec {
namespace {

using enum_values_testing::Codes;
using enum_values_testing::ExpectCodes;
using enum_values_testing::kNo;

// Numbers cannot be carried from qo to a later generation: code 0 is add in qo but madd in jy and
// jye, and code 3 is madd in qo but sub afterwards. An operation may also keep its code, as or
// does at 6.
TEST(AgcuValues, AluOpcodesAreRenumberedAfterQo) {
  // The three numbers are the codes in qo, jy and jye, in that order; kNo marks a generation that
  // has no code for the accessor.
  static constexpr Codes<agcu_opcode_t> kRows[] = {
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_add), 0, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_madd), 3, 0, 0},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_sub), 1, 3, 3},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_mul), 2, 29, 29},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_min), 10, 26, 26},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_max), 11, 27, 27},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_or), 6, 6, 6},
      // qo has no operation at code 4, between madd (3) and and (5).
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_and), 5, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_bypc), 15, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_div2), kNo, 4, 4},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_xor), kNo, 9, 9},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_range_2), kNo, 25, 25},
      {QV_ENUM_ACCESSOR(agcu_opcode_agcu_alu_sela), kNo, 28, 28},
  };
  // The ends agree with the counts in ConformanceTest.cpp: qo runs from 0 to 15 without 4, which
  // makes 15 opcodes, and jy runs from 0 to 29, which makes 30.
  ExpectCodes(kRows);
}

// Counter registers are numbered by generator, then by counter. In qo, agu1 vag7 counter 4 is (8 +
// 7) * 5 + 4 = 79. Once the maxima are split, the low halves of one AGU come before its high
// halves: in jy the low half for agu1 vag2 counter 3 is 80 + 2 * 5 + 3 = 93, and the high half for
// agu1 vag3 counter 4 is 120 + 3 * 5 + 4 = 139. In jye a generator takes eight numbers instead of
// five, so the same two registers are 128 + 2 * 8 + 3 = 147 and 192 + 3 * 8 + 4 = 220.
TEST(AgcuValues, RegisterFileOfEachGeneration) {
  // Past the counters, whole blocks move by a fixed distance. The FIFO bases start at 352 in qo,
  // 80 higher in jy and another 208 higher in jye. The SLB block grows from 96 registers in qo
  // (448 to 543) to 128 in jy (528 to 655), so the length immediates behind it move by 112, from
  // 544 to 656. The high stride halves in jy follow 672 + vag * 5 + counter for agu0, which puts
  // vag5 counter 1 at 698 and would put counter 2 at 699; that one exception needs its own row.
  static constexpr Codes<agcu_rcf_enum_t> kRows[] = {
      // First and last registers.
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_ctrchain0_max), 0, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_ctrchain0_max_low), kNo, 0, 0},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_len_immed), 559, 671, 879},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_system_socket_7), kNo, kNo, 1127},
      // Counter chains: one register each in qo, split maxima from jy on.
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain4_max), 79, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain4_max_low), kNo, 119, 188},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag3_ctrchain4_max_hi), kNo, 139, 220},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag2_ctrchain3_max_low), kNo, 93, 147},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain7_max_hi), kNo, kNo, 255},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_ctrchain4_stride), 84, 164, 260},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain7_stride), kNo, kNo, 383},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_stage5_imm_hi), 351, 431, kNo},
      // jy's high stride halves follow the length immediates; 699 stays unnamed
      // because agu0 vag5 counter 2 took 799.
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_ctrchain0_stride_hi), kNo, 672, 880},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag5_ctrchain1_stride_hi), kNo, 698, 921},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag5_ctrchain2_stride_hi), kNo, 799, 922},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag5_ctrchain3_stride_hi), kNo, 700, 923},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain4_stride_hi), kNo, 751, 1004},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain7_stride_hi), kNo, kNo, 1007},
      // The FIFO runs and the unused (qo) or reserved (jy, jye) blocks of eight after them.
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_fifo_base_low), 352, 432, 640},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag7_fifo_base_low), 359, 439, 647},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_rsvd0_0), kNo, 440, 648},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_rsvd0_7), kNo, 447, 655},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_fifo_base_hi), 368, 448, 656},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_rsvd1_0), kNo, 456, 664},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag0_fifo_base_low), 400, 480, 688},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_fifo_size), 439, 519, 727},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_rsvd5_7), kNo, 527, 735},
      // SLB entries in the qo layout, then in the jy layout.
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_slb0_vsid_pa_low), 448, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_slb10_vsid_pa_low), 458, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_slb31_v_ssize), 543, kNo, kNo},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_slb0_low_low), kNo, 528, 736},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_slb31_v_ssize_high_hi), kNo, 655, 863},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_len_immed), 544, 656, 864},
      // Registers of jye alone.
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_imm_pool0_stage0_low), kNo, kNo, 384},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_imm_pool7_stage7_hi), kNo, kNo, 639},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_p2p_slb0_lo), kNo, kNo, 1008},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_p2p_slb15_hi), kNo, kNo, 1039},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_hoststream), kNo, kNo, 1040},
      {QV_ENUM_ACCESSOR(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_io_dev_function), kNo, kNo, 1119},
  };
  // The ends fit the totals in ConformanceTest.cpp. In qo, codes 0 to 559 less six unused blocks
  // of eight give 512 registers. In jy, 0 to 751 without 699 but with 799 gives 752, so the count
  // alone would not reveal the moved register. In jye, 0 to 1127 gives 1128 with no hole.
  ExpectCodes(kRows);
}

// The extra counters of jye push later codes up in two steps. In the cbarrier select, ctr0 is 65
// everywhere, but cc_or_done0 is 70 after five counters and 73 after eight. The cc_or_done inputs
// grow by three as well, so control_or moves by six, from 78 to 84. The barriers tok_bar1 and
// tok_bar2 are new in jy and sit at the end, so they leave the codes before them as they were in
// qo.
TEST(AguValues, SelectsShareTheirHeadAndAppendTheLaterTokenBarriers) {
  // Several selects share this table, and a number means something only within its own select: in
  // qo, 78 is control_or for cbarrier but start_exec for or_input. In the control_out crossbar,
  // tok_a_b has the code 32 + 8 * a + b, so tok_0_7 is 39, tok_1_0 is 40 and tok_3_7 is 63.
  static constexpr Codes<agu_control_in_cbarrier_sel_t> kRows[] = {
      {QV_ENUM_ACCESSOR(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_none), 0, 0, 0},
      {QV_ENUM_ACCESSOR(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_control_in63), 64, 64, 64},
      {QV_ENUM_ACCESSOR(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_ctr0), 65, 65, 65},
      {QV_ENUM_ACCESSOR(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_cc_or_done0), 70, 70, 73},
      {QV_ENUM_ACCESSOR(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_control_or), 78, 78, 84},
      {QV_ENUM_ACCESSOR(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_tok_bar1), kNo, 80, 86},
      {QV_ENUM_ACCESSOR(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_tok_bar2), kNo, 81, 87},
      {QV_ENUM_ACCESSOR(agu_control_in_or_input_sel_agu_control_in_or_input_start_exec), 78, 78, 84},
      {QV_ENUM_ACCESSOR(agu_control_in_or_input_sel_agu_control_in_or_input_graph_ctrl_tok), 85, 85, 91},
      {QV_ENUM_ACCESSOR(agu_control_in_or_input_sel_agu_control_in_or_input_tok_bar2), kNo, 87, 93},
      {QV_ENUM_ACCESSOR(agu_control_in_scalar_e2e_sel_agu_control_in_scalar_e2e_control_in63), 64, 64, 64},
      {QV_ENUM_ACCESSOR(agu_control_in_scts_rsync_sel_agu_control_in_scts_rsync_start_exec), 77, 77, 83},
      {QV_ENUM_ACCESSOR(agu_control_in_scts_rsync_sel_agu_control_in_scts_rsync_control_or), 84, 84, 90},
      {QV_ENUM_ACCESSOR(agu_control_in_scts_rsync_sel_agu_control_in_scts_rsync_tok_bar2), kNo, 88, 94},
      {QV_ENUM_ACCESSOR(agu_control_in_scts_rsync_sel_agu_control_in_scts_rsync_ctr7), kNo, kNo, 72},
      {QV_ENUM_ACCESSOR(agu_control_out_xbar_sel_agu_control_out_xbar_start_exec), 1, 1, 1},
      {QV_ENUM_ACCESSOR(agu_control_out_xbar_sel_agu_control_out_xbar_rsvd1), 8, 8, 8},
      {QV_ENUM_ACCESSOR(agu_control_out_xbar_sel_agu_control_out_xbar_tok_0_7), 39, 39, 39},
      {QV_ENUM_ACCESSOR(agu_control_out_xbar_sel_agu_control_out_xbar_tok_1_0), 40, 40, 40},
      {QV_ENUM_ACCESSOR(agu_control_out_xbar_sel_agu_control_out_xbar_tok_3_7), 63, 63, 63},
      {QV_ENUM_ACCESSOR(agu_decrement_udc_xbar_sel_agu_dec_udc_xbar_control_or), 15, 15, 21},
      {QV_ENUM_ACCESSOR(agu_decrement_udc_xbar_sel_agu_dec_udc_xbar_p2p), 17, 17, 23},
      {QV_ENUM_ACCESSOR(agu_decrement_udc_xbar_sel_agu_dec_udc_xbar_tok_bar2), kNo, 19, 25},
      // No none code in the done chain and the header multiplexer.
      {QV_ENUM_ACCESSOR(agu_done_chain_xbar_sel_agu_done_chain_ctr0), 0, 0, 0},
      {QV_ENUM_ACCESSOR(agu_done_chain_xbar_sel_agu_done_chain_control_or), 16, 16, 22},
      {QV_ENUM_ACCESSOR(agu_done_chain_xbar_sel_agu_done_chain_scts_out), 18, 18, 24},
      {QV_ENUM_ACCESSOR(agu_done_chain_xbar_sel_agu_done_chain_tok_bar2), kNo, 20, 26},
      {QV_ENUM_ACCESSOR(agu_header_mux_value_sel_agu_header_mux_value_ctr0), 0, 0, 0},
      {QV_ENUM_ACCESSOR(agu_header_mux_value_sel_agu_header_mux_value_scalar_fifo), 5, 5, 8},
      {QV_ENUM_ACCESSOR(agu_header_mux_value_sel_agu_header_mux_value_p2p), 6, 6, kNo},
      {QV_ENUM_ACCESSOR(agu_increment_udc_xbar_sel_agu_inc_udc_xbar_tok_bar0), 75, 75, 81},
      {QV_ENUM_ACCESSOR(agu_increment_udc_xbar_sel_agu_inc_udc_xbar_p2p), 80, 80, 86},
      {QV_ENUM_ACCESSOR(agu_increment_udc_xbar_sel_agu_inc_udc_xbar_tok_bar2), kNo, 82, 88},
      {QV_ENUM_ACCESSOR(agu_request_counter_sel_agu_req_counter_control_or), 11, 11, 17},
      {QV_ENUM_ACCESSOR(agu_request_counter_sel_agu_req_counter_ef_done), 13, 13, 19},
      {QV_ENUM_ACCESSOR(agu_scalar_fifo_dq_sel_agu_scalar_fifo_dq_cc_or_done4), 10, 10, 13},
      {QV_ENUM_ACCESSOR(agu_scalar_fifo_dq_sel_agu_scalar_fifo_dq_cc_or_done7), kNo, kNo, 16},
  };
  // The done chain starts at 0 and ends at 18, 20 and 26, which matches the 19, 21 and 27 answered
  // accessors in ConformanceTest.cpp.
  ExpectCodes(kRows);
}

}  // namespace
}  // namespace qv::spec
