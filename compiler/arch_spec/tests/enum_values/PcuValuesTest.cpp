// Codes of the pattern compute unit: control crossbars, OR-mask bits,
// register indexes, performance-counter events and the sources that only the
// latest generation has.
#include "compiler/arch_spec/tests/enum_values/EnumValueTesting.h"

namespace qv::spec {
namespace {

using enum_values_testing::Codes;
using enum_values_testing::ExpectCodes;
using enum_values_testing::kNo;

// A code has meaning only within its own crossbar: or_mask_token2 is 31 in pcu_cbarrierxbar and 27
// in pcu_restart_tokenxbar. A slot can also change its name between generations. Code 63 of
// pcu_instrxbar is nw_ctxt1_ne_bfifo_crdrtn up to jy and ne_vec_crdrtn_1 in jye, so it takes two
// rows, each with kNo where the other name applies.
TEST(PcuValues, InputCrossbarsAgreeOnTheirSharedSources) {
  // A table has a single return type, because a member pointer with another return type does not
  // convert to the accessor field. Crossbars with different prefixes can share this table only
  // because their accessors return the same type as pcu_udcxbar_enum_t. The macro fills the first
  // two fields, and the numbers follow in the order qo, jy, jye.
  static constexpr Codes<pcu_udcxbar_enum_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pcu_cbarrierxbar_enum_pcu_cbarrierxbar_default), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pcu_cbarrierxbar_enum_pcu_cbarrierxbar_pmu_ctlin_1), 18, 18, 18},
      {QV_ENUM_ACCESSOR(pcu_cbarrierxbar_enum_pcu_cbarrierxbar_ctxt0_ef_done), 25, 25, 25},
      {QV_ENUM_ACCESSOR(pcu_cbarrierxbar_enum_pcu_cbarrierxbar_or_mask_token2), 31, 31, 31},
      {QV_ENUM_ACCESSOR(pcu_restart_tokenxbar_enum_pcu_restart_tokenxbar_barrier_token3), 24, 24, 24},
      {QV_ENUM_ACCESSOR(pcu_restart_tokenxbar_enum_pcu_restart_tokenxbar_or_mask_token2), 27, 27, 27},
      {QV_ENUM_ACCESSOR(pcu_ctl_creditincxbar_enum_pcu_ctl_creditincxbar_se_ctlin_7), 16, 16, 16},
      {QV_ENUM_ACCESSOR(pcu_instrxbar_enum_pcu_instrxbar_ne_scalar_in_0), 27, 27, 27},
      {QV_ENUM_ACCESSOR(pcu_instrxbar_enum_pcu_instrxbar_nw_ctxt1_ne_bfifo_crdrtn), 63, 63, kNo},
      {QV_ENUM_ACCESSOR(pcu_instrxbar_enum_pcu_instrxbar_ne_vec_crdrtn_1), kNo, kNo, 63},
      {QV_ENUM_ACCESSOR(pcu_instrxbar_enum_pcu_instrxbar_north_vec_crdrtn_3), kNo, kNo, 75},
      {QV_ENUM_ACCESSOR(pcu_udcxbar_enum_pcu_udcxbar_nw_ctxt1_ne_bfifo_crdrtn), 63, 63, kNo},
      {QV_ENUM_ACCESSOR(pcu_udcxbar_enum_pcu_udcxbar_ne_scalar_in_1), 64, 64, 64},
      {QV_ENUM_ACCESSOR(pcu_udcxbar_enum_pcu_udcxbar_wait_ctr_done), 82, 82, 82},
      {QV_ENUM_ACCESSOR(pcu_udcxbar_enum_pcu_udcxbar_se_vec_crdrtn_2), kNo, kNo, 83},
      {QV_ENUM_ACCESSOR(pcu_udcxbar_enum_pcu_udcxbar_north_vec_crdrtn_3), kNo, kNo, 94},
      // SE scalar inputs first, unlike every other crossbar.
      {QV_ENUM_ACCESSOR(pcu_scalar_creditincxbar_enum_pcu_scalar_creditincxbar_se_scalar_in_0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pcu_scalar_creditincxbar_enum_pcu_scalar_creditincxbar_ne_scalar_in_7), 16, 16, 16},
      // Only jye has the external-parallel crossbar, spelled as the hardware spells it.
      {QV_ENUM_ACCESSOR(pcu_ext_parallel_xbar_enum_pcu_ext_parallel_xbar_default), kNo, kNo, 0},
      {QV_ENUM_ACCESSOR(pcu_ext_parallel_xbar_enum_pcu_ext_parralel_xbar_ne_ctlin_0), kNo, kNo, 1},
      {QV_ENUM_ACCESSOR(pcu_ext_parallel_xbar_enum_pcu_ext_parralel_xbar_se_token_in_7), kNo, kNo, 34},
  };
  // The generation changes in the outer loop, so one pass reads the whole table under one choice.
  // The qo column is checked twice, for qo and for qot. A kNo cell is skipped before its accessor
  // is called, so it does not assert that the call would fail.
  ExpectCodes(kRows);
}

// Codes of pcu_ctloutxbar cannot be reused for pcu_ctloverscalarxbar even though many coincide.
// Both give barrier0_token_out 15 and ctxt2_seq_counter_done 63, but in jye se_vec_crdrtn_0 is 9
// in the first and 1 in the second. The drain crossbars differ likewise: barrier3_token_out is 9
// for clear and 7 for set.
TEST(PcuValues, OutputCrossbars) {
  // Rows sit where the numbering grows. The shared pcu_ctloutxbar codes reach 69, jy continues
  // with 70 to 73 for the late token2 signals of contexts 0 to 3, and jye goes on to 85.
  static constexpr Codes<pcu_ctloutxbar_enum_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_default), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_se_vec_crdrtn_0), 9, 9, 9},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_nw_ctxt1_se_bfifo_crdrtn), 12, 12, kNo},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_se_vec_crdrtn_1), kNo, kNo, 12},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_barrier0_token_out), 15, 15, 15},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_ne_vec_crdrtn_0), 59, 59, 59},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_ctxt2_seq_counter_done), 63, 63, 63},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_wait_ctr_done), 69, 69, 69},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_ctxt0_late_token2_done_gemm), kNo, 70, 70},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_ctxt3_late_token2_done_gemm), kNo, 73, 73},
      {QV_ENUM_ACCESSOR(pcu_ctloutxbar_enum_pcu_ctloutxbar_north_vec_crdrtn_3), kNo, kNo, 85},
      // Control over scalar: no code 0; most names say ctloverscalaroutxbar, the rest ctloverscalarxbar.
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalaroutxbar_nw_ctxt0_se_bfifo_crdrtn), 1, 1, kNo},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalaroutxbar_se_vec_crdrtn_0), kNo, kNo, 1},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalaroutxbar_barrier0_token_out), 15, 15, 15},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalaroutxbar_ctxt3_ctxt_start_token), 58, 58, 58},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalarxbar_nw_ctxt0_ne_bfifo_crdrtn), 59, 59, kNo},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalarxbar_ne_vec_crdrtn_0), kNo, kNo, 59},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalarxbar_ctxt2_seq_counter_done), 63, 63, 63},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalarxbar_ctxt3_seq_counter_done), kNo, kNo, 64},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalarxbar_north_vec_crdrtn_0), kNo, kNo, 73},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalarxbar_north_scl_crdrtn_1), kNo, kNo, 74},
      {QV_ENUM_ACCESSOR(pcu_ctloverscalarxbar_enum_pcu_ctloverscalarxbar_north_vec_crdrtn_3), kNo, kNo, 76},
      {QV_ENUM_ACCESSOR(pcu_scalar0outxbar_enum_pcu_scalar0outxbar_ctl_over_scalar), 3, 3, 3},
      {QV_ENUM_ACCESSOR(pcu_scalar1outxbar_enum_pcu_scalar1outxbar_pr0_with_tail_func), 2, 2, 2},
      // The synchronized-drain crossbars start at 1; jy adds two clear sources at the top.
      {QV_ENUM_ACCESSOR(pcu_sync_drain_clrxbar_enum_pcu_sync_drain_clrxbar_or_mask_token0), 1, 1, 1},
      {QV_ENUM_ACCESSOR(pcu_sync_drain_clrxbar_enum_pcu_sync_drain_clrxbar_seq_counter_done), 7, 7, 7},
      {QV_ENUM_ACCESSOR(pcu_sync_drain_clrxbar_enum_pcu_sync_drain_clrxbar_late_token2_done_gemm), kNo, 8, 8},
      {QV_ENUM_ACCESSOR(pcu_sync_drain_clrxbar_enum_pcu_sync_drain_clrxbar_barrier3_token_out), kNo, 9, 9},
      {QV_ENUM_ACCESSOR(pcu_sync_drain_setxbar_enum_pcu_sync_drain_setxbar_barrier3_token_out), 7, 7, 7},
  };
  ExpectCodes(kRows);
}

// The same name can move and its old position can pass to another signal. Early context done of
// context 0 is 44 in qo but 19 from jy on, where 44 now belongs to late context done. A mask built
// from qo's number would therefore pick a different signal in jy.
TEST(PcuValues, OrMaskBitsChangeNamesBetweenQoAndJy) {
  // First and last contexts are listed because the spacing changes too. Early context done runs
  // from 44 to 47 in qo, one position per context, but from 19 to 25 in jy and jye, which fits two
  // per context: 19 + 2 * 3 = 25.
  static constexpr Codes<pcu_ormask_enum_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pcu_ormask_enum_pcu_ormask_ne_ctlin_0), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pcu_ormask_enum_pcu_ormask_ctxt0_token_done), 18, 18, 18},
      {QV_ENUM_ACCESSOR(pcu_ormask_enum_pcu_ormask_ctxt0_ctxt_done), 19, kNo, kNo},
      {QV_ENUM_ACCESSOR(pcu_ormask_enum_pcu_ormask_ctxt0_early_ctxt_done), 44, 19, 19},
      {QV_ENUM_ACCESSOR(pcu_ormask_enum_pcu_ormask_ctxt3_early_ctxt_done), 47, 25, 25},
      {QV_ENUM_ACCESSOR(pcu_ormask_enum_pcu_ormask_ctxt0_late_ctxt_done), kNo, 44, 44},
      {QV_ENUM_ACCESSOR(pcu_ormask_enum_pcu_ormask_ctxt3_ctxt_start_token), 51, 51, 51},
  };
  ExpectCodes(kRows);
}

// The convolution header registers, 60 to 83, exist only in qo. Without those 24 entries the
// sequence-id registers move down, from 84 to 60 and from 99 to 75, and num_stages of context 0
// from 100 to 76. Indexes above 59 thus depend on the generation, while the rows up to 55 agree in
// all of them.
TEST(PcuValues, RegisterIndexes) {
  // The low rows fit two formulas. A stage immediate is 6 * context + stage, so stage 2 of context
  // 3 is 20. A counter-chain register is 24 + 16 * context + chain, plus 8 for a stride, so the
  // stride of chain 7 in context 1 is 24 + 16 + 7 + 8 = 55. From num_stages on, the distance
  // between contexts 0 and 3 grows from 3 in qo to 6 in jy and 12 in jye, as more registers are
  // kept per context.
  static constexpr Codes<pcu_rcf_enum_t> kRows[] = {
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_stage0_imm_ctxt0), 0, 0, 0},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_stage2_imm_ctxt3), 20, 20, 20},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_stage5_imm_ctxt3), 23, 23, 23},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_ctrchain0_stride_ctxt0), 32, 32, 32},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_ctrchain0_max_ctxt1), 40, 40, 40},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_ctrchain7_stride_ctxt1), 55, 55, 55},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_header_conv_filter_params0_ctxt0), 60, kNo, kNo},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_header_conv_shifts_ctxt3), 83, kNo, kNo},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_seqid_write_params_ctxt0), 84, 60, 60},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_seqid_vec_counter_ctxt3), 99, 75, 75},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_num_stages_ctxt0), 100, 76, 76},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_num_stages_ctxt3), 103, 82, 88},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_beat_params_ctxt3), kNo, 83, 89},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_simd_fp8_inb_params_ctxt3), kNo, kNo, 91},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_tail_fp8_out_params_ctxt3), kNo, kNo, 99},
      {QV_ENUM_ACCESSOR(pcu_rcf_enum_pcu_rcf_reg_static_ramp_down_ctr_max), kNo, kNo, 100},
  };
  ExpectCodes(kRows);
}

// Jye drops jy's events 28 and 29 and closes the gap, so compute_idle_cycles moves from 30 to 28
// and 29 now counts north vector packets. A raw event number read under the wrong generation still
// looks valid but names another event.
TEST(PcuValues, PerformanceEventsAndJyeSources) {
  // The qo column is kNo throughout. The bypass sources share the table by return type only; their
  // numbering starts again at 0.
  static constexpr Codes<pcu_perf_ctr_muxsel_t> kEvents[] = {
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_input_ne_word_pkt_count), kNo, 1, 1},
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_input_pmu1_vec_pkt_count), kNo, 8, 8},
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_ctxt_or_phase_switch_stall), kNo, 27, 27},
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_drain_active_state), kNo, 28, kNo},
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_systolic_active_state), kNo, 29, kNo},
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_compute_idle_cycles), kNo, 30, 28},
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_input_north_vec_pkt_count), kNo, kNo, 29},
      {QV_ENUM_ACCESSOR(pcu_perf_ctr_muxsel_pcu_perf_counter_control_stall_count), kNo, kNo, 37},
      {QV_ENUM_ACCESSOR(pcu_ns_vec_bypass_src_bypass_vec_ne), kNo, kNo, 0},
      {QV_ENUM_ACCESSOR(pcu_ns_vec_bypass_src_bypass_vec_north), kNo, kNo, 4},
  };
  // For qo and qot this pass calls no accessor, so the events are compared in jy and jye alone.
  ExpectCodes(kEvents);
  // These rows need their own table if their return type differs from that of the events. The rail
  // directions count north as 0 and south as 1, the reverse of the memory unit's pmu_vertical_rail
  // codes.
  static constexpr Codes<pcu_credret_t> kPlain[] = {
      {QV_ENUM_ACCESSOR(pcu_credret_se_vec), kNo, kNo, 0},
      {QV_ENUM_ACCESSOR(pcu_credret_ne_vec), kNo, kNo, 3},
      {QV_ENUM_ACCESSOR(pcu_credret_north_vec), kNo, kNo, 4},
      {QV_ENUM_ACCESSOR(pcu_vertical_rail_to_north), kNo, kNo, 0},
      {QV_ENUM_ACCESSOR(pcu_vertical_rail_to_south), kNo, kNo, 1},
  };
  // Only jye has codes here. The scope left by the previous call has already reset the generation,
  // so this call selects each one afresh.
  ExpectCodes(kPlain);
}

}  // namespace
}  // namespace qv::spec
