// An encoding that the chosen generation does not define ends the process
// with a Fatal record naming the accessor. Each case runs in a child process
// and checks the record's exact first line and the exit status.
#include "compiler/arch_spec/tests/enum_values/EnumValueTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

#include <string>

namespace qv::spec {
namespace {

using enum_values_testing::Generation;
using enum_values_testing::kJy;
using enum_values_testing::kJye;
using enum_values_testing::kQo;
using enum_values_testing::kQot;
using enum_values_testing::SelectedGeneration;

struct Undefined {
  Generation generation;
  const char* name;
  void (*call)(const ArchConstants&);
};

#define QV_CALL(name) #name, [](const ArchConstants& constants) { (void)constants.name(); }

const Undefined kCases[] = {
    // Answered by later generations only.
    {kQo, QV_CALL(agcu_opcode_agcu_alu_xor)},
    {kQo, QV_CALL(agu_control_in_cbarrier_sel_agu_control_in_cbarrier_tok_bar1)},
    {kQo, QV_CALL(pcu_ormask_enum_pcu_ormask_ctxt0_late_ctxt_done)},
    {kQo, QV_CALL(pmu_opcode_pmu_alu_mul)},
    {kQo, QV_CALL(switch_or_mask_switch_or_mask_udc_begin)},
    {kQot, QV_CALL(pcu_sync_drain_clrxbar_enum_pcu_sync_drain_clrxbar_barrier3_token_out)},
    {kQot, QV_CALL(pmu_ctl_scalar_out_xbar_pmu_scalar_out_tkn_rd0_done2_mid)},
    {kQot, QV_CALL(pcu_credret_se_vec)},
    {kJy, QV_CALL(agcu_rcf_enum_agcu_rcf_reg_agu0_vag0_hoststream)},
    {kJy, QV_CALL(pmu_inst_pmu_inst_ctxt0_rob0_done)},
    {kJy, QV_CALL(pcu_vertical_rail_to_north)},
    // Answered by earlier generations only.
    {kJy, QV_CALL(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain4_max)},
    {kJy, QV_CALL(agcu_rcf_enum_agcu_rcf_reg_slb0_vsid_pa_low)},
    {kJy, QV_CALL(pmu_udcinc_pmu_udcinc_dword_stable)},
    {kJy, QV_CALL(pmu_conv_done_sel_pmu_conv_done)},
    {kJy, QV_CALL(switch_counter_enable_signal_udc0_tz)},
    {kJye, QV_CALL(agcu_rcf_enum_agcu_rcf_reg_slb0_v_ssize)},
    {kJye, QV_CALL(agu_header_mux_value_sel_agu_header_mux_value_p2p)},
    {kJye, QV_CALL(pmu_lut_mode_pmu_lut_mode1b)},
    {kJye, QV_CALL(pcu_perf_ctr_muxsel_pcu_perf_counter_drain_active_state)},
    {kJye, QV_CALL(pmu_write_done_or_mask_bits_wr_done_vec)},
    // Answered by no generation.
    {kQo, QV_CALL(agu_p_scts_mode_sel_agu_p_scts_mode_none)},
    {kQot, QV_CALL(pmu_rcf_enum_pmu_rcf_ecc_init_prot)},
    {kJy, QV_CALL(pmu_semaphore_in_xbar_pmu_semaphore_in_barrier0)},
    {kJye, QV_CALL(tail_op_tail_op_ceil)},
    {kJye, QV_CALL(sm_opcode_sm_alu_madd)},
};

TEST(EnumValuesUndefined, EndsTheProcessNamingTheAccessor) {
  for (const Undefined& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " in generation " + c.generation.name);
    const spec::testing::Death death = spec::testing::RunToDeath([&] {
      SelectedGeneration selected(c.generation);
      c.call(selected.constants());
    });
    spec::testing::ExpectFatal(death, std::string("Enum ") + c.name + " not implemented for target architecture!");
  }
}

}  // namespace
}  // namespace qv::spec
