// Which accessors each generation's constants class answers, counted per
// enumeration type and for the whole class, against the interface's tables.
//
// A generation answers an accessor exactly when its class overrides it, so
// the answered accessors are the vtable slots that differ from the base
// class's. The Itanium C++ ABI lays the slots out in declaration order: the
// destructor's two entries, then the 594 plain constants, the enumeration
// accessors type by type and the 18 list constants.
#include "compiler/arch_spec/tests/enum_values/EnumValueTesting.h"

#include <cstddef>
#include <string>

namespace qv::spec {
namespace {

using enum_values_testing::Generation;
using enum_values_testing::kGenerations;
using enum_values_testing::kJy;
using enum_values_testing::kJye;
using enum_values_testing::kQo;
using enum_values_testing::kQot;
using enum_values_testing::SelectedGeneration;

// Accessors of each enumeration type, in declaration order, and how many of
// them each generation answers (qot answers what qo answers).
struct TypeCounts {
  // Used only to label a failed expectation; the slots are found by position, not by this name.
  const char* type;
  // Also the number of vtable slots to step over to reach the next type. It can exceed what the
  // generations answer: agu_p_scts_mode_sel_t declares three accessors and none of the generations
  // answers one.
  int accessors;
  int qo;
  int jy;
  int jye;
};

// The rows must stay in the interface's declaration order, because the conformance test turns them
// into slot ranges by adding up the accessors. The first type covers slots 594 to 632 and the
// second 633 to 2261. Swapping two rows leaves the sums intact but compares counts with the wrong
// slots, and a new accessor needs its row and the totals below changed together.
constexpr TypeCounts kTypes[] = {
    {"agcu_opcode_t", 39, 15, 30, 30},
    {"agcu_rcf_enum_t", 1629, 512, 752, 1128},
    {"agu_control_in_cbarrier_sel_t", 88, 80, 82, 88},
    {"agu_control_in_or_input_sel_t", 94, 86, 88, 94},
    {"agu_control_in_scalar_e2e_sel_t", 65, 65, 65, 65},
    {"agu_control_in_scts_rsync_sel_t", 95, 87, 89, 95},
    {"agu_control_out_xbar_sel_t", 64, 64, 64, 64},
    {"agu_decrement_udc_xbar_sel_t", 26, 18, 20, 26},
    {"agu_done_chain_xbar_sel_t", 29, 19, 21, 27},
    {"agu_header_mux_value_sel_t", 10, 7, 7, 9},
    {"agu_increment_udc_xbar_sel_t", 89, 81, 83, 89},
    {"agu_p_scts_mode_sel_t", 3, 0, 0, 0},
    {"agu_request_counter_sel_t", 20, 14, 14, 20},
    {"agu_scalar_fifo_dq_sel_t", 17, 11, 11, 17},
    {"alu_format_enum_t", 22, 18, 18, 22},
    {"bias_input_fifo_src_t", 4, 0, 0, 4},
    {"bitfile_type_t", 6, 4, 3, 3},
    {"cu_perf_event_type_t", 12, 0, 0, 0},
    {"gemm_stage_alu_format_enum_t", 9, 0, 0, 9},
    {"hdr_src_t", 8, 6, 6, 8},
    {"hdr_src_vec_t", 6, 0, 0, 6},
    {"header_format_enum_t", 3, 3, 3, 3},
    {"pcu_cbarrierxbar_enum_t", 32, 32, 32, 32},
    {"pcu_credret_t", 5, 0, 0, 5},
    {"pcu_ctl_creditincxbar_enum_t", 33, 17, 17, 17},
    {"pcu_ctloutxbar_enum_t", 95, 70, 74, 86},
    {"pcu_ctloverscalarxbar_enum_t", 91, 63, 63, 76},
    {"pcu_ext_parallel_xbar_enum_t", 35, 0, 0, 35},
    {"pcu_instrxbar_enum_t", 84, 64, 64, 76},
    {"pcu_ns_vec_bypass_src_t", 5, 0, 0, 5},
    {"pcu_ormask_enum_t", 56, 52, 52, 52},
    {"pcu_perf_ctr_muxsel_t", 39, 0, 30, 37},
    {"pcu_rcf_enum_t", 125, 104, 84, 101},
    {"pcu_restart_tokenxbar_enum_t", 28, 28, 28, 28},
    {"pcu_scalar0outxbar_enum_t", 4, 4, 4, 4},
    {"pcu_scalar1outxbar_enum_t", 3, 3, 3, 3},
    {"pcu_scalar_creditincxbar_enum_t", 17, 17, 17, 17},
    {"pcu_sync_drain_clrxbar_enum_t", 9, 7, 9, 9},
    {"pcu_sync_drain_setxbar_enum_t", 7, 7, 7, 7},
    {"pcu_udcxbar_enum_t", 106, 83, 83, 95},
    {"pcu_vertical_rail_t", 2, 0, 0, 2},
    {"pl_switch_rcf_enum_t", 18, 16, 16, 16},
    {"pmu_alu_imm_sel_t", 36, 36, 36, 0},
    {"pmu_alu_src_t", 6, 6, 6, 6},
    {"pmu_cbarrier_xbar_t", 36, 36, 36, 36},
    {"pmu_conv_done_sel_t", 5, 5, 0, 5},
    {"pmu_counter_max_t", 8, 7, 6, 7},
    {"pmu_counter_sel_t", 18, 18, 18, 18},
    {"pmu_counter_stride_t", 2, 2, 2, 2},
    {"pmu_credit_interface_disable_t", 6, 6, 6, 6},
    {"pmu_credit_xbar_t", 34, 34, 34, 34},
    {"pmu_ct_done_sel_t", 3, 0, 0, 0},
    {"pmu_ct_encoding_t", 3, 0, 0, 0},
    {"pmu_ctl_scalar_out_xbar_t", 249, 192, 192, 217},
    {"pmu_ctl_xbar_t", 217, 154, 154, 185},
    {"pmu_data_scalar_out_xbar_t", 4, 3, 3, 4},
    {"pmu_data_width_t", 4, 4, 4, 4},
    {"pmu_divmod_buf_sel_t", 3, 0, 0, 0},
    {"pmu_divmod_rob_dest_idx_sel_t", 4, 0, 0, 0},
    {"pmu_done_token_xbar_t", 34, 34, 34, 34},
    {"pmu_enable_src_t", 5, 5, 5, 5},
    {"pmu_filter_dq_sel_t", 6, 0, 0, 6},
    {"pmu_filter_enq_sel_t", 3, 0, 0, 3},
    {"pmu_gather_done_sel_t", 3, 3, 3, 3},
    {"pmu_hb_sel_t", 30, 0, 0, 0},
    {"pmu_header_src_pr_t", 34, 18, 16, 24},
    {"pmu_header_src_pred_t", 3, 2, 2, 3},
    {"pmu_header_src_rot_t", 2, 2, 2, 2},
    {"pmu_header_value_seq_id_t", 16, 14, 14, 14},
    {"pmu_init_t", 4, 0, 0, 4},
    {"pmu_inst_t", 223, 178, 178, 204},
    {"pmu_length_ctr_en_done_sel_t", 3, 3, 3, 3},
    {"pmu_length_ctr_rst_done_sel_t", 3, 3, 3, 3},
    {"pmu_lut_done_sel_t", 3, 3, 3, 3},
    {"pmu_lut_mode_t", 9, 7, 8, 8},
    {"pmu_meta_scalar_sel_t", 3, 3, 3, 3},
    {"pmu_mis_ld_done_sel_t", 3, 3, 3, 0},
    {"pmu_mis_st_addr_sel_t", 2, 2, 2, 2},
    {"pmu_mis_st_done_sel_t", 3, 3, 3, 3},
    {"pmu_mis_st_length_sel_t", 3, 3, 3, 3},
    {"pmu_nbuf_size_done_sel_t", 4, 4, 4, 4},
    {"pmu_opcode_t", 30, 29, 30, 30},
    {"pmu_operand_hdr_value_t", 32, 0, 32, 32},
    {"pmu_operand_imm_value_t", 7, 5, 7, 7},
    {"pmu_operand_prev_stg_value_t", 8, 0, 8, 8},
    {"pmu_outfifo_vecout_t", 3, 3, 3, 3},
    {"pmu_parallel_cfg_t", 4, 4, 4, 4},
    {"pmu_perf_ctr_xbar_t", 62, 0, 59, 62},
    {"pmu_prot_t", 4, 0, 0, 4},
    {"pmu_rcf_enum_t", 511, 120, 105, 332},
    {"pmu_rd0_tensor_config_t", 4, 4, 4, 4},
    {"pmu_rd1_tensor_config_t", 4, 4, 4, 4},
    {"pmu_read_done_or_mask_bits_t", 3, 0, 0, 3},
    {"pmu_restart_token_xbar_t", 24, 24, 24, 24},
    {"pmu_rob_done_sel_t", 3, 0, 0, 3},
    {"pmu_rob_done_vec_sel_t", 4, 0, 0, 0},
    {"pmu_scalar_in_dq_t", 24, 24, 24, 24},
    {"pmu_scalar_stage_sel_t", 12, 12, 12, 12},
    {"pmu_scalar_static_sel_t", 4, 0, 0, 0},
    {"pmu_scatter_done_sel_t", 3, 3, 3, 0},
    {"pmu_semaphore_in_xbar_t", 59, 0, 0, 0},
    {"pmu_seq_id_reg_bits_t", 5, 0, 0, 0},
    {"pmu_seqid_ctr_done_sel_t", 4, 3, 3, 3},
    {"pmu_sm_alu_src_t", 9, 0, 0, 9},
    {"pmu_sm_opcode_t", 3, 0, 0, 3},
    {"pmu_special_counter_t", 18, 18, 18, 18},
    {"pmu_special_write_bits_t", 7, 7, 7, 7},
    {"pmu_src_sel_t", 2, 2, 2, 2},
    {"pmu_st_beat_done_sel_t", 3, 3, 3, 3},
    {"pmu_stage_sel_t", 13, 13, 13, 13},
    {"pmu_stagep1_sel_t", 13, 13, 13, 13},
    {"pmu_stages_input_t", 4, 0, 0, 4},
    {"pmu_stages_input_src_t", 2, 0, 0, 2},
    {"pmu_stages_result_t", 7, 7, 7, 7},
    {"pmu_switch_flow_t", 3, 0, 0, 3},
    {"pmu_transpose_src_sel_t", 2, 2, 2, 2},
    {"pmu_trigger_ctl_xbar_t", 34, 34, 34, 34},
    {"pmu_udcdec_t", 223, 178, 178, 204},
    {"pmu_udcinc_t", 224, 179, 178, 204},
    {"pmu_v2s_coalesce_done_sel_t", 3, 3, 3, 3},
    {"pmu_vec_ctr_done_sel_t", 4, 0, 0, 0},
    {"pmu_vec_done_out_sel_t", 4, 0, 0, 4},
    {"pmu_vec_in_static_dq_t", 24, 24, 24, 24},
    {"pmu_vec_static_sel_t", 4, 3, 4, 4},
    {"pmu_vecout0_sel_t", 3, 3, 3, 3},
    {"pmu_vecout1_sel_t", 3, 3, 3, 3},
    {"pmu_vertical_rail_t", 2, 0, 0, 2},
    {"pmu_wr_special_opcode_t", 14, 7, 3, 8},
    {"pmu_write_done_or_mask_bits_t", 5, 2, 2, 4},
    {"program_ctrl_trigger_t", 12, 12, 12, 12},
    {"reshape0_fifo_src_t", 4, 0, 0, 4},
    {"reshape1_fifo_src_t", 4, 0, 0, 4},
    {"shifter_input_sel_t", 4, 4, 0, 0},
    {"sm_alu_src_t", 9, 0, 0, 0},
    {"sm_opcode_t", 4, 0, 0, 0},
    {"stage_opa_src_t", 3, 3, 3, 3},
    {"stage_opb_src_t", 4, 4, 4, 4},
    {"stage_opc_src_t", 5, 5, 5, 5},
    {"stage_opcode_t", 31, 29, 29, 29},
    {"switch_chain_counter_enable_xbar_sel_t", 17, 0, 9, 15},
    {"switch_counter_enable_signal_t", 19, 19, 0, 0},
    {"switch_ctl_signal_t", 24, 20, 24, 24},
    {"switch_ctl_xbar_sel_t", 17, 0, 13, 15},
    {"switch_instr_counter_enable_xbar_sel_t", 19, 0, 7, 17},
    {"switch_or_mask_t", 10, 0, 10, 10},
    {"switch_udc_incdec_xbar_sel_t", 11, 0, 11, 11},
    {"tail_format_enum_t", 11, 8, 8, 10},
    {"tail_op_t", 15, 12, 12, 12},
};

// The destructor entries must be skipped because each class has its own destructor, which would
// show up as a difference that is no accessor.
constexpr std::size_t kDestructorSlots = 2;
constexpr int kPlainConstants = 594;
constexpr int kEnumAccessors = 5839;
constexpr int kListConstants = 18;
// 594 + 5839 + 18 = 6451 slots, numbered from 0 after the destructor entries.
constexpr int kAccessors = kPlainConstants + kEnumAccessors + kListConstants;

// The plain constants have no field of their own; their count follows from the others, for qo 3681
// - 3302 - 12 = 367.
struct ClassCounts {
  int total;  // plain, enumeration and list accessors together
  int enums;
  int lists;
};

// Any name other than jy and jye gets the qo figures, so a further generation with different
// counts needs its own branch here and in the overload below.
ClassCounts Expected(const Generation& generation) {
  const std::string name = generation.name;
  if (name == "jy") return {4115, 3691, 14};
  if (name == "jye") return {5202, 4685, 15};
  return {3681, 3302, 12};  // qo and qot
}

int Expected(const TypeCounts& counts, const Generation& generation) {
  const std::string name = generation.name;
  if (name == "jy") return counts.jy;
  if (name == "jye") return counts.jye;
  return counts.qo;
}

using Slot = const void*;

// Overrides nothing: every accessor slot holds the base class's own body.
struct BaseBodies final : ArchConstants {};

// The accessor slots of an object's vtable. Vtables are static data of the
// library, so the slots stay readable after the object is gone.
const Slot* AccessorSlots(const ArchConstants& object) {
  // The object's first word is its vtable pointer, which under this ABI points at the first
  // virtual function entry, the destructor's. Reading it through a cast depends on that layout.
  // The entries are compared as addresses and never called.
  return *reinterpret_cast<const Slot* const*>(&object) + kDestructorSlots;
}

// The selection ends when this function returns and only the table address leaves it, so two
// generations can be compared without being selected at the same time.
const Slot* SlotsOf(const Generation& generation) {
  SelectedGeneration selected(generation);
  return AccessorSlots(selected.constants());
}

// Counts positions in [first, first + count) whose addresses differ; first is relative to the
// accessor slots, after the destructor. A class that does not override an accessor inherits the
// same address, so a difference from the base means an override.
int Differing(const Slot* a, const Slot* b, int first, int count) {
  int differing = 0;
  for (int i = first; i < first + count; ++i) differing += a[i] != b[i] ? 1 : 0;
  return differing;
}

// Checks the table against the totals without looking at any class, so a mistyped row shows up
// here apart from a real change in a generation.
TEST(EnumValuesConformance, InterfaceTablesAddUp) {
  int accessors = 0;
  int qo = 0;
  int jy = 0;
  int jye = 0;
  for (const TypeCounts& counts : kTypes) {
    accessors += counts.accessors;
    qo += counts.qo;
    jy += counts.jy;
    jye += counts.jye;
  }
  EXPECT_EQ(std::size(kTypes), 148u);
  EXPECT_EQ(accessors, kEnumAccessors);
  EXPECT_EQ(qo, 3302);
  EXPECT_EQ(jy, 3691);
  EXPECT_EQ(jye, 4685);
  EXPECT_EQ(kAccessors, 6451);
}

TEST(EnumValuesConformance, EachGenerationAnswersTheDeclaredAccessorsOfEveryType) {
  // This object supplies the reference addresses. Its class has to be concrete, so the interface's
  // accessors need bodies of their own rather than being pure virtual.
  const BaseBodies base;
  const Slot* base_slots = AccessorSlots(base);
  for (const Generation& generation : kGenerations) {
    SCOPED_TRACE(std::string("generation ") + generation.name);
    const Slot* slots = SlotsOf(generation);
    const ClassCounts want = Expected(generation);

    // Enumeration slots begin right after the 594 plain constants.
    int first = kPlainConstants;
    int enums = 0;
    for (const TypeCounts& counts : kTypes) {
      const int answered = Differing(base_slots, slots, first, counts.accessors);
      EXPECT_EQ(answered, Expected(counts, generation)) << counts.type;
      enums += answered;
      // Advances by the declared count, not the answered one, so a mismatch in one type does not
      // shift the ranges of the types after it.
      first += counts.accessors;
    }
    EXPECT_EQ(enums, want.enums);
    // After the loop first is 594 + 5839 = 6433, the first list constant. That holds only while
    // the table's accessors add up to 5839, which InterfaceTablesAddUp checks.
    EXPECT_EQ(Differing(base_slots, slots, first, kListConstants), want.lists);
    // The whole range takes in the plain constants, which are not counted separately: with the
    // enumeration and list counts right, a wrong total points at them.
    EXPECT_EQ(Differing(base_slots, slots, 0, kAccessors), want.total);
  }
}

// Compares the two generations directly instead of through the base. Equal counts against the base
// would not be enough, since both could override the same accessor with different bodies; equal
// addresses show that they share one.
TEST(EnumValuesConformance, QotDiffersFromQoInThreePlainConstantsOnly) {
  const Slot* qo = SlotsOf(kQo);
  const Slot* qot = SlotsOf(kQot);
  EXPECT_EQ(Differing(qo, qot, 0, kPlainConstants), 3);
  // Covers the enumeration and list slots in one range, 594 to 6450, which works because the two
  // groups are adjacent.
  EXPECT_EQ(Differing(qo, qot, kPlainConstants, kEnumAccessors + kListConstants), 0);
}

}  // namespace
}  // namespace qv::spec
