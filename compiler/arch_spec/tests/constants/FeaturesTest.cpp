// Features and constraints of each generation: overrides, base defaults and
// the records returned by value.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/ArchConstraints"
#include "compiler/arch_spec/gen/ArchFeatures"

namespace qv::spec {
namespace {

// Both generations must give identical answers here, so one loop checks them through base pointers
// and virtual dispatch. An answer that comes to differ between them has to move out of the loop.
TEST(Features, QoAndQot) {
  const QoFeatures qo;
  const QotFeatures qot;
  // The casts give both elements one type, which the braced list needs for deduction.
  for (const ArchFeatures* f : {static_cast<const ArchFeatures*>(&qo), static_cast<const ArchFeatures*>(&qot)}) {
    EXPECT_TRUE(f->enable_auto_ramp_control());
    EXPECT_TRUE(f->pcu_has_explicit_drain_phase_control());
    EXPECT_TRUE(f->pmu_has_special_strided_conv_write());
    EXPECT_TRUE(f->pmu_write_done_has_ld_last_req_beat());
    EXPECT_FALSE(f->agcu_alu_has_shr());
    EXPECT_FALSE(f->pmu_fp32_double_width_support());
    EXPECT_EQ(f->agcu_alu_opcode_set(), 0u);
    EXPECT_EQ(f->pmu_alu_immediate_pool_size(), 3u);
    EXPECT_EQ(f->pmu_scatter_metadata_version(), 1u);
    // Base defaults.
    EXPECT_FALSE(f->fp8_support());
    EXPECT_FALSE(f->pmu_has_jye_34());
    EXPECT_EQ(f->num_dotp_accumulators(), 0u);
    // Absence is reported as a default record. Its plain fields stay readable, as below, but
    // num_hbm_submodules_per_tile() and hbm_submodule_size() would end the process on it, so they
    // are not called here.
    EXPECT_EQ(f->hbm_support(), ArchFeatures::HbmSupport{});
    EXPECT_FALSE(f->hbm_support().present);
    EXPECT_TRUE(f->hbm_support().bandwidths.empty());
    EXPECT_EQ(f->dotp_accumulation(), ArchFeatures::DotpAccumulation{});
    EXPECT_FALSE(f->agcu_vag_throttling().present);
  }
}

TEST(Features, Jy) {
  const JyFeatures jy;
  EXPECT_FALSE(jy.enable_auto_ramp_control());
  EXPECT_TRUE(jy.has_die_to_die_interconnect());
  EXPECT_TRUE(jy.pmu_fp32_double_width_support());
  EXPECT_EQ(jy.agcu_alu_opcode_set(), 1u);
  EXPECT_EQ(jy.perf_counter_version(), 1u);
  EXPECT_FALSE(jy.fp8_support());
  EXPECT_FALSE(jy.pcu_output_throttle().present);
  // limit is a plain field, so reading it is fine even though present is false; it keeps the value
  // 0.
  EXPECT_EQ(jy.pcu_output_throttle().limit, 0u);
  const ArchFeatures::HbmSupport hbm = jy.hbm_support();
  EXPECT_TRUE(hbm.present);
  // Vector equality checks length, order and exact double values, with no tolerance. The outer
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(hbm.bandwidths, (std::vector<double>{1.8432e12, 1.3824e12}));
  EXPECT_EQ(hbm.stacks, 4);
  EXPECT_EQ(hbm.latency, 240);
  EXPECT_EQ(hbm.port_bandwidth, 1.152e11);
  EXPECT_EQ(hbm.ports, 2);
  // This is 2^32, one more than 32 bits can hold, so a result narrowed to uint32_t would read 0
  // and fail.
  EXPECT_EQ(hbm.hbm_submodule_size(), 4294967296u);
  EXPECT_EQ(hbm.num_hbm_submodules_per_tile(), 4);
}

// Several answers flip from jy to jye: fp8_support turns true and has_die_to_die_interconnect
// turns false, so neither generation's expectations can be reused for the other.
TEST(Features, Jye) {
  const JyeFeatures jye;
  EXPECT_TRUE(jye.pmu_has_jye_34());
  EXPECT_TRUE(jye.fp8_support());
  EXPECT_FALSE(jye.has_die_to_die_interconnect());
  EXPECT_FALSE(jye.fp4_conversion_support());
  EXPECT_FALSE(jye.pcu_stage_counter());
  EXPECT_EQ(jye.agcu_alu_immediate_pool_size(), 8u);
  EXPECT_EQ(jye.num_dotp_accumulators(), 8u);
  EXPECT_EQ(jye.pmu_alu_opcode_set(), 2u);
  EXPECT_EQ(jye.dotp_accumulation(), (ArchFeatures::DotpAccumulation{true, 2, 4}));
  EXPECT_EQ(jye.pcu_output_throttle(), (ArchFeatures::PcuOutputThrottle{true, 255}));
  const ArchFeatures::HbmSupport hbm = jye.hbm_support();
  EXPECT_TRUE(hbm.present);
  // The repeated second value is intended: jye lists three bandwidths where jy lists two, and
  // dropping the duplicate would fail the comparison.
  EXPECT_EQ(hbm.bandwidths, (std::vector<double>{1.8432e12, 1.3824e12, 1.3824e12}));
  EXPECT_EQ(hbm.stacks, 8);
  EXPECT_EQ(hbm.hbm_submodule_size(), 4294967296u);
  EXPECT_EQ(hbm.num_hbm_submodules_per_tile(), 4);
}

// Each call builds a new record that the caller owns.
TEST(Features, HbmRecordIsAFreshCopy) {
  const JyFeatures jy;
  ArchFeatures::HbmSupport first = jy.hbm_support();
  first.bandwidths.push_back(1.0);
  // Still the two entries of jy; a size of 3 would mean the push_back had reached storage shared
  // between calls.
  EXPECT_EQ(jy.hbm_support().bandwidths.size(), 2u);
}

// Constraints do not simply grow from one generation to the next. The broadcast restriction holds
// for qo, qot and jy but not for jye, while large_load_throttling_needed is false for jy and true
// for jye.
TEST(Constraints, PerGeneration) {
  const QoConstraints qo;
  const QotConstraints qot;
  for (const ArchConstraints* c :
       {static_cast<const ArchConstraints*>(&qo), static_cast<const ArchConstraints*>(&qot)}) {
    EXPECT_TRUE(c->qo_997());
    EXPECT_TRUE(c->pmu_no_scalar_fifo_mode());
    EXPECT_TRUE(c->disallow_mixed_internal_and_ne_vcb_broadcast());
    EXPECT_FALSE(c->pcu_requires_context_done());
    EXPECT_EQ(c->fp32_unaligned_macc_with_input_b_reuse_requires_padding(), 0u);
    // qo and qot return the default record, whereas jy and jye both return {true, 1}.
    EXPECT_EQ(c->pcu_jy_216_timing_flop(), ArchConstraints::PcuJy216TimingFlop{});
  }
  const JyConstraints jy;
  EXPECT_EQ(jy.pcu_jy_216_timing_flop(), (ArchConstraints::PcuJy216TimingFlop{true, 1}));
  EXPECT_TRUE(jy.disallow_mixed_internal_and_ne_vcb_broadcast());
  // The 2E and 2D accessors have opposite answers on jy, so mixing them up makes both expectations
  // fail.
  EXPECT_TRUE(jy.pmu_lut_sub_mode_type_2E_not_available());
  EXPECT_FALSE(jy.pmu_lut_sub_mode_type_2D_not_available());
  EXPECT_FALSE(jy.large_load_throttling_needed());
  EXPECT_FALSE(jy.qo_997());
  const JyeConstraints jye;
  EXPECT_EQ(jye.pcu_jy_216_timing_flop(), (ArchConstraints::PcuJy216TimingFlop{true, 1}));
  EXPECT_FALSE(jye.disallow_mixed_internal_and_ne_vcb_broadcast());
  // This accessor returns a number rather than a flag: 0 on qo and qot, 16 here.
  EXPECT_EQ(jye.fp32_unaligned_macc_with_input_b_reuse_requires_padding(), 16u);
  EXPECT_TRUE(jye.large_load_throttling_needed());
  EXPECT_FALSE(jye.pcu_div_and_macc_disallowed_in_same_context());
}

}  // namespace
}  // namespace qv::spec
