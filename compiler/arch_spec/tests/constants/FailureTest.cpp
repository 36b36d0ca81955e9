// An accessor that a generation does not define ends the process with
// "Enum <name> not implemented for target architecture!", whatever its kind
// (plain, list or enum encoding) and wherever the object comes from.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/ArchVersion"
#include "compiler/arch_spec/tests/constants/ConstantsTestSupport.h"

namespace qv::spec::constants_test {
namespace {

enum Gen : unsigned { kBase = 1, kQo = 2, kQot = 4, kJy = 8, kJye = 16, kAll = kBase | kQo | kQot | kJy | kJye };

struct Case {
  const char* name;
  void (*call)(const ArchConstants&);
  unsigned fails_on;  // the objects on which the call ends the process
};

#define CASE(accessor, gens) {#accessor, [](const ArchConstants& c) { (void)c.accessor(); }, gens}

const Case kCases[] = {
    // Plain constants.
    CASE(ag_addr_width, kBase),
    CASE(ag_chip_id_width, kBase | kQo | kQot),
    CASE(cu_ch_id_size, kBase | kJy | kJye),
    CASE(pmu_log2efcounterwidth, kBase | kJy | kJye),
    CASE(pcu_afifo_depth, kBase | kJye),
    CASE(agu_p2p_slb_entries, kBase | kQo | kQot | kJy),
    CASE(assert_addr, kAll),
    CASE(pcu_ddid_table_size, kAll),
    CASE(pmu_div_mod_gran_max, kAll),
    // Computed constants keep their base body where the generation lacks them.
    CASE(pmu_total_regs, kBase),
    CASE(pcu_counter_max_max, kBase),
    // List constants.
    CASE(agcu_rows, kBase),
    CASE(d2d_pln_bandwidth, kBase | kQo | kQot),
    CASE(reduce_operand_to_hbm_submodule, kBase | kQo | kQot),
    CASE(tile_non_master_program_control_agcu_indexes, kBase | kQo | kQot | kJy),
    CASE(default_scalar_static_id_table_index, kAll),
    CASE(parallel_bitfile_fgcmu_agcu_row_max, kAll),
    // Enum encodings answered by some generations only.
    CASE(agcu_opcode_agcu_alu_xor, kBase | kQo | kQot),
    CASE(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain4_max, kBase | kJy | kJye),
    CASE(agcu_rcf_enum_agcu_rcf_reg_agu1_vag7_ctrchain4_max_low, kBase | kQo | kQot),
    CASE(pcu_ormask_enum_pcu_ormask_ctxt0_ctxt_done, kBase | kJy | kJye),
    CASE(pcu_ext_parallel_xbar_enum_pcu_ext_parallel_xbar_default, kBase | kQo | kQot | kJy),
    CASE(pmu_alu_imm_sel_pmu_alu_imm0, kBase | kJye),
    CASE(switch_or_mask_switch_or_mask_udc_begin, kBase | kQo | kQot),
    CASE(switch_counter_enable_signal_udc0_tz, kBase | kJy | kJye),
    CASE(pcu_credret_se_vec, kBase | kQo | kQot | kJy),
    // Enum encodings answered by no generation, in types that others answer.
    CASE(agcu_rcf_enum_agcu_rcf_reg_perf_counter_cfg0, kAll),
    CASE(pcu_ctl_creditincxbar_enum_pcu_ctl_creditincxbar_ne_scalar_in_0, kAll),
    CASE(pmu_rcf_enum_pmu_rcf_ecc_init_prot, kAll),
    CASE(pl_switch_rcf_enum_pl_switch_rcf_reg_instr_ctr0_muxsel, kAll),
    CASE(stage_opcode_alu_op_sll_or, kAll),
    // Enum types that no generation answers.
    CASE(agu_p_scts_mode_sel_agu_p_scts_mode_none, kAll),
    CASE(pmu_hb_sel_pmu_hb_ctxt0_rd0_done_early, kAll),
    CASE(sm_opcode_sm_alu_madd, kAll),
};

#undef CASE

struct Object {
  const char* name;
  Gen gen;
  const ArchConstants* object;
};

std::vector<Object> Objects() {
  static const ArchConstants base;
  const Generations& g = generations();
  return {{"base", kBase, &base}, {"qo", kQo, &g.qo}, {"qot", kQot, &g.qot}, {"jy", kJy, &g.jy},
          {"jye", kJye, &g.jye}};
}

TEST(ConstantsFailure, UndefinedAccessorsEndTheProcessNamingTheAccessor) {
  for (const Case& c : kCases) {
    for (const Object& o : Objects()) {
      if ((c.fails_on & o.gen) == 0) continue;
      SCOPED_TRACE(std::string(o.name) + " " + c.name);
      EXPECT_TRUE(EndsWithFatal([&] { c.call(*o.object); }, NotImplemented(c.name)));
    }
  }
}

// The same failure through the process-wide objects of each product.
TEST(ConstantsFailure, ThroughTheChosenGeneration) {
  struct ProductCase {
    const char* product;
    void (*call)();
    const char* accessor;
  };
  const ProductCase cases[] = {
      {"qv1", [] { (void)arch_constants()->ag_chip_id_width(); }, "ag_chip_id_width"},
      {"qv2", [] { (void)arch_constants()->d2d_pln_bandwidth(); }, "d2d_pln_bandwidth"},
      {"qv3", [] { (void)arch_constants()->pmu_log2efcounterwidth(); }, "pmu_log2efcounterwidth"},
      {"qv4", [] { (void)arch_constants()->assert_addr(); }, "assert_addr"},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(c.product);
    EXPECT_TRUE(EndsWithFatal(
        [&] {
          ArchSpec::set_arch(ArchVersion::parse(c.product));
          c.call();
        },
        NotImplemented(c.accessor)));
  }
}

// Record members that read a field of an absent capability stop the process.
TEST(ConstantsFailure, HbmSubAccessorsOfAGenerationWithoutHbm) {
  const QoFeatures qo;
  const QotFeatures qot;
  for (const ArchFeatures* features : {static_cast<const ArchFeatures*>(&qo), static_cast<const ArchFeatures*>(&qot)}) {
    EXPECT_TRUE(EndsWithFatal([&] { (void)features->hbm_support().num_hbm_submodules_per_tile(); },
                              "check-fail: Illegal arch feature access"));
    EXPECT_TRUE(EndsWithFatal([&] { (void)features->hbm_support().hbm_submodule_size(); },
                              "check-fail: Illegal arch feature access"));
  }
}

}  // namespace
}  // namespace qv::spec::constants_test
