// Codes of the switch (register indexes, control-signal codes, crossbar range
// bounds and OR-mask positions) and of the datapath and stage encodings,
// including the codes that several accessors of one type share.
#include "compiler/arch_spec/tests/enum_values/EnumValueTesting.h"

namespace qv::spec {
namespace {

using enum_values_testing::Codes;
using enum_values_testing::ExpectCodes;
using enum_values_testing::kNo;

// The end of a range is not inclusive everywhere. In qo control_in_end equals counter_done_base at
// 113, so the inputs are 1 to 112; in jy the end is 128 and the next base 129, so they are 1 to
// 128. The barrier range ends on or_token in every generation, at 135 or 157. A loop over a range
// has to follow the bound it uses.
TEST(SwitchValues, ControlSignalsAndCounterEnables) {
  // Names may share a code: zero and undefined are both 0, and udc_gtz_base is the code of
  // udc0_gtz. Turning a number back into a name therefore needs a rule for which name wins.
  // Barrier2_done has no qo code, where the barrier range holds only 133 and 134; in jy it is 153
  // + 2 = 155.
  static constexpr Codes<switch_ctl_signal_t> kRows[] = {
      {QV_ENUM_ACCESSOR(switch_ctl_signal_zero), 0, 0, 0},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_undefined), 0, 0, 0},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_control_in_base), 1, 1, 1},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_control_in_end), 113, 128, 128},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_counter_done_base), 113, 129, 129},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_counter_done_end), 121, 136, 136},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_delayed_enable_end), 128, 144, 144},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_udc_gtz_base), 129, 145, 145},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_udc0_gtz), 129, 145, 145},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_udc_gtz_end), 133, 152, 152},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_barrier0_done), 133, 153, 153},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_barrier2_done), kNo, 155, 155},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_barrier_done_end), 135, 157, 157},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_or_token), 135, 157, 157},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_port_full_end), kNo, 165, 165},
      {QV_ENUM_ACCESSOR(switch_ctl_signal_last_value), 136, 166, 166},
      // Only qo has counter-enable signals; B's port-full range comes before A's.
      {QV_ENUM_ACCESSOR(switch_counter_enable_signal_undefined), 0, kNo, kNo},
      {QV_ENUM_ACCESSOR(switch_counter_enable_signal_b_port_full_base), 113, kNo, kNo},
      {QV_ENUM_ACCESSOR(switch_counter_enable_signal_a_port_full_base), 121, kNo, kNo},
      {QV_ENUM_ACCESSOR(switch_counter_enable_signal_a_port_full_end), 129, kNo, kNo},
      {QV_ENUM_ACCESSOR(switch_counter_enable_signal_udc0_tz), 129, kNo, kNo},
      {QV_ENUM_ACCESSOR(switch_counter_enable_signal_last_value), 136, kNo, kNo},
  };
  // In the qo counter enables, a_port_full_end and udc0_tz are both 129, so that end is exclusive
  // and A's range covers 121 to 128, eight signals.
  ExpectCodes(kRows);
}

// The crossbar numberings are related by offsets. In switch_instr_counter_enable_xbar the codes
// are 144 lower than in switch_ctl_xbar: or_token is 157 there and 13 here, and the end of the
// scalar port-full range in jye is 173 and 29. In the OR mask they are one lower, so control
// inputs 1 to 128 become positions 0 to 127.
TEST(SwitchValues, CrossbarRangesOrMaskAndRegisters) {
  // The macro turns one spelling into both the printed name and the member pointer, so every
  // accessor must be written exactly as it is declared, irregular spellings included. Jye splits
  // jy's port-full range into a vector and a scalar one, which gives those bounds separate rows.
  static constexpr Codes<switch_ctl_xbar_sel_t> kRows[] = {
      {QV_ENUM_ACCESSOR(switch_ctl_xbar_sel_switch_ctl_xbar_ctlin_begin), kNo, 1, 1},
      {QV_ENUM_ACCESSOR(switch_ctl_xbar_sel_switch_ctl_xbar_ctlin_end), kNo, 128, 128},
      {QV_ENUM_ACCESSOR(switch_ctl_xbar_sel_switch_ctl_xbar_or_token), kNo, 157, 157},
      {QV_ENUM_ACCESSOR(switch_ctl_xbar_sel_switch_ctl_xbar_port_full_begin), kNo, 158, kNo},
      {QV_ENUM_ACCESSOR(switch_ctl_xbar_sel_switch_ctl_xbar_vec_port_full_begin), kNo, kNo, 158},
      {QV_ENUM_ACCESSOR(switch_ctl_xbar_sel_switch_ctl_xbar_scalar_port_full_end), kNo, kNo, 173},
      {QV_ENUM_ACCESSOR(switch_chain_counter_enable_xbar_sel_switch_chain_counter_enable_xbar_udc_begin), kNo, 145, 145},
      {QV_ENUM_ACCESSOR(switch_chain_counter_enable_xbar_sel_switch_chain_counter_enable_xbar_port_full_end), kNo, 165, kNo},
      {QV_ENUM_ACCESSOR(switch_chain_counter_enable_xbar_sel_switch_chain_counter_enable_xbar_scalar_pkt_sent_end), kNo, kNo, 181},
      {QV_ENUM_ACCESSOR(switch_instr_counter_enable_xbar_sel_switch_instr_counter_enable_xbar_udc_begin), kNo, 1, 1},
      {QV_ENUM_ACCESSOR(switch_instr_counter_enable_xbar_sel_switch_instr_counter_enable_xbar_or_token), kNo, 13, 13},
      {QV_ENUM_ACCESSOR(switch_instr_counter_enable_xbar_sel_switch_instr_counter_enable_xbar_port_full_end), kNo, 21, kNo},
      {QV_ENUM_ACCESSOR(switch_instr_counter_enable_xbar_sel_switch_instr_counter_enable_xbar_scalar_port_full_end), kNo, kNo, 29},
      {QV_ENUM_ACCESSOR(switch_instr_counter_enable_xbar_sel_switch_instr_coutner_enable_vec_pkt_sent_begin), kNo, kNo, 34},
      {QV_ENUM_ACCESSOR(switch_instr_counter_enable_xbar_sel_switch_instr_counter_eanble_scalar_pkt_received_end), kNo, kNo, 41},
      {QV_ENUM_ACCESSOR(switch_instr_counter_enable_xbar_sel_switch_instr_counter_enable_scalar_pkt_sent_end), kNo, kNo, 45},
      {QV_ENUM_ACCESSOR(switch_udc_incdec_xbar_sel_switch_udc_incdec_xbar_ctr_enable_end), kNo, 144, 144},
      {QV_ENUM_ACCESSOR(switch_udc_incdec_xbar_sel_switch_udc_incdec_xbar_or_token), kNo, 157, 157},
      // The OR mask counts the same ranges from 0.
      {QV_ENUM_ACCESSOR(switch_or_mask_switch_or_mask_ctlin_begin), kNo, 0, 0},
      {QV_ENUM_ACCESSOR(switch_or_mask_switch_or_mask_ctlin_end), kNo, 127, 127},
      {QV_ENUM_ACCESSOR(switch_or_mask_switch_or_mask_barrier_end), kNo, 155, 155},
      {QV_ENUM_ACCESSOR(pl_switch_rcf_enum_pl_switch_rcf_reg_ctrchain0_max), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pl_switch_rcf_enum_pl_switch_rcf_reg_ctrchain0_stride), 8, 8, 8},
      {QV_ENUM_ACCESSOR(pl_switch_rcf_enum_pl_switch_rcf_reg_ctrchain7_stride), 15, 15, 15},
  };
  // Qo and qot check only the last three rows, the switch registers. There the maxima come first
  // and the strides follow from 8, so chain 7 has its stride at 8 + 7 = 15.
  ExpectCodes(kRows);
}

// Equal numbers in different encodings are unrelated. Code 14 is int8_2x in alu_format_enum,
// fp8_152a_143b in the gemm stage formats and fp8_152a in the tail formats, and the first of these
// gives fp8_152a_143b the code 23.
TEST(DatapathValues, FormatsOpcodesSourcesAndBitfileTypes) {
  // The fp8 formats of jye take codes 20 and 23, between older entries, so mixp_rtz keeps 27.
  // Bitfile type 1 changes meaning instead: it is two_tileh in qo and one_die from jy on. "Unused"
  // is no fixed value either, being 1 for the bias input and 0 for reshape0.
  static constexpr Codes<alu_format_enum_t> kRows[] = {
      {QV_ENUM_ACCESSOR(alu_format_enum_uint32), 0, 0, 0},
      {QV_ENUM_ACCESSOR(alu_format_enum_int8_2x), 14, 14, 14},
      {QV_ENUM_ACCESSOR(alu_format_enum_fp32_2_bf16), 16, 16, 16},
      {QV_ENUM_ACCESSOR(alu_format_enum_mixp_rtz), 27, 27, 27},
      {QV_ENUM_ACCESSOR(alu_format_enum_fp8_143a), kNo, kNo, 20},
      {QV_ENUM_ACCESSOR(alu_format_enum_fp8_152a_143b), kNo, kNo, 23},
      {QV_ENUM_ACCESSOR(gemm_stage_alu_format_enum_stg_n_uint8), kNo, kNo, 1},
      {QV_ENUM_ACCESSOR(gemm_stage_alu_format_enum_stg_n_fp8_152a_143b), kNo, kNo, 14},
      {QV_ENUM_ACCESSOR(tail_format_enum_tail_int8), 6, 6, 6},
      {QV_ENUM_ACCESSOR(tail_format_enum_tail_bf16), 9, 9, 9},
      {QV_ENUM_ACCESSOR(tail_format_enum_tail_fp8_152a), kNo, kNo, 14},
      {QV_ENUM_ACCESSOR(stage_opcode_alu_op_madd), 0, 0, 0},
      {QV_ENUM_ACCESSOR(stage_opcode_alu_op_mod), 5, 5, 5},
      {QV_ENUM_ACCESSOR(stage_opcode_alu_op_dot), 7, 7, 7},
      {QV_ENUM_ACCESSOR(stage_opcode_alu_op_a), 28, 28, 28},
      {QV_ENUM_ACCESSOR(stage_opcode_alu_op_srl), 31, 31, 31},
      {QV_ENUM_ACCESSOR(stage_opa_src_opa_immediate), 0, 0, 0},
      {QV_ENUM_ACCESSOR(stage_opb_src_opb_zero), 0, 0, 0},
      {QV_ENUM_ACCESSOR(stage_opb_src_opb_immediate), 1, 1, 1},
      {QV_ENUM_ACCESSOR(stage_opc_src_opc_reduce), 4, 4, 4},
      {QV_ENUM_ACCESSOR(tail_op_tail_op_bypass), 0, 0, 0},
      {QV_ENUM_ACCESSOR(tail_op_tail_op_randnum), 11, 11, 11},
      {QV_ENUM_ACCESSOR(hdr_src_hdr_inv_imm), 5, 5, 5},
      {QV_ENUM_ACCESSOR(hdr_src_hdr_lane_mask), kNo, kNo, 7},
      {QV_ENUM_ACCESSOR(hdr_src_vec_hdr_src_vec_reshape1), kNo, kNo, 5},
      {QV_ENUM_ACCESSOR(header_format_enum_hdr_8bit), 2, 2, 2},
      {QV_ENUM_ACCESSOR(bias_input_fifo_src_bias_input_unused), kNo, kNo, 1},
      {QV_ENUM_ACCESSOR(reshape0_fifo_src_reshape0_src_unused), kNo, kNo, 0},
      {QV_ENUM_ACCESSOR(reshape1_fifo_src_reshape1_src_se), kNo, kNo, 1},
      {QV_ENUM_ACCESSOR(shifter_input_sel_src_pmu1), 4, kNo, kNo},
      {QV_ENUM_ACCESSOR(bitfile_type_one_tile), 0, 0, 0},
      {QV_ENUM_ACCESSOR(bitfile_type_two_tileh), 1, kNo, kNo},
      {QV_ENUM_ACCESSOR(bitfile_type_four_tile), 3, kNo, kNo},
      {QV_ENUM_ACCESSOR(bitfile_type_one_die), kNo, 1, 1},
      {QV_ENUM_ACCESSOR(bitfile_type_two_die), kNo, 2, 2},
  };
  ExpectCodes(kRows);
}

// Control_in_end is exclusive here, as it equals start_program_execution at 129, so the inputs
// take 1 to 128 in every generation. The switch's own control-signal numbering has only 112 inputs
// in qo, so the two sets of bounds are not interchangeable.
TEST(DatapathValues, ProgramControlTriggersShareTheirBounds) {
  // Last_value is inclusive: it shares 135 with restart_program_execution, so a loop that stops
  // before it would miss that trigger.
  static constexpr Codes<program_ctrl_trigger_t> kRows[] = {
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_zero), 0, 0, 0},
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_undefined), 0, 0, 0},
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_control_in_base), 1, 1, 1},
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_control_in_end), 129, 129, 129},
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_start_program_execution), 129, 129, 129},
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_device_addresses_ready), 133, 133, 133},
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_last_value), 135, 135, 135},
      {QV_ENUM_ACCESSOR(program_ctrl_trigger_restart_program_execution), 135, 135, 135},
  };
  ExpectCodes(kRows);
}

}  // namespace
}  // namespace qv::spec
