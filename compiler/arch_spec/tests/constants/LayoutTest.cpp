// The shape of the interfaces: declaration order (the order of the virtual
// slots) and how many accessors each generation class overrides.
//
// These checks read the virtual tables as the Itanium C++ ABI lays them out
// (g++ on x86-64): an object starts with its vtable pointer, slots 0 and 1
// hold the complete and the deleting destructor, and a pointer to a virtual
// member function holds 1 plus the byte offset of its slot.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/constants/ConstantsTestSupport.h"

namespace qv::spec::constants_test {
namespace {

// The three groups follow one another in the table, so each start is the previous start plus the
// previous count: plain constants fill slots 2 to 595, encodings 596 to 6434 and lists 6435 to
// 6452, which puts kEndSlot at 6453, one past the last. An accessor added to a group needs its
// count raised here, or the checks on the later groups shift.
constexpr size_t kFirstAccessorSlot = 2;  // after the destructor pair
constexpr size_t kPlain = 594, kEnums = 5839, kLists = 18;
constexpr size_t kFirstEnumSlot = kFirstAccessorSlot + kPlain;
constexpr size_t kFirstListSlot = kFirstEnumSlot + kEnums;
constexpr size_t kEndSlot = kFirstListSlot + kLists;

// Finds the slot number by reading the bytes of the member pointer; nothing is called and no
// object is needed. With 8-byte pointers, slot 2 lies at byte offset 16 and is held as 17, so (17
// - 1) / 8 gives 2.
template <typename C, typename R>
size_t Slot(R (C::*member)() const) {
  struct Representation {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  };
  // The copy below reads sizeof r bytes out of `member`, so the two sizes must agree.
  static_assert(sizeof(member) == sizeof(Representation));
  Representation r;
  std::memcpy(&r, &member, sizeof r);
  // Slot offsets are multiples of 8, so the added 1 makes the stored value odd; a non-virtual
  // function would be held as its plain address. The check does not stop the function, so after a
  // failure the returned number means nothing.
  EXPECT_EQ(r.pointer % 2, 1u) << "not a virtual member function";
  return (r.pointer - 1) / sizeof(void*);
}

// The table pointer leads straight to slot 0, so the result can be indexed with the numbers Slot
// returns. The argument must be the start of an object that has virtual functions. Copying the
// bytes avoids reading the object through an unrelated type.
void* const* VTable(const void* object) {
  void* const* table;
  std::memcpy(&table, object, sizeof table);
  return table;
}

// Slots in [first, last) whose function differs between the two objects.
size_t Differing(const void* a, const void* b, size_t first, size_t last) {
  // Both objects must implement the same interface, with tables that reach at least to `last`,
  // because the loop has no table length to test against. It compares function addresses and not
  // answers, so an override counts even when it returns the same value as the function it
  // replaces.
  void* const* ta = VTable(a);
  void* const* tb = VTable(b);
  size_t count = 0;
  for (size_t slot = first; slot < last; ++slot) count += ta[slot] != tb[slot];
  return count;
}

TEST(ConstantsLayout, DeclarationOrder) {
  using C = ArchConstants;
  EXPECT_EQ(Slot(&C::ag_addr_width), kFirstAccessorSlot);
  // The fan-out sizes stand between header_format_width and lane_width.
  EXPECT_EQ(Slot(&C::vorra_fanout_multi), Slot(&C::header_format_width) + 1);
  EXPECT_EQ(Slot(&C::vorra_fanout_single), Slot(&C::header_format_width) + 2);
  EXPECT_EQ(Slot(&C::lane_width), Slot(&C::header_format_width) + 3);
  EXPECT_EQ(Slot(&C::vertical_tile_to_tile_latency), kFirstEnumSlot - 1);
  // Enum encodings, type by type, each in byte order.
  EXPECT_EQ(Slot(&C::agcu_opcode_agcu_alu_add), kFirstEnumSlot);
  // The 39 encodings before this one take slots 596 to 634, and the next 1629 run from 635 to
  // 2263. Checking the first and the last accessor of a block pins its length as well as its
  // place.
  EXPECT_EQ(Slot(&C::agcu_rcf_enum_agcu_rcf_reg_agu0_imm_pool0_stage0_hi), kFirstEnumSlot + 39);
  EXPECT_EQ(Slot(&C::agcu_rcf_enum_agcu_rcf_reg_system_socket_7), kFirstEnumSlot + 39 + 1629 - 1);
  EXPECT_EQ(Slot(&C::agu_control_in_cbarrier_sel_agu_control_in_cbarrier_bar_req), kFirstEnumSlot + 39 + 1629);
  EXPECT_EQ(Slot(&C::agu_scalar_fifo_dq_sel_agu_scalar_fifo_dq_none), kFirstEnumSlot + 39 + 1629 + 600 - 1);
  // Byte order compares character by character: "ctlin17" comes before "ctlin2" because '1' is
  // less than '2'. Sorting by number would swap the pair.
  EXPECT_EQ(Slot(&C::pmu_inst_pmu_inst_ctlin2), Slot(&C::pmu_inst_pmu_inst_ctlin17) + 1);
  EXPECT_EQ(Slot(&C::pmu_rcf_enum_pmu_rcf_ecc_init_prot), Slot(&C::pmu_prot_pmu_prot_par_def) + 1);
  EXPECT_EQ(Slot(&C::pmu_rd0_tensor_config_pmu_rd0_t0_p0), Slot(&C::pmu_rcf_enum_pmu_rcf_reg_udc9_init_val) + 1);
  // Last minus first is 510, so the block holds 511 accessors. The numbers are unsigned, so a
  // reversed pair would give a huge value and fail as well.
  EXPECT_EQ(Slot(&C::pmu_rcf_enum_pmu_rcf_reg_udc9_init_val) - Slot(&C::pmu_rcf_enum_pmu_rcf_ecc_init_prot), 510u);
  EXPECT_EQ(Slot(&C::pmu_stages_input_src_pmu_stages_input_cur), Slot(&C::pmu_stages_input_pmu_stages_input_wr1) + 1);
  EXPECT_EQ(Slot(&C::tail_op_tail_op_tanh), kFirstListSlot - 1);
  // List constants last.
  EXPECT_EQ(Slot(&C::agcu_rows), kFirstListSlot);
  EXPECT_EQ(Slot(&C::tile_non_master_program_control_agcu_indexes), kEndSlot - 1);
}

TEST(ConstantsLayout, AnswerCountsPerClass) {
  // A plain base object is the reference: where a generation's slot equals the one here, that
  // class left the accessor to the base.
  const ArchConstants base;
  const Generations& g = generations();
  struct Expected {
    const char* name;
    const ArchConstants* object;
    size_t plain, enums, lists, total;
  };
  // The total is the sum of the other three, as in 367 + 3302 + 12 = 3681. The row for qot equals
  // the one for qo because its own overrides replace slots that qo had already replaced;
  // overriding one that qo leaves to the base would raise the count.
  const Expected classes[] = {
      {"qo", &g.qo, 367, 3302, 12, 3681},
      {"qot", &g.qot, 367, 3302, 12, 3681},
      {"jy", &g.jy, 410, 3691, 14, 4115},
      {"jye", &g.jye, 502, 4685, 15, 5202},
  };
  for (const Expected& e : classes) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Differing(e.object, &base, kFirstAccessorSlot, kFirstEnumSlot), e.plain);
    EXPECT_EQ(Differing(e.object, &base, kFirstEnumSlot, kFirstListSlot), e.enums);
    EXPECT_EQ(Differing(e.object, &base, kFirstListSlot, kEndSlot), e.lists);
    EXPECT_EQ(Differing(e.object, &base, kFirstAccessorSlot, kEndSlot), e.total);
  }
  // qot overrides exactly three of qo's answers.
  EXPECT_EQ(Differing(&g.qot, &g.qo, kFirstAccessorSlot, kEndSlot), 3u);
  void* const* qot = VTable(&g.qot);
  void* const* qo = VTable(&g.qo);
  // The count of three does not say which slots differ. These checks name three, so together with
  // the count they rule out a difference anywhere else.
  EXPECT_NE(qot[Slot(&ArchConstants::ddr_bandwidth)], qo[Slot(&ArchConstants::ddr_bandwidth)]);
  EXPECT_NE(qot[Slot(&ArchConstants::num_chips_per_host)], qo[Slot(&ArchConstants::num_chips_per_host)]);
  EXPECT_NE(qot[Slot(&ArchConstants::num_chips_per_lvu)], qo[Slot(&ArchConstants::num_chips_per_lvu)]);
}

// The features without a base default, answered as false/0 here so that the
// remaining slots keep the base bodies.
struct FeatureDefaults : ArchFeatures {
  // These 20 slots hold functions that belong to this struct, so a generation class cannot share
  // them, and they count as different in the comparisons with `defaults` below.
  bool agcu_alu_immediate_pool() const override { return false; }
  uint32_t agcu_alu_opcode_set() const override { return 0; }
  bool enable_auto_ramp_control() const override { return false; }
  bool fused_gradient_bias() const override { return false; }
  bool has_vca_support() const override { return false; }
  bool integrated_bias() const override { return false; }
  bool pcu_fast_bypass() const override { return false; }
  bool pcu_has_seq_id_context() const override { return false; }
  bool pcu_stage_counter() const override { return false; }
  uint32_t perf_counter_version() const override { return 0; }
  uint32_t pmu_alu_immediate_pool_size() const override { return 0; }
  uint32_t pmu_alu_opcode_set() const override { return 0; }
  uint32_t pmu_alu_special_immediate_set() const override { return 0; }
  bool pmu_fast_bypass() const override { return false; }
  bool pmu_fp32_double_width_support() const override { return false; }
  bool pmu_has_stage_and_sized_special_write() const override { return false; }
  uint32_t pmu_scatter_metadata_version() const override { return 0; }
  bool pmu_seqid_cvrm_special_write_supported() const override { return false; }
  bool pmu_write_done_has_ld_last_req_beat() const override { return false; }
  bool pmu_write_done_has_wr_conv_gctr_done() const override { return false; }
};

// Does the same for the 3 constraints that need an answer before an object can be created.
struct ConstraintDefaults : ArchConstraints {
  bool disallow_mixed_internal_and_ne_vcb_broadcast() const override { return false; }
  bool gemm_multi_context_needs_penalty_delay() const override { return false; }
  bool pmu_ddid_not_allowed_with_e2e_cred_ret() const override { return false; }
};

TEST(FeaturesLayout, DeclarationOrderAndOverrides) {
  using F = ArchFeatures;
  EXPECT_EQ(Slot(&F::agcu_aligned_store), kFirstAccessorSlot);
  // This accessor stands outside alphabetical order, so both of its neighbours are pinned; sorting
  // the declarations would move its slot.
  EXPECT_EQ(Slot(&F::pmu_has_jye_34), Slot(&F::pmu_has_ternary_bitwise_ops) + 1);
  EXPECT_EQ(Slot(&F::pmu_has_vec_done), Slot(&F::pmu_has_jye_34) + 1);
  EXPECT_EQ(Slot(&F::zero_cycle_drain), kFirstAccessorSlot + 114 - 1);
  const size_t end = kFirstAccessorSlot + 114;
  const FeatureDefaults defaults;
  const QoFeatures qo;
  const QotFeatures qot;
  const JyFeatures jy;
  const JyeFeatures jye;
  // The 26 are the 20 slots filled by FeatureDefaults plus 6 base bodies that qo replaces. In the
  // same way jy replaces 18 (38 - 20) and jye 54 (74 - 20).
  EXPECT_EQ(Differing(&qo, &defaults, kFirstAccessorSlot, end), 26u);
  EXPECT_EQ(Differing(&qot, &qo, kFirstAccessorSlot, end), 0u);
  EXPECT_EQ(Differing(&jy, &defaults, kFirstAccessorSlot, end), 38u);
  EXPECT_EQ(Differing(&jye, &defaults, kFirstAccessorSlot, end), 74u);
}

TEST(ConstraintsLayout, DeclarationOrderAndOverrides) {
  using C = ArchConstraints;
  EXPECT_EQ(Slot(&C::cannot_use_pmu_barrier_with_multicontext), kFirstAccessorSlot);
  // qo_997 and pcu_jy_216_timing_flop are also out of alphabetical order and are held in place
  // from both sides.
  EXPECT_EQ(Slot(&C::qo_997), Slot(&C::gemm_multi_context_needs_startup_latency) + 1);
  EXPECT_EQ(Slot(&C::large_load_throttling_needed), Slot(&C::qo_997) + 1);
  EXPECT_EQ(Slot(&C::pcu_jy_216_timing_flop), Slot(&C::pcu_sync_drain_bug_with_seqid_overflow) + 1);
  EXPECT_EQ(Slot(&C::pmu_allows_tensor1_usage_in_fifo_mode), Slot(&C::pcu_jy_216_timing_flop) + 1);
  EXPECT_EQ(Slot(&C::pwcvrm_2_cvrm_write_requires_flipped_read_addr), kFirstAccessorSlot + 42 - 1);
  const size_t end = kFirstAccessorSlot + 42;
  const ConstraintDefaults defaults;
  const QoConstraints qo;
  const QotConstraints qot;
  const JyConstraints jy;
  const JyeConstraints jye;
  // Here 3 slots come from ConstraintDefaults, so qo replaces 18 base bodies, jy 7 and jye 17. The
  // zero for qot means that its table matches qo's throughout.
  EXPECT_EQ(Differing(&qo, &defaults, kFirstAccessorSlot, end), 21u);
  EXPECT_EQ(Differing(&qot, &qo, kFirstAccessorSlot, end), 0u);
  EXPECT_EQ(Differing(&jy, &defaults, kFirstAccessorSlot, end), 10u);
  EXPECT_EQ(Differing(&jye, &defaults, kFirstAccessorSlot, end), 20u);
}

}  // namespace
}  // namespace qv::spec::constants_test
