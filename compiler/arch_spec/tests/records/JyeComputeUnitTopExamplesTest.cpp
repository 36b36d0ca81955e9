// Worked examples of the jye compute-unit records, second half: the common
// record, the control box, sequence ids, SIMD, last and matrix stages, the
// counter chain, output and interface records and the whole unit,
// pcu_config_struct. Ids, registered places, dumps, patches, field records
// and the checks that end the process.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/JyeConfig"
#include "compiler/arch_spec/tests/records/RecordExamples.h"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {
// Named, so that the helpers stay apart when test files compile together.
namespace jye_compute_unit_top_examples {
namespace {

// The registered offset, register and full name of a leaf found by its full
// name among the field records of a registered record.
struct FieldPlace {
  // Full name with parents and indices, such as ContextTbl[3].counter_ctxt. It begins with the
  // name the record was registered under, so records registered as "" have no prefix here, while
  // those of the whole unit begin with "unit.".
  const char* name;
  // Counts bits from the start of the image, not of the record: the first leaf of a record
  // registered at 1000 has 1000 here.
  std::uint32_t offset;
  // Counts leaves in image order. A leaf takes one register whatever its width, so this number
  // grows more slowly than the offset.
  std::uint32_t reg;
};

// Call this after the record is registered, because the places it compares come from that
// registration. Leaves are looked up by name, so the list may be in any order and may leave fields
// out.
void ExpectFieldPlaces(const BaseConstruct& record, const std::vector<FieldPlace>& places) {
  std::vector<FieldMetadata> fields;
  record.CollectFields(fields, false, 0);
  for (const FieldPlace& place : places) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldMetadata& f) { return f.name == place.name; });
    // Must come before the iterator is read, since a missing name leaves it at end(). A failure
    // returns from this helper alone: the remaining places go unchecked, but the calling test
    // carries on.
    ASSERT_NE(it, fields.end()) << place.name;
    EXPECT_EQ(it->line * 512 + it->bit, place.offset) << place.name;
    EXPECT_EQ(it->reg, place.reg) << place.name;
  }
}

// Ids and registers drift apart because containers take ids but no registers. The last leaf here
// has id 532 and register 503: the record itself and 28 containers before that leaf account for
// the 29 between them. Adding a field therefore shifts the ids, offsets and registers of what
// follows it.
TEST(JyeComputeUnitRecords, CommonRecord) {
  jye::PCU_common_struct common;
  EXPECT_EQ(NumberAndRegister(common, 0, "", 0), 504u);
  // ContextTbl has id 204 and its element 3 comes first with 205. An element uses 7 ids, so
  // element 0 has 205 + 3 * 7 = 226. OR_Mask works differently: its three rows take no ids, so 259
  // is followed by 156 leaves and the next field has 259 + 156 + 1 = 416.
  ExpectIds({{"ldidt_struct", common.ldidt_struct, 2},
             {"pwr_structIn", common.pwr_structIn, 93},
             {"ContextTbl", common.ContextTbl, 204},
             {"ContextTbl[0]", common.ContextTbl.Range()[0], 226},
             {"OR_Mask", common.OR_Mask, 259},
             {"instr_control_sel", common.instr_control_sel, 416},
             {"barrier_mask", common.barrier_mask, 465},
             {"southeast_vec_in_hopCreditLimit", common.southeast_vec_in_hopCreditLimit, 532}});
  // A container's offset is that of its first leaf in the image. For ContextTbl that leaf belongs
  // to element 3, the highest index, which is why 1324 appears again below for
  // ContextTbl[3].counter_ctxt.
  EXPECT_EQ(common.ldidt_struct.Offset(), 5);
  EXPECT_EQ(common.pwr_structIn.Offset(), 622);
  EXPECT_EQ(common.ContextTbl.Offset(), 1324);
  // Arrays are laid out from the highest index down to 0 in both dimensions. OR_Mask runs from
  // [2][51] at bit 1524 to [0][0] at 1524 + 155 = 1679, and its registers run from 239 to 394 in
  // the same way.
  ExpectFieldPlaces(common, {{"csr_error_report_disable", 0, 0},
                             {"ldidt_struct.static_ramp_down_counter_max", 5, 1},
                             {"didt_sw_mtg_enable", 558, 75},
                             {"pwr_structIn.op_pwr_fp32_lut.pwr_madd", 622, 87},
                             {"pwr_structIn.didt_ramp_down_idle_max", 1301, 186},
                             {"ContextTbl[3].counter_ctxt", 1324, 191},
                             {"ContextTbl[0].seqID_ctxt", 1354, 214},
                             {"OR_Mask[2][51]", 1524, 239},
                             {"OR_Mask[0][0]", 1679, 394},
                             {"southeast_vec_in_hopCreditLimit", 2016, 503}});
  // A dump line reads [offset in hex:register in decimal]/width value. The dump lists index 0
  // first although it lies last, so OR_Mask[0][51] shows 0x065c, which is 1628 = 1524 + 2 * 52.
  const std::vector<std::string> lines = DumpLines(common);
  ExpectInOrder(lines, {"{", "  csr_error_report_disable = [0x0000:0]/5 0x0", "  ldidt_struct = {", "  }",
                        "  didt_mtg_enable = [", "    0: [0x0232:79]/1 0x0", "  ]/4", "  OR_Mask = [", "    0: [",
                        "      51: [0x065c:343]/1 0x0", "    ]/52", "  ]/156",
                        "  southeast_vec_in_hopCreditLimit = [0x07e0:503]/7 0x0", "}"});
  // The table of registered places is static and keyed by id, so entries left behind would be
  // found by the next record that numbers itself from 0.
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, ControlBoxRecord) {
  jye::PCU_ControlBox_struct box;
  // Set before registration to show that numbering and registering leave values alone: the dump
  // below prints 0xff for this field and 0x0 for the others it names.
  box.doneLatency = 255;
  EXPECT_EQ(NumberAndRegister(box, 0, "", 0), 128u);
  ExpectIds({{"simd_fp8_inB_subformat", box.simd_fp8_inB_subformat, 1},
             {"fp8_scalar_fifo_src", box.fp8_scalar_fifo_src, 6},
             {"credRet_mask", box.credRet_mask, 128},
             {"scalar_fifo_dest", box.scalar_fifo_dest, 135}});
  // Dump this record before the next one registers. Both are numbered from 0 and share one table,
  // so afterwards these ids would lead to the places of the record registered at 1000.
  const std::vector<std::string> lines = DumpLines(box);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "  simd_fp8_inB_subformat = [0x0000:0]/1 0x0");
  EXPECT_EQ(lines[2], "  simd_fp8_inB_progExpBias = [0x0001:1]/6 0x0");
  ExpectInOrder(lines, {"  fifoIn_mask = [", "    0: [0x0020:18]/1 0x0", "    9: [0x0017:9]/1 0x0", "  ]/10",
                        "  doneLatency = [0x005a:42]/8 0xff", "  input_creditXbar_sel = [0x00ca:117]/6 0x0",
                        "  scalar_fifo_dest = [", "  ]/8", "}"});

  // A start offset of 1000 is added to the offset of each leaf, while registers still start at 0.
  // scalar_fifo_dest[0] lies 239 bits into the record and so lands on 1239 with register 127.
  jye::PCU_ControlBox_struct placed;
  EXPECT_EQ(NumberAndRegister(placed, 0, "", 1000), 128u);
  ExpectFieldPlaces(placed, {{"simd_fp8_inB_subformat", 1000, 0},
                             {"fp8_scalar_fifo_src[3]", 1019, 5},
                             {"fp8_scalar_fifo_src[0]", 1022, 8},
                             {"credRet_mask[0]", 1224, 122},
                             {"scalar_fifo_dest[0]", 1239, 127}});
  // Starts at the next free register, so an unchanged 128 shows that the second call handed out
  // none. The first offset, 1000, also stays in force over the 0 passed here.
  std::uint32_t reg = 128;
  placed.SetExternalStorage("other", nullptr, 0, reg);  // registered once
  EXPECT_EQ(reg, 128u);
  EXPECT_EQ(placed.Offset(), 1000);

  // The limit applies to where a leaf starts, not to where it ends. The last leaf starts 239 bits
  // in, so 65296 puts it exactly on 65535 although it is 2 bits wide. One position further, 65297,
  // gives 65536 and fails the check.
  jye::PCU_ControlBox_struct highest;
  EXPECT_EQ(NumberAndRegister(highest, 0, "", 65296), 128u);
  ExpectCheckFail(RunToDeath([] {
                    jye::PCU_ControlBox_struct record;
                    (void)NumberAndRegister(record, 0, "", 65297);
                  }),
                  "Offset out of bounds (65536 > 65535)");

  // The array takes id 0 and element 3 takes id 1. A box uses 140 ids, 128 for leaves and 12 for
  // itself and its arrays, so the elements follow at 141, 281 and 421. A box is 241 bits wide,
  // which puts element 0 at 3 * 241 = 723 and makes the whole array 964 bits.
  ArrayLE<4, jye::PCU_ControlBox_struct> boxes;
  EXPECT_EQ(NumberAndRegister(boxes, 0, "ControlBox_structIn", 0), 512u);
  ExpectIds({{"element 3", boxes.Range()[3], 1},
             {"element 2", boxes.Range()[2], 141},
             {"element 1", boxes.Range()[1], 281},
             {"element 0", boxes.Range()[0], 421}});
  EXPECT_EQ(boxes.Range()[0].Offset(), 723);
  EXPECT_EQ(boxes.Offset(), 0);
  EXPECT_EQ(DumpLines(boxes).back(), "]/964");
  BaseConstruct::external_storage_.clear();
}

// A record uses 14 ids, 12 registers and 65 bits. In the array of four, element 0 comes after
// three others: its id is 1 + 3 * 14 = 43, and its first field has offset 3 * 65 = 195 and
// register 3 * 12 = 36.
TEST(JyeComputeUnitRecords, SequenceIdRecord) {
  jye::PCU_SeqID_struct seq;
  EXPECT_EQ(NumberAndRegister(seq, 0, "", 0), 12u);
  ExpectIds({{"reverse_stage_en", seq.reverse_stage_en, 10}, {"reg_file_enable", seq.reg_file_enable, 11}});
  ExpectFieldPlaces(seq, {{"num_stages", 57, 8}, {"reg_file_enable[0]", 64, 11}});

  ArrayLE<4, jye::PCU_SeqID_struct> seqs;
  EXPECT_EQ(NumberAndRegister(seqs, 0, "SeqID_structIn", 0), 48u);
  EXPECT_EQ(seqs.Range()[0].GetUniqueId(), 43);
  ExpectFieldPlaces(seqs, {{"SeqID_structIn[0].vec_counter_max", 195, 36}});
  BaseConstruct::external_storage_.clear();
}

// Covers the three kinds of SIMD stage one record at a time. Their sizes of 82, 9 and 66 bits are
// the units from which the row totals in the next test are built.
TEST(JyeComputeUnitRecords, SimdStageRecords) {
  jye::PCU_SIMD_struct simd;
  EXPECT_EQ(NumberAndRegister(simd, 0, "", 0), 33u);
  ExpectIds({{"stage_result", simd.stage_result, 9},
             {"data_format", simd.data_format, 27},
             {"rounding_enable", simd.rounding_enable, 40}});
  const std::vector<std::string> lines = DumpLines(simd);
  // The count is 33 leaves, an opening and a closing line for each of 7 arrays, and the 2 braces:
  // 33 + 14 + 2 = 49. It also guards the slice of 16 lines taken next.
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 16),
            (std::vector<std::string>{"{",
                                      "  stage_immediate = [0x0000:0]/32 0x0",
                                      "  stage_opA_src = [0x0020:1]/2 0x0",
                                      "  stage_opB_src = [0x0022:2]/2 0x0",
                                      "  stage_opC_src = [0x0024:3]/3 0x0",
                                      "  stage_opcode = [0x0027:4]/5 0x0",
                                      "  stage_opA_sel = [0x002c:5]/3 0x0",
                                      "  stage_opB_sel = [0x002f:6]/3 0x0",
                                      "  stage_opC_sel = [0x0032:7]/3 0x0",
                                      "  stage_result = [",
                                      "    0: [0x0039:12]/1 0x0",
                                      "    1: [0x0038:11]/1 0x0",
                                      "    2: [0x0037:10]/1 0x0",
                                      "    3: [0x0036:9]/1 0x0",
                                      "    4: [0x0035:8]/1 0x0",
                                      "  ]/5"}));
  ExpectInOrder(lines, {"    0: [0x003e:17]/1 0x0", "    4: [0x003a:13]/1 0x0", "    0: [0x0043:22]/1 0x0",
                        "    4: [0x003f:18]/1 0x0", "  data_format = [0x0044:23]/5 0x0", "  odelay1 = [",
                        "    0: [0x004a:25]/1 0x0", "    1: [0x0049:24]/1 0x0", "  ]/2",
                        "  rounding_enable = [0x0051:32]/1 0x0", "}"});

  // Small enough to compare the complete dump. The last field starts at bit 5 and is 4 bits wide,
  // so the record ends at bit 9.
  jye::PCU_SIMD_gemm_stage_struct gemm;
  EXPECT_EQ(NumberAndRegister(gemm, 0, "", 0), 5u);
  EXPECT_EQ(DumpLines(gemm),
            (std::vector<std::string>{"{", "  stage_opA_sel = [0x0000:0]/2 0x0", "  stage_regEnables = [",
                                      "    0: [0x0004:3]/1 0x0", "    1: [0x0003:2]/1 0x0", "    2: [0x0002:1]/1 0x0",
                                      "  ]/3", "  data_format = [0x0005:4]/4 0x0", "}"}));

  // Has the same first eight fields as the full stage, but its arrays are shorter: stage_result
  // holds 2 elements instead of 5. From there on offsets, ids and registers differ from those of
  // the full stage.
  jye::PCU_SIMD_last_stage_struct last;
  EXPECT_EQ(NumberAndRegister(last, 0, "", 0), 17u);
  EXPECT_EQ(last.stage_regEnables.GetUniqueId(), 15);
  EXPECT_EQ(last.rounding_enable.GetUniqueId(), 20);
  const std::vector<std::string> last_lines = DumpLines(last);
  EXPECT_EQ(last_lines.size(), 25u);
  ExpectInOrder(last_lines, {"  stage_opC_sel = [0x0032:7]/3 0x0", "  stage_result = [", "    0: [0x0036:9]/1 0x0",
                             "    1: [0x0035:8]/1 0x0", "  ]/2", "    0: [0x0038:11]/1 0x0",
                             "    1: [0x0037:10]/1 0x0", "    0: [0x003b:14]/1 0x0", "    1: [0x003a:13]/1 0x0",
                             "    2: [0x0039:12]/1 0x0", "  ]/3", "  data_format = [0x003c:15]/5 0x0",
                             "  rounding_enable = [0x0041:16]/1 0x0", "}"});
  BaseConstruct::external_storage_.clear();
}

// Here the rows are containers with ids of their own. A full stage uses 41 ids, so a row uses 1 +
// 5 * 41 = 206, and row 0 has id 1 + 3 * 206 = 619. Its element [0][0] comes after the row's own
// id and four stages: 619 + 1 + 4 * 41 = 784.
TEST(JyeComputeUnitRecords, RowsOfStages) {
  ArrayLE<4, ArrayLE<5, jye::PCU_SIMD_struct>> simd;
  EXPECT_EQ(NumberAndRegister(simd, 0, "simd_structIn", 0), 660u);
  ExpectIds({{"outer", simd, 0},
             {"row 3", simd.Range()[3], 1},
             {"[3][4]", simd.Range()[3].Range()[4], 2},
             {"[3][0]", simd.Range()[3].Range()[0], 166},
             {"row 2", simd.Range()[2], 207},
             {"row 0", simd.Range()[0], 619},
             {"[0][0]", simd.Range()[0].Range()[0], 784}});
  EXPECT_EQ(simd.Range()[2].Range()[3].stage_opcode.Name(), "simd_structIn[2][3].stage_opcode");
  std::vector<PatchMetadata> patches;
  // There is one patch for each register, zero values included: 4 rows of 5 stages with 33 leaves
  // make 660.
  simd.CollectPatches(patches, 0, {}, {});
  EXPECT_EQ(patches.size(), 660u);
  // The second argument is the starting indent. It moves the inner and closing lines right by two
  // spaces but not the first bracket. Stage [0][0] is printed first though it lies last: offset
  // 1640 - 82 = 1558, or 0x0616, and register 660 - 33 = 627.
  const std::vector<std::string> lines = DumpLines(simd, 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"[", "    0: [", "      0: {", "        stage_immediate = [0x0616:627]/32 0x0"}));
  ExpectInOrder(lines, {"    ]/410", "  ]/1640"});

  // A stage of this kind uses 7 ids, 5 registers and 9 bits. Ten of them make a row of 71 ids and
  // 90 bits, so row 0 has id 1 + 3 * 71 = 214.
  ArrayLE<4, ArrayLE<10, jye::PCU_SIMD_gemm_stage_struct>> gemm;
  EXPECT_EQ(NumberAndRegister(gemm, 0, "simd_gemm_stage_structIn", 0), 200u);
  ExpectIds({{"row 3", gemm.Range()[3], 1},
             {"[3][9]", gemm.Range()[3].Range()[9], 2},
             {"[3][0]", gemm.Range()[3].Range()[0], 65},
             {"row 2", gemm.Range()[2], 72},
             {"row 0", gemm.Range()[0], 214},
             {"[0][0]", gemm.Range()[0].Range()[0], 278}});
  ExpectInOrder(DumpLines(gemm, 1), {"    ]/90", "  ]/360"});

  // A row is still a container with its own id when it holds a single stage, so a row uses 1 + 21
  // = 22 ids and row 0 has 1 + 3 * 22 = 67.
  ArrayLE<4, ArrayLE<1, jye::PCU_SIMD_last_stage_struct>> last;
  EXPECT_EQ(NumberAndRegister(last, 0, "simd_last_stage_structIn", 0), 68u);
  ExpectIds({{"row 3", last.Range()[3], 1},
             {"[3][0]", last.Range()[3].Range()[0], 2},
             {"row 0", last.Range()[0], 67},
             {"[0][0]", last.Range()[0].Range()[0], 68}});
  EXPECT_EQ(last.Range()[1].Range()[0].Name(), "simd_last_stage_structIn[1][0]");
  ExpectInOrder(DumpLines(last, 1), {"    ]/66", "  ]/264"});
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, CounterChainOutputAndInterface) {
  jye::PCU_CounterChain_struct chain;
  // Taken before the record has ids or places, which a dump does not need. The number of lines
  // follows from the structure alone. Rows of subcontext_counter_chain have lines here although
  // they take no ids.
  EXPECT_EQ(DumpLines(chain).size(), 108u);
  EXPECT_EQ(NumberAndRegister(chain, 0, "", 0), 78u);
  ExpectIds({{"subcontext_counter_enable", chain.subcontext_counter_enable, 36},
             {"counter_init_retained_ecfs", chain.counter_init_retained_ecfs, 80}});
  std::vector<std::string> lines = DumpLines(chain);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"{", "  counter_stride_value = [", "    0: [0x00e0:7]/32 0x0"}));
  ExpectInOrder(lines, {"  subcontext_counter_chain = [", "    0: [", "      7: [0x0208:24]/1 0x0", "    ]/8",
                        "  ]/16"});
  ExpectFieldPlaces(chain, {{"subcontext_counter_chain[0][0]", 527, 31}, {"counter_init_retained_ecfs[0]", 593, 77}});
  jye::PCU_CounterChain_struct full;
  // Sets the 32-bit leaves to the largest value they can hold and leaves the narrower ones at
  // zero. The first patch then shows that all 32 bits reach a register unchanged.
  full.Walk([](BitsIntegerBase& leaf) {
    if (leaf.SizeInBits() == 32) leaf = 4294967295u;
  });
  NumberAndRegister(full, 0, "", 0);
  std::vector<PatchMetadata> patches;
  full.CollectPatches(patches, 0, {}, {});
  ASSERT_EQ(patches.size(), 78u);
  EXPECT_EQ(patches[0].value, 4294967295u);

  // The record has 36 leaves and 4 arrays, hence 36 + 8 + 2 = 46 lines. With its own id it uses
  // 41, which is why element 0 of the pair further down has id 1 + 41 = 42.
  jye::PCU_output_struct output;
  EXPECT_EQ(DumpLines(output).size(), 46u);
  EXPECT_EQ(NumberAndRegister(output, 0, "", 0), 36u);
  ExpectIds({{"creditLimit", output.creditLimit, 20}, {"vecFlow", output.vecFlow, 23}});
  lines = DumpLines(output);
  EXPECT_EQ(lines[2], "    0: [0x0003:3]/1 0x0");
  ExpectInOrder(lines, {"  Scalar0OutXbar_sel = [0x000e:6]/2 0x0", "  scalar0_VIF = [0x00ae:35]/3 0x0", "}"});
  ExpectFieldPlaces(output, {{"creditLimit[0]", 88, 17}});

  jye::PCU_interface_struct interface;
  EXPECT_EQ(DumpLines(interface).size(), 58u);
  EXPECT_EQ(NumberAndRegister(interface, 0, "", 0), 42u);
  EXPECT_EQ(interface.hopCreditLimit.GetUniqueId(), 45);
  // The first array has 18 elements of 7 bits, so its element 0 starts at 17 * 7 = 119, or 0x0077.
  // The last has 4 elements of 6 bits from 0x00a6 = 166, which ends the record at bit 190.
  ExpectInOrder(DumpLines(interface), {"    0: [0x0077:17]/7 0x0", "  ]/126", "    3: [0x00a6:38]/6 0x0", "  ]/24"});

  ArrayLE<2, jye::PCU_CounterChain_struct> chains;
  EXPECT_EQ(NumberAndRegister(chains, 0, "CounterChain_structIn", 0), 156u);
  EXPECT_EQ(chains.Range()[1].GetUniqueId(), 1);
  EXPECT_EQ(chains.Range()[0].GetUniqueId(), 90);
  EXPECT_EQ(chains.Range()[0].Offset(), 594);
  ArrayLE<2, jye::PCU_output_struct> outputs;
  EXPECT_EQ(NumberAndRegister(outputs, 0, "output_structIn", 0), 72u);
  EXPECT_EQ(outputs.Range()[0].GetUniqueId(), 42);
  EXPECT_EQ(outputs.Range()[0].Offset(), 177);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, WholeUnit) {
  jye::pcu_config_struct unit;
  UniqueId counter = 0;
  unit.SetUniqueId(counter);
  // Numbering leaves the counter at the last id taken, not one past it. With id 0 for the unit
  // this makes 2958 ids, of which 2523 belong to leaves and the rest to containers.
  EXPECT_EQ(counter, 2957);
  // The gaps between neighbours are the sizes of whole subtrees. interface_struct uses 50 ids, so
  // output_structIn follows at 60. That array takes 1 + 2 * 41 = 83, which leads to 143. A changed
  // record moves the ids of the fields behind it.
  ExpectIds({{"interface_struct", unit.interface_struct, 10},
             {"output_structIn", unit.output_structIn, 60},
             {"CounterChain_structIn", unit.CounterChain_structIn, 143},
             {"simd_gemm_stage_structIn", unit.simd_gemm_stage_structIn, 328},
             {"simd_structIn", unit.simd_structIn, 702},
             {"ControlBox_structIn", unit.ControlBox_structIn, 1584},
             {"common_structIn", unit.common_structIn, 2145},
             {"header_structIn", unit.header_structIn, 2759},
             {"ecf_counterchainIn", unit.ecf_counterchainIn, 2941}});

  // Needed because this test numbers and registers by hand. Any entry left under an id from 0 to
  // 2957 would count as registered already and make the register total come out below 2523.
  BaseConstruct::external_storage_.clear();
  std::uint32_t reg = 0;
  unit.SetExternalStorage("unit", nullptr, 0, reg);
  EXPECT_EQ(reg, 2523u);
  const std::vector<std::string> lines = DumpLines(unit);
  // The first four fields fill 14 + 3 + 13 + 6 = 36 bits, so ecf_etoe_creditIn starts at 0x0024
  // with element [1][1]. Its 56 bits end at 92, or 0x005c, where interface_struct begins with
  // register 8.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 18),
            (std::vector<std::string>{"{",
                                      "  ecf_seq_counter_in = [0x0000:0]/14 0x0",
                                      "  ecf_start_counter_in = [0x000e:1]/3 0x0",
                                      "  ecf_size_counter_in = [0x0011:2]/13 0x0",
                                      "  ecf_vec_counter_in = [0x001e:3]/6 0x0",
                                      "  ecf_etoe_creditIn = [",
                                      "    0: [",
                                      "      0: [0x004e:7]/14 0x0",
                                      "      1: [0x0040:6]/14 0x0",
                                      "    ]/28",
                                      "    1: [",
                                      "      0: [0x0032:5]/14 0x0",
                                      "      1: [0x0024:4]/14 0x0",
                                      "    ]/28",
                                      "  ]/56",
                                      "  interface_struct = {",
                                      "    CtlOutXbar_sel = [",
                                      "      0: [0x00d3:25]/7 0x0"}));
  ExpectInOrder(lines, {"      17: [0x005c:8]/7 0x0"});
  // Guards the unsigned subtraction below, which would wrap around on a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "  ]/512");
  EXPECT_EQ(lines.back(), "}");

  std::vector<PatchMetadata> patches;
  unit.CollectPatches(patches, 7, {}, {});
  ASSERT_EQ(patches.size(), 2523u);
  // Patches come out in register order with no gaps or repeats, so the index doubles as the
  // register. ASSERT stops at the first mismatch instead of reporting up to 2523 of them.
  for (std::uint32_t i = 0; i < patches.size(); ++i) {
    ASSERT_EQ(patches[i].id, 7u);
    ASSERT_EQ(patches[i].reg, i);
    ASSERT_EQ(patches[i].value, 0u);
  }
  std::vector<FieldMetadata> fields;
  unit.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 2523u);
  EXPECT_EQ(fields.front().name, "unit.ecf_seq_counter_in");
  EXPECT_EQ(fields.back().name, "unit.ecf_counterchainIn[0][0]");
  EXPECT_EQ(fields[8].name, "unit.interface_struct.CtlOutXbar_sel[17]");
  // Both places can be added up by hand. The two outputs start at 92 + 190 = 282, and output 0
  // follows output 1 after 177 bits, at 459. Its first register is 8 + 42 + 36 = 86.
  ExpectFieldPlaces(unit, {{"unit.SeqID_structIn[3].vec_counter_max", 4122, 1211},
                           {"unit.output_structIn[0].creditDisable[3]", 459, 86}});

  // Values at both ends of the image survive bytes and parsing.
  unit.ecf_seq_counter_in = 8192;
  unit.ecf_quiesce_checkpoint = 1;
  ConfigBuilder builder;
  unit.Build(builder);
  EXPECT_EQ(builder.offset(), 8866);
  // to_bytes accepts whole bytes only. The unit has 8866 bits, so 6 more round it up to 8872,
  // which is 1109 bytes.
  builder.advance(6);
  std::string text;
  bytes2bits(builder.to_bytes(), &text);
  ASSERT_EQ(text.size(), 1109u * 8);
  EXPECT_EQ(text[0], '1');
  EXPECT_EQ(text[7627], '1');
  jye::pcu_config_struct parsed;
  std::size_t pos = 0;
  parsed.Parse(text, &pos);
  // Parsing stops after the unit's own 8866 bits and leaves the 6 padding bits unread. It works on
  // a record with no ids and no registered places.
  EXPECT_EQ(pos, 8866u);
  EXPECT_EQ(parsed.ecf_seq_counter_in.ToNumber(), 8192u);
  EXPECT_EQ(parsed.ecf_quiesce_checkpoint.ToNumber(), 1u);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, WholeUnitChecksEndTheProcess) {
  jye::pcu_config_struct unit;
  // The highest start offset at which the unit registers completely. Its last leaf begins 8834
  // bits in, and 56701 + 8834 = 65535. That leaf is 32 bits wide, so again it is the start that
  // counts and not the end.
  EXPECT_EQ(NumberAndRegister(unit, 0, "unit", 56701), 2523u);
  std::vector<FieldMetadata> fields;
  unit.CollectFields(fields, false, 0);
  EXPECT_EQ(fields.back().line * 512 + fields.back().bit, 65535u);
  BaseConstruct::external_storage_.clear();

  ExpectCheckFail(RunToDeath([] {
                    jye::pcu_config_struct record;
                    (void)NumberAndRegister(record, 0, "unit", 56702);
                  }),
                  "Offset out of bounds (65536 > 65535)");
  // Registering looks for the record's id first, and this record was never given one. SetUniqueId
  // has to come before SetExternalStorage.
  ExpectCheckFail(RunToDeath([] {
                    jye::pcu_config_struct record;
                    std::uint32_t reg = 0;
                    record.SetExternalStorage("unit", nullptr, 0, reg);
                  }),
                  "Unique ID not initialized");
  // Building itself needs neither ids nor places. The process ends in to_bytes because 8866 leaves
  // a remainder of 2 when divided by 8, which is why the round trip above pads by 6.
  ExpectCheckFail(RunToDeath([] {
                    jye::pcu_config_struct record;
                    ConfigBuilder builder;
                    record.Build(builder);
                    (void)builder.to_bytes();
                  }),
                  "Size must be a multiple of 8, got 8866");
}

}  // namespace
}  // namespace jye_compute_unit_top_examples
}  // namespace qv::spec::testing
