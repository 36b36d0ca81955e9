// What each generation answers: the plain constants whose values matter to
// other components or differ between generations, and the list constants,
// built once per accessor (also when many threads ask first) and shared by qo
// and qot. Expected values are the hardware description's, typed in here;
// "kFails" marks a generation whose object ends the process instead (the
// failure itself is checked in a child).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/constants/ConstantsTestSupport.h"

namespace qv::spec::constants_test {
namespace {

// Stands in a row where a value would be and becomes an empty optional, which CheckRows takes as
// "this call must fail".
constexpr std::nullopt_t kFails = std::nullopt;

// One accessor with its four expected answers. R must be the accessor's exact return type, because
// a member function pointer does not convert to one with another return type; this is why the
// tables below are split by type.
template <typename R>
struct Row {
  // Must be the accessor's own name: it labels failures and is also the name expected in the
  // library's report.
  const char* name;
  R (ArchConstants::*get)() const;
  // qo, qot, jy, jye
  std::array<std::optional<R>, 4> expected;
};

// Calls each accessor on all four objects through the base class pointer, so virtual dispatch
// picks the generation's answer. R has to be written out by the caller, since it cannot be deduced
// from a braced list.
template <typename R>
void CheckRows(const std::vector<Row<R>>& rows) {
  const Generations& g = generations();
  // The order must match `names` and the columns of Row::expected, because a single index is used
  // for all three.
  const ArchConstants* objects[] = {&g.qo, &g.qot, &g.jy, &g.jye};
  const char* names[] = {"qo", "qot", "jy", "jye"};
  for (const Row<R>& row : rows) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(names[i]) + " " + row.name);
      const ArchConstants& object = *objects[i];
      if (row.expected[i].has_value()) {
        // Exact comparison, doubles included: each is the literal's nearest double.
        EXPECT_EQ((object.*row.get)(), *row.expected[i]);
      } else {
        // The call would end the test process, so it is handed over as a function to be run in a
        // child. The message must carry the name of this accessor, so a failure caused by a
        // different one does not pass.
        EXPECT_TRUE(EndsWithFatal([&] { (void)(object.*row.get)(); }, NotImplemented(row.name)));
      }
    }
  }
}

// Writes the name once and derives both the text and the member pointer from it, so they cannot
// drift apart. Give all four values: a column left out is filled with an empty optional, which
// reads as kFails.
#define ROW(accessor, ...) {#accessor, &ArchConstants::accessor, {__VA_ARGS__}}

TEST(ConstantValues, Counts) {
  // arch_const_t, size_t and uint64_t are all 64-bit unsigned.
  static_assert(std::is_same_v<arch_const_t, uint64_t>);
  // Several rows depend on each other and should change together. 524288 bytes are 2^19, matching
  // pmu_byte_addr 19; divided by vectors of 64 bytes they give 8192, or 2^13, matching pmu_addr
  // 13. Likewise seq_id_max 16383 is 2^14 - 1 for seqid_bits 14.
  CheckRows<uint64_t>({
      ROW(vector_size_in_bytes, 64, 64, 64, 64),
      ROW(vector_size_in_scalars, 16, 16, 16, 16),
      ROW(agcu_agus, 2, 2, 2, 2),
      ROW(agu_numctxts, 8, 8, 8, 8),
      ROW(agu_ctrchains, 5, 5, 5, 8),
      ROW(num_dies, 1, 1, 2, 2),
      ROW(die_to_die_latency, 0, 0, 50, 54),
      ROW(rng_capacity, 4294967295u, 4294967295u, 4294967295u, 4294967295u),
      ROW(seq_id_max, 16383, 16383, 16383, 16383),
      ROW(seqid_bits, 14, 14, 14, 14),
      ROW(pcu_seq_id_max, 16382, 16382, 16383, 16383),
      ROW(power_domain_for_tiles, 0x1100, 0x1100, 0x3210, 0x3210),
      ROW(min_systolic_stages_in_ramp_control_pcu, 6, 6, 6, 16),
      ROW(systolic_pcus_for_ramp_control_threshold, 150, 150, 260, 225),
      ROW(vorra_fanout_multi, 32, 32, 32, 32),
      ROW(vorra_fanout_single, 32, 32, 32, 48),
      ROW(vec_vif_h, 545, 545, 545, 545),
      ROW(agcu_rcf_addr_width, 10, 10, 10, 11),
      ROW(ddr_latency_in_cycles, 160, 160, 240, 200),
      ROW(pcu_bfifo_depth, 64, 64, 72, kFails),
      ROW(pcu_num_stages, 6, 6, 6, 16),
      ROW(pmu_size_in_bytes, 524288, 524288, 524288, 524288),
      ROW(pmu_size_in_vectors, 8192, 8192, 8192, 8192),
      ROW(pmu_byte_addr, 19, 19, 19, 19),
      ROW(pmu_addr, 13, 13, 13, 13),
      ROW(pmu_vector_fifo_size, 3, 3, 8, 72),
      ROW(pmu_log2efcounterwidth, 4, 4, kFails, kFails),
      ROW(cu_slb_addr_width, 32, 32, kFails, kFails),
      ROW(ag_segment_width, kFails, kFails, 35, 38),
      ROW(agu_num_imm, kFails, kFails, kFails, 8),
      ROW(switch_async_fifo_size, 0, 0, 0, 21),
      // Computed from another accessor of the same object.
      ROW(pcu_counter_max_max, 4294967295u, 4294967295u, 4294967295u, 4294967295u),
      ROW(pcu_counter_stride_max, 4294967295u, 4294967295u, 4294967295u, 4294967295u),
      ROW(pmu_counter_max_max, 4294967295u, 4294967295u, 4294967295u, 4294967295u),
      ROW(pmu_counter_stride_max, 16777215, 16777215, 16777215, 16777215),
      ROW(pmu_datapath_max_value, 4294967295u, 4294967295u, 4294967295u, 4294967295u),
      ROW(pmu_total_regs, 8, 8, 8, 8),
  });
}

TEST(ConstantValues, ChipGeometry) {
  // Expected values must fit in 8 bits. The conversion happens inside std::optional, so the braces
  // do not reject a larger literal: 300 would be stored as 44.
  CheckRows<uint8_t>({
      ROW(num_chips_per_host, 8, 16, 8, 8),
      ROW(num_chips_per_lvu, 1, 2, 1, 1),
      ROW(num_tiles, 4, 4, 4, 4),
      ROW(num_agcus_per_tile, 4, 4, 8, 8),
      ROW(tile_row_offset, 64, 64, 32, 32),
      ROW(tile_col_offset, 8, 8, 11, 10),
      ROW(num_agcu_rows_per_tile, 2, 2, 4, 4),
      ROW(num_power_domains, 2, 2, 4, 4),
      ROW(num_fcmu_rows_per_tile, 32, 32, 26, 24),
      ROW(num_switch_cols_per_tile, 6, 6, 11, 10),
      ROW(chip_ready_agcu_index, 1, 1, 2, 2),
      ROW(partition_master_agcu_row, 7, 7, 3, 3),
      ROW(num_fcmu_rows_per_power_domain, kFails, kFails, kFails, 13),
      ROW(pmu_header_src_bit_width, 5, 5, 5, 5),
  });
}

TEST(ConstantValues, RatesAndTimes) {
  // Since the comparison is exact, a literal here has to denote the very same double as the
  // accessor's result; a rounded figure such as 7.14e-10 for cycle_time would fail.
  CheckRows<double>({
      ROW(ddr_bandwidth, 107374182400.0, 71618579660.0, 107374182400.0, 1e11),
      ROW(cycle_time, 7.1428571428e-10, 7.1428571428e-10, 6.25e-10, 5.55556e-10),
      ROW(pcie_bandwidth, 27487790694.4, 27487790694.4, 27487790694.4, 27487790694.4),
      ROW(p2p_per_link_bandwidth, 27487790694.4, 27487790694.4, 15753846153.0, 1e11),
      ROW(bitfile_load_latency, 1e-05, 1e-05, 3.5e-05, 3.5e-05),
      ROW(pln_on_die_switch_bandwidth, 1.0, 1.0, 1.0, 1.555555556),
      ROW(tln_to_core_bandwidth_ratio, kFails, kFails, 1.125, 2.0),
      ROW(p2p_switch_link_latency, kFails, kFails, kFails, 1400.0),
      ROW(pmu_bandwidth, 80000000000.0, 80000000000.0, 102400000000.0, 1.152e11),
      ROW(pcu_double_width_result_throughput, 0.5, 0.5, 0.5, 0.5),
  });
  // The int and bool accessors need tables of their own, even for a single row.
  CheckRows<int>({ROW(p2p_framing_overhead, 80, 80, 80, 68)});
  CheckRows<bool>({ROW(bitfile_blocks_column_major_layout, true, true, true, true)});
}

#undef ROW

TEST(ConstantValues, DeclaredTypes) {
  // The object only supplies a type for decltype, which does not evaluate the calls. No accessor
  // runs, so it does not matter whether qo answers them.
  const ArchConstants& c = generations().qo;
  static_assert(std::is_same_v<decltype(c.rng_capacity()), size_t>);
  static_assert(std::is_same_v<decltype(c.ag_addr_width()), arch_const_t>);
  static_assert(std::is_same_v<decltype(c.tile_row_offset()), uint8_t>);
  static_assert(std::is_same_v<decltype(c.power_domain_for_tiles()), uint64_t>);
  static_assert(std::is_same_v<decltype(c.p2p_framing_overhead()), int>);
  static_assert(std::is_same_v<decltype(c.bitfile_blocks_column_major_layout()), bool>);
  static_assert(std::is_same_v<decltype(c.cycle_time()), double>);
  static_assert(std::is_same_v<decltype(c.pmu_header_src_bit_width()), uint8_t>);
  static_assert(std::is_same_v<decltype(c.agcu_opcode_agcu_alu_add()), BitsInteger<64>>);
  static_assert(std::is_same_v<decltype(c.pcu_credret_ne_scl()), uint32_t>);
  static_assert(std::is_same_v<decltype(c.switch_counter_enable_signal_undefined()), uint32_t>);
  static_assert(std::is_same_v<decltype(c.sm_opcode_sm_alu_madd()), BitsInteger<64>>);
  // Lists come back by const reference, unlike the values above. The address comparisons in
  // EveryCallReturnsTheSameContainer depend on this.
  static_assert(std::is_same_v<decltype(c.agcu_rows()), const std::vector<uint8_t>&>);
  static_assert(std::is_same_v<decltype(c.reduce_operand_to_hbm_submodule()),
                               const std::vector<std::vector<int8_t>>&>);
  SUCCEED();
}

// Encodings are free-standing values: a new construct per call, no unique id.
TEST(ConstantValues, EncodingsAreFreshValuesWithoutId) {
  const ArchConstants& jye = generations().jye;
  EXPECT_EQ(jye.program_ctrl_trigger_restart_program_execution(), 135u);
  EXPECT_EQ(jye.program_ctrl_trigger_last_value(), 135u);
  EXPECT_EQ(jye.switch_ctl_signal_last_value(), 166u);
  const ArchConstants& qo = generations().qo;
  BitsInteger<64> first = qo.stage_opcode_alu_op_add();
  BitsInteger<64> second = qo.stage_opcode_alu_op_add();
  first = 12345;  // changes only the caller's copy
  EXPECT_EQ(second.ToNumber(), qo.stage_opcode_alu_op_add().ToNumber());
  // The width belongs to the type, so assigning a small number leaves it at 64 bits.
  EXPECT_EQ(first.SizeInBits(), 64u);
  // Tied to no configuration record: asking for its place fails.
  EXPECT_TRUE(EndsWithFatal([&] { (void)second.Offset(); }, "check-fail: External storage not initialized"));
}

using Bytes = std::vector<uint8_t>;
using Slices = std::vector<std::vector<uint8_t>>;
using Strings = std::vector<std::string>;

// The full list of 18 names, shared by the qo and jy checks. The order matters twice: vectors
// compare element by element, and the jye check takes the first 14 entries, so a name inserted
// before BF16 changes what that check expects.
const std::vector<std::string> kMaccTypes = {"UINT8",    "UINT16",   "UINT32",   "UINT8_2X",        "UINT16_2X",
                                             "INT8",     "INT16",    "INT8_2X",  "INT16_2X",        "INT32",
                                             "FP32",     "FP32_RTZ", "FP32_2_BF16", "FP32_2_BF16_RTZ", "BF16",
                                             "BF16_RTZ", "MIXP",     "MIXP_RTZ"};

TEST(ListConstants, Qo) {
  const ArchConstants& qo = generations().qo;
  EXPECT_EQ(qo.agcu_rows(), (Bytes{7, 23}));
  EXPECT_EQ(qo.chip_program_control_agcu_cols(), (Bytes{0, 8}));
  // The second row is the first one moved by qo's tile_row_offset: 7 + 64 = 71.
  EXPECT_EQ(qo.chip_program_control_agcu_rows(), (Bytes{7, 71}));
  EXPECT_EQ(qo.die_rotation(), (std::vector<bool>{false}));
  EXPECT_EQ(qo.final_done_agcu_index(), (Bytes{1, 1, 3, 1}));
  EXPECT_EQ(qo.parallel_bitfile_agcu_slices(), (Slices{{0, 0, 31, 5}}));
  EXPECT_EQ(qo.parallel_bitfile_fcmu_slices(), (Slices{{0, 0, 31, 4}}));
  EXPECT_EQ(qo.parallel_bitfile_switch_slices(), (Slices{{0, 0, 32, 5}}));
  EXPECT_EQ(qo.pcu_macc_datatype(), kMaccTypes);
  // An empty list is an answer of its own: the call returns normally, unlike an accessor that the
  // generation does not implement.
  EXPECT_TRUE(qo.pcu_systolic_dotp_datatype().empty());
  EXPECT_TRUE(qo.pcu_non_systolic_dotp_datatype().empty());
}

TEST(ListConstants, Jy) {
  const ArchConstants& jy = generations().jy;
  EXPECT_EQ(jy.agcu_rows(), (Bytes{3, 9, 17, 23}));
  EXPECT_EQ(jy.chip_program_control_agcu_cols(), (Bytes{0}));
  // One row per step of jy's tile_row_offset, 32: 3, 35, 67 and 99.
  EXPECT_EQ(jy.chip_program_control_agcu_rows(), (Bytes{3, 35, 67, 99}));
  EXPECT_EQ(jy.die_rotation(), (std::vector<bool>{false, true}));
  EXPECT_EQ(jy.final_done_agcu_index(), (Bytes{1, 1, 1, 1}));
  EXPECT_EQ(jy.parallel_bitfile_agcu_slices(), (Slices{{0, 0, 26, 10}}));
  EXPECT_EQ(jy.parallel_bitfile_fcmu_slices(), (Slices{{0, 0, 26, 9}}));
  EXPECT_EQ(jy.parallel_bitfile_switch_slices(), (Slices{{0, 0, 27, 10}}));
  // Eleven entries, as many as jy's num_switch_cols_per_tile; only the first and the last differ
  // from the rest.
  EXPECT_EQ(jy.d2d_pln_bandwidth(),
            (std::vector<double>{0.55566, 0.667, 0.667, 0.667, 0.667, 0.667, 0.667, 0.667, 0.667, 0.667, 0.55566}));
  EXPECT_EQ(jy.pcu_macc_datatype(), kMaccTypes);
  EXPECT_EQ(jy.pcu_systolic_dotp_datatype(), (Strings{"INT8", "UINT8"}));
  EXPECT_TRUE(jy.pcu_non_systolic_dotp_datatype().empty());
  EXPECT_EQ(jy.reduce_operand_to_hbm_submodule(),
            (std::vector<std::vector<int8_t>>{{0, -1}, {1, 0}, {0, 4}, {1, 4}, {0, 1}, {1, 1}, {0, 5}, {1, 5}}));
}

TEST(ListConstants, Jye) {
  const ArchConstants& jye = generations().jye;
  EXPECT_EQ(jye.agcu_rows(), (Bytes{3, 9, 16, 22}));
  // The four values of agcu_rows repeated at offsets 0, 32, 64 and 96, where 32 is jye's
  // tile_row_offset. The last group is 3 + 96 = 99, 105, 112 and 22 + 96 = 118.
  EXPECT_EQ(jye.chip_program_control_agcu_rows(),
            (Bytes{3, 9, 16, 22, 35, 41, 48, 54, 67, 73, 80, 86, 99, 105, 112, 118}));
  // The parentheses matter: they make ten copies of 0.91927, while braces would make a list of the
  // two numbers 10 and 0.91927.
  EXPECT_EQ(jye.d2d_pln_bandwidth(), std::vector<double>(10, 0.91927));
  // Unlike qo and jy, jye has four slices in each list. Here the first and third number of a slice
  // are both one of the agcu_rows, 3, 9, 16 or 22.
  EXPECT_EQ(jye.parallel_bitfile_agcu_slices(), (Slices{{3, 0, 3, 9}, {9, 0, 9, 9}, {16, 0, 16, 9}, {22, 0, 22, 9}}));
  // The slices join without gap or overlap: each starts one above the third number of the one
  // before, as in 0 to 5, then 6 to 11. The switch slices below do the same up to 25.
  EXPECT_EQ(jye.parallel_bitfile_fcmu_slices(), (Slices{{0, 0, 5, 8}, {6, 0, 11, 8}, {12, 0, 17, 8}, {18, 0, 24, 8}}));
  EXPECT_EQ(jye.parallel_bitfile_switch_slices(),
            (Slices{{0, 0, 5, 9}, {6, 0, 12, 9}, {13, 0, 18, 9}, {19, 0, 25, 9}}));
  // The first 14 entries end with FP32_2_BF16_RTZ. The four left out, BF16, BF16_RTZ, MIXP and
  // MIXP_RTZ, are exactly the ones that jye lists as non-systolic dotp types in the next check.
  EXPECT_EQ(jye.pcu_macc_datatype(), Strings(kMaccTypes.begin(), kMaccTypes.begin() + 14));
  EXPECT_EQ(jye.pcu_non_systolic_dotp_datatype(), (Strings{"BF16", "BF16_RTZ", "MIXP", "MIXP_RTZ"}));
  EXPECT_EQ(jye.pcu_systolic_dotp_datatype(),
            (Strings{"BF16", "BF16_RTZ", "MIXP", "MIXP_RTZ", "INT8", "UINT8", "FP8_143A", "FP8_152A"}));
  EXPECT_EQ(jye.reduce_operand_to_hbm_submodule().front(), (std::vector<int8_t>{0, -1}));
  EXPECT_EQ(jye.tile_non_master_program_control_agcu_indexes(), (Bytes{2, 4, 6}));
}

// One inner list, which is empty: not an empty outer list.
TEST(ListConstants, PaddingLocationIsOneEmptyInnerList) {
  const Generations& g = generations();
  for (const ArchConstants* c : std::initializer_list<const ArchConstants*>{&g.qo, &g.qot, &g.jy, &g.jye}) {
    // ASSERT leaves the test on a wrong size, so the [0] below is not reached with an empty outer
    // list.
    ASSERT_EQ(c->parallel_bitfile_fcmu_padding_location().size(), 1u);
    EXPECT_TRUE(c->parallel_bitfile_fcmu_padding_location()[0].empty());
  }
}

TEST(ListConstants, EveryCallReturnsTheSameContainer) {
  const Generations& g = generations();
  // Compares addresses and not contents: a list rebuilt on each call would have equal elements but
  // would break callers that hold on to the reference.
  EXPECT_EQ(&g.qo.agcu_rows(), &g.qo.agcu_rows());
  EXPECT_EQ(&g.jye.pcu_systolic_dotp_datatype(), &g.jye.pcu_systolic_dotp_datatype());
  // qot inherits qo's accessors and with them the containers.
  EXPECT_EQ(&g.qo.pcu_macc_datatype(), &g.qot.pcu_macc_datatype());
  EXPECT_EQ(&g.qo.agcu_rows(), &g.qot.agcu_rows());
  // Each generation has its own.
  EXPECT_NE(&g.qo.agcu_rows(), &g.jy.agcu_rows());
}

// Many threads asking for the first time all get the one, complete container.
// Runs in a child so that no earlier test has built the containers yet.
TEST(ListConstants, ConcurrentFirstCallsShareOneContainer) {
  qv::testing::ChildResult child = qv::testing::RunInChild([] {
    // Fetched before the threads start, so that the accessor's first call is what they compete for
    // and not the creation of the objects.
    const ArchConstants& jye = generations().jye;
    constexpr int kThreads = 8;
    const Bytes* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is captured by value because the loop changes it while threads are already running.
      // Each thread writes only its own element of `seen`, so no lock is needed.
      threads.emplace_back([&, i] { seen[i] = &jye.final_done_agcu_index(); });
    }
    // All threads must be joined before `seen` is read; joining also makes their writes visible
    // here.
    for (std::thread& t : threads) t.join();
    for (const Bytes* list : seen) {
      // The address test catches a second container, the content test one that was handed out
      // before it was filled. The child reports either through exit code 3, which the parent
      // checks below.
      if (list != seen[0] || *list != Bytes{1, 1, 1, 1}) std::_Exit(3);
    }
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

}  // namespace
}  // namespace qv::spec::constants_test
