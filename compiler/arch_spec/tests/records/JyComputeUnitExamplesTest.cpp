// Worked examples of the jy compute-unit records, from the header, FIFO,
// power, common, control-box and SIMD records up to pcu_config_struct: bit
// positions, ids, registered places, dumps and the checks that end the
// process.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"

namespace qv::spec::testing {
namespace {

// Checks the jy compute-unit records from their smallest parts up to pcu_config_struct against
// literal numbers. Most tests are tables whose rows name a record and a leaf and go to a shared
// checker; the numbering and builder tests work on a whole unit directly. A record must be
// numbered with SetUniqueId before SetExternalStorage gives its leaves offsets and registers,
// while Build only needs a ConfigBuilder. Registered places go into the static
// BaseConstruct::external_storage_, which is why it is cleared around registrations. The sizes and
// last offsets used in the later tests follow from the positions in the first two tables.
TEST(JyComputeUnitRecords, LeavesLandOnTheirBits) {
  // Bits count from the start of the image, with the high bit of a leaf and the high index of an
  // array first. The three-bit headerSrc[7] directly follows the 32-bit immediate, so the value 5,
  // binary 101, sets bits 32 and 34 and skips 33. headerSrc[0] is seven entries later and sets 53
  // and 55. Values with both end bits set, such as 0x8001, pin the width of a field as well as its
  // place.
  const BitCase cases[] = {
      {"jy::PCU_header_lane_struct", {{"header_immediate", 0x80000001}}, {0, 31}},
      {"jy::PCU_header_lane_struct", {{"headerSrc[7]", 5}}, {32, 34}},
      {"jy::PCU_header_lane_struct", {{"headerSrc[0]", 5}}, {53, 55}},
      {"jy::PCU_header_struct", {{"lane_mask", 0x8001}}, {111, 126}},
      {"jy::PCU_header_struct", {{"lane_mask_en_on_par_ctr_max", 1}}, {128}},
      {"jy::PCU_scalar_fifo_struct", {{"scalar_fifo3_value[3]", 1}}, {49}},
      {"jy::PCU_scalar_fifo_struct", {{"scalar_fifo3_value[0]", 1}}, {145}},
      {"jy::PCU_scalar_fifo_struct", {{"scalar_fifo0_wptr", 63}}, Span(2352, 2357)},
      {"jy::PCU_scalar_fifo_struct", {{"pmu_scalar_fifo_count[1]", 4}}, {0}},
      {"jy::PCU_scalar_fifo_struct", {{"pmu_scalar_fifo_count[0]", 4}}, {3}},
      {"jy::PCU_scalar_fifo_struct", {{"scalar_fifo2_wptr", 1}}, {285}},
      {"jy::PCU_scalar_fifo_struct", {{"scalar_fifo1_value[31]", 0x80000000}}, {286}},
      {"jy::PCU_input_struct", {{"bcast_filter_count_max", 0xffff}}, Span(3, 18)},
      {"jy::PCU_input_struct", {{"bcast_filter_count_hi", 1}}, {50}},
      {"jy::PCU_tail_struct", {{"tail_opcode", 8}}, {2}},
      {"jy::PCU_tail_struct", {{"disable_tail_exceptions", 1}}, {16}},
      {"jy::ContextConfiguration", {{"instr_ctxt", 2}}, {1}},
      {"jy::ContextConfiguration", {{"seqID_ctxt", 1}}, {7}},
      {"jy::pcu_tail_pwr_lkup_table", {{"pwr_sigmoid", 129}}, {8, 15}},
      {"jy::pcu_op_pwr_lkup_table", {{"pwr_nop", 255}}, Span(104, 111)},
      {"jy::PCU_pwr_struct", {{"timer_cycle_num", 2147483649u}}, {543, 574}},
      {"jy::PCU_pwr_struct", {{"sync_latency", 1023}}, Span(511, 520)},
      {"jy::PCU_pwr_struct", {{"gamma", 513}}, {470, 479}},
      {"jy::PCU_pwr_struct", {{"pcu_enabled", 1}}, {503}},
      {"jy::PCU_pwr_struct", {{"op_pwr_bf16_lut.pwr_madd", 128}}, {112}},
      {"jy::PCU_pwr_struct", {{"tail_pwr_lut.pwr_randnum", 1}}, {431}},
      {"jy::PCU_common_struct", {{"csr_error_report_disable", 1}}, {4}},
      {"jy::PCU_common_struct", {{"didt_mtg_enable[3]", 1}}, {6}},
      {"jy::PCU_common_struct", {{"didt_mtg_enable[0]", 1}}, {9}},
      {"jy::PCU_common_struct", {{"ContextTbl[3].counter_ctxt", 1}}, {655}},
      {"jy::PCU_common_struct", {{"ContextTbl[0].seqID_ctxt", 1}}, {686}},
      {"jy::PCU_common_struct", {{"OR_Mask[2][51]", 1}}, {855}},
      {"jy::PCU_common_struct", {{"OR_Mask[0][0]", 1}}, {1010}},
      {"jy::PCU_common_struct", {{"rng_seed", 0xffff}}, Span(1288, 1303)},
      {"jy::PCU_common_struct", {{"my_logical_tileID", 2}}, {1356}},
      {"jy::PCU_SeqID_struct", {{"size_counter_max", 0x1000}}, {6}},
      {"jy::PCU_SeqID_struct", {{"seq_counter_base", 0x3fff}}, Span(40, 53)},
      {"jy::PCU_SeqID_struct", {{"num_stages", 8}}, {57}},
      {"jy::PCU_SeqID_struct", {{"num_stages", 1}}, {60}},
      {"jy::PCU_SeqID_struct", {{"reg_file_enable[1]", 1}}, {63}},
      {"jy::PCU_SeqID_struct", {{"reg_file_enable[0]", 1}}, {64}},
      {"jy::PCU_ControlBox_struct", {{"beat_max", 0xffff}}, Span(1, 16)},
      {"jy::PCU_ControlBox_struct", {{"fifoIn_mask[0]", 1}}, {29}},
      {"jy::PCU_ControlBox_struct", {{"fifoIn_mask[7]", 1}}, {22}},
      {"jy::PCU_ControlBox_struct", {{"seqID_clr_on_tokenDone", 1}}, {173}},
      {"jy::PCU_SIMD_struct", {{"stage_immediate", 0x80000001}}, {0, 31}},
      {"jy::PCU_SIMD_struct", {{"stage_result[0]", 1}}, {57}},
      {"jy::PCU_SIMD_struct", {{"data_format", 0x1f}}, Span(68, 72)},
      {"jy::PCU_SIMD_struct", {{"drain_compute_stage", 1}}, {81}},
      {"jy::PCU_SIMD_last_stage_struct", {{"stage_immediate", 0x80000001}}, {0, 31}},
      {"jy::PCU_SIMD_last_stage_struct", {{"data_format", 0x1f}}, Span(59, 63)},
      {"jy::PCU_SIMD_last_stage_struct", {{"drain_compute_stage", 1}}, {64}},
      {"jy::PCU_CounterChain_struct", {{"counter_stride_value[7]", 0x80000000}}, {0}},
      {"jy::PCU_CounterChain_struct", {{"counter_stride_value[0]", 1}}, {255}},
      {"jy::PCU_CounterChain_struct", {{"subcontext_counter_chain[1][7]", 1}}, {512}},
      {"jy::PCU_CounterChain_struct", {{"subcontext_counter_chain[0][0]", 1}}, {527}},
      {"jy::PCU_CounterChain_struct", {{"subcontext_counter_enable[0][0]", 1}}, {543}},
      {"jy::PCU_CounterChain_struct", {{"drain_count_max[0]", 1}}, {557}},
      {"jy::PCU_CounterChain_struct", {{"counter_init_retained_ecfs[0]", 1}}, {599}},
      {"jy::PCU_output_struct", {{"creditDisable[3]", 1}}, {0}},
      {"jy::PCU_output_struct", {{"creditLimit[0]", 16383}}, Span(80, 93)},
      {"jy::PCU_output_struct", {{"scalar0_VIF", 5}}, {153, 155}},
      {"jy::PCU_interface_struct", {{"CtlOutXbar_sel[17]", 0x7f}}, Span(0, 6)},
      {"jy::PCU_interface_struct", {{"CtlOutXbar_sel[0]", 0x7f}}, Span(119, 125)},
      {"jy::PCU_interface_struct", {{"hopCreditLimit[0]", 7}}, Span(179, 181)},
      {"jy::pcu_config_struct", {{"ecf_seq_counter_in", 0x3fff}}, Span(0, 13)},
      {"jy::pcu_config_struct", {{"simd_structIn[0][0].drain_compute_stage", 1}}, {3743}},
      {"jy::pcu_config_struct", {{"SeqID_structIn[0].vec_counter_max", 1}}, {3944}},
      {"jy::pcu_config_struct", {{"ecf_quiesce_checkpoint", 1}}, {6228}},
      {"jy::pcu_config_struct", {{"ecf_counterchainIn[1][7]", 1}}, {9312}},
      {"jy::pcu_config_struct", {{"ecf_counterchainIn[0][0]", 1}}, {9792}},
      {"jy::ArrayLE<4, ContextConfiguration>", {{"[3].counter_ctxt", 1}, {"[0].seqID_ctxt", 1}}, {0, 31}},
      {"jy::ArrayLE<4, PCU_tail_struct>", {{"[3].disable_tail_exceptions", 1}}, {16}},
  };
  for (const BitCase& c : cases) CheckBits(c);
}

// Starting values other than 0 show that the id counter, bit offset and register base are carried
// into nested records independently of each other.
TEST(JyComputeUnitRecords, RegistrationPlacesLeaves) {
  // Ids start one above the given counter, so with 100 the first leaf of pcu_tail_pwr_lkup_table
  // is 101. In PCU_pwr_struct the nested table takes 101 itself and its first leaf 102. Its 14
  // leaves end at 115, the next table is 116 and the leaf pwr_madd in it 117, at bit 14 * 8 = 112.
  // A two-dimensional array of plain leaves has no row ids: subcontext_counter_chain runs from 20
  // for [1][7] straight to 35 for [0][0].
  const PlaceCase cases[] = {
      {"jy::PCU_header_struct", 0, 200, 0, "header_lane_structIn.header_immediate", 2, 200, 0},
      {"jy::PCU_header_struct", 0, 200, 0, "header_lane_structIn.headerSrc[7]", 4, 232, 1},
      {"jy::PCU_header_struct", 0, 200, 0, "header_lane_structIn.headerSrc[0]", 11, 253, 8},
      {"jy::PCU_header_struct", 0, 200, 0, "header_lane_structIn.headerValue[7]", 13, -1, -1},
      {"jy::PCU_header_struct", 0, 200, 0, "header_lane_structIn.header_regEnables[7]", 22, -1, -1},
      {"jy::PCU_header_struct", 0, 200, 0, "header_lane_structIn.lane_mask_force_pr0_inverted_immediate", 35, -1, -1},
      {"jy::PCU_header_struct", 0, 200, 0, "lane_mask", 37, 311, 32},
      {"jy::PCU_header_struct", 0, 200, 0, "lane_mask_en_on_par_ctr_max", 39, 328, 34},
      {"jy::PCU_scalar_fifo_struct", 0, 0, 0, "pmu_scalar_fifo_count[1]", 2, 0, 0},
      {"jy::PCU_scalar_fifo_struct", 0, 0, 0, "pmu_scalar_fifo_count[0]", 3, 3, 1},
      {"jy::PCU_scalar_fifo_struct", 0, 0, 0, "scalar_fifo1_value[31]", 22, 286, 16},
      {"jy::PCU_scalar_fifo_struct", 0, 0, 0, "scalar_fifo1_value[0]", 53, 1278, 47},
      {"jy::PCU_scalar_fifo_struct", 0, 0, 0, "scalar_fifo0_wptr", 90, 2352, 83},
      {"jy::PCU_tail_struct", 0, 40, 10, "regfileOutXbar_sel", 1, 40, 10},
      {"jy::PCU_tail_struct", 0, 40, 10, "tail_opcode", 2, 42, 11},
      {"jy::PCU_tail_struct", 0, 40, 10, "disable_tail_exceptions", 7, 56, 16},
      {"jy::pcu_tail_pwr_lkup_table", 100, 0, 10, "pwr_tanh", 101, 0, 10},
      {"jy::pcu_tail_pwr_lkup_table", 100, 0, 10, "pwr_randnum", 112, 88, 21},
      {"jy::pcu_op_pwr_lkup_table", 100, 0, 10, "pwr_nop", 114, 104, 23},
      {"jy::PCU_pwr_struct", 100, 0, 10, "op_pwr_fp32_lut.pwr_madd", 102, 0, 10},
      {"jy::PCU_pwr_struct", 100, 0, 10, "op_pwr_bf16_lut.pwr_madd", 117, 112, -1},
      {"jy::PCU_pwr_struct", 100, 0, 10, "tail_pwr_lut.pwr_tanh", 147, 336, -1},
      {"jy::PCU_pwr_struct", 100, 0, 10, "stage0_pwr_scaling", 159, 432, -1},
      {"jy::PCU_pwr_struct", 100, 0, 10, "timer_cycle_num", 181, 543, 86},
      {"jy::PCU_pwr_struct", 0, 64992, 0, "timer_cycle_num", -1, 65535, -1},
      {"jy::PCU_common_struct", 0, 0, 0, "pwr_structIn.timer_cycle_num", -1, 612, -1},
      {"jy::PCU_ControlBox_struct", 0, 0, 0, "seqID_clr_on_tokenDone", 117, 173, -1},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "counter_stride_value[7]", -1, 0, 0},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "counter_stride_value[0]", -1, 0xe0, 7},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "subcontext_counter_chain[1][7]", 20, 0x200, 16},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "subcontext_counter_chain[0][0]", 35, 0x20f, 31},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "subcontext_counter_enable[1][7]", -1, 0x210, 32},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "subcontext_counter_enable[0][0]", -1, 0x21f, 47},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "drain_count_max[1]", -1, 0x220, 48},
      {"jy::PCU_CounterChain_struct", 0, 0, 0, "drain_count_max[0]", -1, 0x227, 49},
      {"jy::PCU_output_struct", 0, 0, 0, "scalar0_VIF", 41, 153, 36},
      {"jy::PCU_interface_struct", 0, 0, 0, "hopCreditLimit[0]", 54, 179, 45},
      {"jy::pcu_config_struct", 0, 0, 0, "ecf_seq_counter_in", 1, 0, 0},
      {"jy::pcu_config_struct", 0, 0, 0, "ecf_etoe_creditIn[1][1]", 6, 36, 4},
      {"jy::pcu_config_struct", 0, 0, 0, "ecf_etoe_creditIn[0][0]", 9, 0x4e, 7},
      {"jy::pcu_config_struct", 0, 0, 0, "interface_struct.CtlOutXbar_sel[0]", -1, 0xd3, 25},
      {"jy::pcu_config_struct", 0, 0, 0, "simd_structIn[3][4].stage_immediate", 433, 2104, 361},
      {"jy::pcu_config_struct", 0, 0, 0, "ecf_counterchainIn[1][7]", 2549, 9281, 2195},
      {"jy::pcu_config_struct", 0, 0, 0, "ecf_counterchainIn[0][0]", 2564, 0x2621, 2210},
  };
  for (const PlaceCase& c : cases) CheckPlace(c);
  // Leaves no places behind in the static storage for the tests that follow.
  BaseConstruct::external_storage_.clear();
}

// The ids below depend on the order of the members and on the size of each one before them, so
// adding a leaf anywhere shifts the numbers of what comes after it.
TEST(JyComputeUnitRecords, NumberingOfTheUnit) {
  BaseConstruct::external_storage_.clear();
  jy::pcu_config_struct unit;
  UniqueId counter = 0;
  unit.SetUniqueId(counter);
  EXPECT_EQ(unit.ecf_etoe_creditIn.GetUniqueId(), 5);
  // The credit array has id 5 and its four leaves take 6 to 9 with no ids for the rows, so the
  // next member gets 10.
  EXPECT_EQ(unit.interface_struct.GetUniqueId(), 10);
  // interface_struct takes 10 and the 54 ids inside it end at 64.
  EXPECT_EQ(unit.output_structIn.GetUniqueId(), 65);
  EXPECT_EQ(unit.CounterChain_structIn.GetUniqueId(), 150);
  EXPECT_EQ(unit.simd_structIn.GetUniqueId(), 430);
  EXPECT_EQ(unit.simd_structIn.Range()[3].GetUniqueId(), 431);
  // Unlike the grids of plain leaves, an array of records gives ids to its rows: 430 for the
  // array, 431 for row 3 and 432 for stage 4 in it. A stage uses 41 ids, so the four rows of five
  // take 4 * (1 + 5 * 41) = 824 and SeqID_structIn follows at 1255.
  EXPECT_EQ(unit.simd_structIn.Range()[3].Range()[4].GetUniqueId(), 432);
  EXPECT_EQ(unit.SeqID_structIn.GetUniqueId(), 1255);
  EXPECT_EQ(unit.common_structIn.GetUniqueId(), 1789);
  EXPECT_EQ(unit.header_structIn.GetUniqueId(), 2371);
  EXPECT_EQ(unit.ecf_counterchainIn.GetUniqueId(), 2548);
  // The array at 2548 is followed by its 16 leaves and nothing else, so the count ends at 2564.
  EXPECT_EQ(counter, 2564);
  std::uint32_t reg = 0;
  unit.SetExternalStorage("", nullptr, 0, reg);
  // The last leaf has register 2210, and the counter is left on the next free one.
  EXPECT_EQ(reg, 2211u);
  EXPECT_EQ(unit.Offset(), 0);
  // A container reports the offset of its first bit, which belongs to its highest index. This is
  // the same 9281 that ecf_counterchainIn[1][7] has; index [0][0] is 480 bits further on.
  EXPECT_EQ(unit.ecf_counterchainIn.Offset(), 9281);
  EXPECT_EQ(unit.SeqID_structIn.Range()[0].Offset(), 3939);
  EXPECT_EQ(unit.header_structIn.Range()[0].Offset(), 8974);
  std::string dump;
  unit.ToString(0, &dump);
  EXPECT_EQ(Lines(dump).size(), 2965u);

  // Each record numbered from 0 leaves the counter on its last id.
  const std::pair<const char*, int> last_ids[] = {
      {"jy::PCU_header_lane_struct", 34}, {"jy::PCU_header_struct", 39}, {"jy::PCU_scalar_fifo_struct", 90},
      {"jy::PCU_input_struct", 5},        {"jy::PCU_tail_struct", 7},    {"jy::ContextConfiguration", 6},
      {"jy::PCU_SIMD_struct", 40},        {"jy::PCU_SIMD_last_stage_struct", 19},
      {"jy::PCU_CounterChain_struct", 91}, {"jy::PCU_output_struct", 41}, {"jy::PCU_interface_struct", 54},
  };
  for (const auto& [name, last] : last_ids) {
    auto record = Find(name).make();
    counter = 0;
    record->SetUniqueId(counter);
    EXPECT_EQ(counter, last) << name;
  }

  jy::PCU_output_struct output;
  // The missing ids 1, 6, 11 and 20 are the arrays themselves. The 37 ids that remain are the
  // leaves.
  std::vector<int> expected = {2, 3, 4, 5, 7, 8, 9, 10};
  for (int id = 12; id <= 19; ++id) expected.push_back(id);
  for (int id = 21; id <= 41; ++id) expected.push_back(id);
  EXPECT_EQ(WalkedIds(output, 0), expected);
  BaseConstruct::external_storage_.clear();
}

TEST(JyComputeUnitRecords, Dumps) {
  // Excerpts keep the order of the dump but may skip lines and need not begin at the opening
  // brace. The number after the flag is the indent level: at level 1 the fields move in to four
  // spaces and the closing brace to two, while the opening brace stays unindented. Index 0 is
  // printed first with the highest offset and register, as in drain_count_max, where [0] is at
  // 0x227 and [1] at 0x220. An unregistered array still prints its full width, here 65, though the
  // leaf inside shows width 0.
  const DumpLinesCase cases[] = {
      {"jy::PCU_header_struct",
       {},
       true,
       0,
       false,
       {"{", "  header_lane_structIn = {", "    header_immediate = [0x0000:0]/32 0x0", "    headerSrc = [",
        "      0: [0x0035:8]/3 0x0", "      7: [0x0020:1]/3 0x0", "    ]/24", "  }",
        "  lane_mask_en_on_par_ctr_max = [0x0080:34]/1 0x0", "}"}},
      {"jy::pcu_tail_pwr_lkup_table",
       {{"pwr_sigmoid", 0x81}},
       true,
       1,
       false,
       {"{", "    pwr_tanh = [0x0000:0]/8 0x0", "    pwr_sigmoid = [0x0008:1]/8 0x81",
        "    pwr_randnum = [0x0058:11]/8 0x0", "  }"}},
      {"jy::PCU_pwr_struct",
       {},
       true,
       0,
       false,
       {"{", "  op_pwr_fp32_lut = {", "    pwr_madd = [0x0000:0]/8 0x0", "    pwr_nop = [0x0068:13]/8 0x0", "  }",
        "  tail_pwr_lut = {", "    pwr_tanh = [0x0150:42]/8 0x0", "  }", "  stage0_pwr_scaling = [0x01b0:54]/8 0x0",
        "  timer_cycle_num = [0x021f:76]/32 0x0", "}"}},
      {"jy::PCU_CounterChain_struct",
       {},
       true,
       0,
       false,
       {"  subcontext_counter_chain = [", "    0: [", "      0: [0x020f:31]/1 0x0", "      1: [0x020e:30]/1 0x0",
        "      2: [0x020d:29]/1 0x0", "      3: [0x020c:28]/1 0x0", "      4: [0x020b:27]/1 0x0",
        "      5: [0x020a:26]/1 0x0", "      6: [0x0209:25]/1 0x0", "      7: [0x0208:24]/1 0x0", "    ]/8", "    1: [",
        "      0: [0x0207:23]/1 0x0", "      1: [0x0206:22]/1 0x0", "      2: [0x0205:21]/1 0x0",
        "      3: [0x0204:20]/1 0x0", "      4: [0x0203:19]/1 0x0", "      5: [0x0202:18]/1 0x0",
        "      6: [0x0201:17]/1 0x0", "      7: [0x0200:16]/1 0x0", "    ]/8", "  ]/16",
        "  subcontext_counter_enable = [", "    0: [", "      0: [0x021f:47]/1 0x0", "      7: [0x0210:32]/1 0x0",
        "  ]/16", "  drain_count_max = [", "    0: [0x0227:49]/7 0x0", "    1: [0x0220:48]/7 0x0", "  ]/14"}},
      {"jy::PCU_CounterChain_struct",
       {},
       true,
       0,
       false,
       {"  counter_stride_value = [", "    0: [0x00e0:7]/32 0x0", "    7: [0x0000:0]/32 0x0", "  ]/256"}},
      {"jy::pcu_config_struct",
       {},
       true,
       0,
       false,
       {"{", "  ecf_seq_counter_in = [0x0000:0]/14 0x0", "  ecf_start_counter_in = [0x000e:1]/3 0x0",
        "  ecf_size_counter_in = [0x0011:2]/13 0x0", "  ecf_vec_counter_in = [0x001e:3]/6 0x0",
        "  ecf_etoe_creditIn = [", "    0: [", "      0: [0x004e:7]/14 0x0", "      1: [0x0040:6]/14 0x0", "    ]/28",
        "    1: [", "      0: [0x0032:5]/14 0x0", "      1: [0x0024:4]/14 0x0", "    ]/28", "  ]/56",
        "  interface_struct = {", "    CtlOutXbar_sel = [", "      0: [0x00d3:25]/7 0x0", "  ecf_counterchainIn = [",
        "    0: [", "      0: [0x2621:2210]/32 0x0", "      1: [0x2601:2209]/32 0x0", "      7: [0x2541:2203]/32 0x0",
        "    ]/256", "    1: [", "      0: [0x2521:2202]/32 0x0", "      4: [0x24a1:2198]/32 0x0", "  ]/512", "}"}},
      {"jy::ArrayLE<1, PCU_SIMD_last_stage_struct>",
       {},
       false,
       0,
       false,
       {"[", "  0: {", "    stage_immediate = [0x0000]/0 0x0", "  }", "]/65"}},
  };
  for (const DumpLinesCase& c : cases) CheckDumpLines(c);
}

TEST(JyComputeUnitRecords, UnitsInOneBuilder) {
  jy::pcu_config_struct unit;
  ConfigBuilder builder;
  // Builds are packed end to end without filling up to a byte, so five units end at 5 * 9793 =
  // 48965.
  for (int i = 0; i < 5; ++i) unit.Build(builder);
  EXPECT_EQ(builder.offset(), 48965);

  ConfigBuilder one;
  unit.Build(one);
  const Death death = RunToDeath([&] { (void)one.to_bytes(); });
  ExpectCheckFail(death, "Size must be a multiple of 8, got 9793");
  // 9793 bits are one more than 1224 bytes. Seven padding bits bring the total to 9800, which is
  // 1225 whole bytes.
  one.advance(7);
  EXPECT_EQ(one.to_bytes().size(), 1225u);
}

// The highest usable start is 65535 minus the offset of the record's last leaf. Any change to a
// record's layout that moves that leaf changes the number here.
TEST(JyComputeUnitRecords, HighestOffsetsThatRegisterEveryLeaf) {
  // The last leaf, pwr_randnum, starts at bit 88, and 65447 + 88 = 65535.
  ExpectRegistersCompletely("jy::pcu_tail_pwr_lkup_table", 65447);
  ExpectRegistersCompletely("jy::pcu_op_pwr_lkup_table", 65431);
  ExpectRegistersCompletely("jy::PCU_pwr_struct", 64992);
  ExpectRegistersCompletely("jy::PCU_ControlBox_struct", 65362);
  ExpectRegistersCompletely("jy::PCU_SIMD_struct", 65454);
  // Here ecf_counterchainIn[0][0] starts at bit 9761, so 55774 + 9761 = 65535. The 32 bits of that
  // leaf then run past the limit, which is accepted because only the start is checked.
  ExpectRegistersCompletely("jy::pcu_config_struct", 55774);
}

TEST(JyComputeUnitRecords, MisuseEndsTheProcess) {
  // Starts such as 65448 and 55775 are one above the highest that registers completely, so it is
  // the last leaf that reaches 65536. With a start of 65536 the first leaf already fails. A 0 in
  // the second column leaves the record without ids, and that ends the process even at offset 0.
  const DeathCase cases[] = {
      {"jy::pcu_tail_pwr_lkup_table", 1, DeathCase::kRegister, 65448, "Offset out of bounds (65536 > 65535)"},
      {"jy::pcu_op_pwr_lkup_table", 1, DeathCase::kRegister, 65432, "Offset out of bounds (65536 > 65535)"},
      {"jy::PCU_pwr_struct", 1, DeathCase::kRegister, 64993, "Offset out of bounds (65536 > 65535)"},
      {"jy::PCU_common_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
      {"jy::PCU_ControlBox_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
      {"jy::PCU_SIMD_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
      {"jy::pcu_config_struct", 1, DeathCase::kRegister, 55775, "Offset out of bounds (65536 > 65535)"},
      {"jy::pcu_config_struct", 1, DeathCase::kRegister, 65536, "Offset out of bounds (65536 > 65535)"},
      {"jy::PCU_header_struct", 0, DeathCase::kRegister, 0, "Unique ID not initialized"},
      {"jy::PCU_scalar_fifo_struct", 1, DeathCase::kPatches, 0, "External storage not initialized"},
  };
  for (const DeathCase& c : cases) CheckDeath(c);

  // The width check belongs to the assignment itself: the record has not been numbered, registered
  // or built when the process ends. The value 16 needs five bits.
  ExpectCheckFail(RunToDeath([] {
                    jy::PCU_ControlBox_struct box;
                    box.num_stages = 16;
                  }),
                  "value will not fit in bit field");
  // The value 4 needs three bits, more than stage_opA_src has. It is rejected and not cut down to
  // the low bits.
  ExpectCheckFail(RunToDeath([] {
                    jy::PCU_SIMD_struct stage;
                    stage.stage_opA_src = 4;
                  }),
                  "value will not fit in bit field");
}

}  // namespace
}  // namespace qv::spec::testing
