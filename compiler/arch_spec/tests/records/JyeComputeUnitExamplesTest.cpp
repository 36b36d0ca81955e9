// Worked examples of the jye compute-unit records, first half: the input
// record with its array, the header, tail and context records, the power
// look-up tables, the power record and the di/dt record. Ids, registered
// places, dumps, patches, field records and the offset checks.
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
namespace jye_compute_unit_examples {
namespace {

// Runs jye compute-unit records through numbering, registration, building, parsing and dumping,
// and compares the results with literal values. The input record is worked through in full, alone
// and then in an array of two; the later tests pick out the ids, offsets and registers at which a
// nested record, table or array begins or ends. An offset is the sum of the widths before it, so a
// change to one field's width shifts the expected offsets of the fields after it. Registration
// uses the static external_storage_, and each test clears it as its last step.
TEST(JyeComputeUnitRecords, InputRecordExample) {
  // A test that a failed ASSERT leaves early skips its own final clear, so entries may still be
  // present at this point.
  BaseConstruct::external_storage_.clear();
  jye::PCU_input_struct input;
  UniqueId counter = 0;
  input.SetUniqueId(counter);
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(input.GetUniqueId(), 0);
  EXPECT_EQ(input.bcast_filter_enable.GetUniqueId(), 1);
  EXPECT_EQ(input.bcast_filter_count_hi.GetUniqueId(), 4);
  std::uint32_t reg = 0;
  input.SetExternalStorage("input", nullptr, 0, reg);
  EXPECT_EQ(reg, 4u);
  // The widths are 1, 16, 16 and 16 bits, which gives offsets 0, 1, 17 and 33 and a length of 49.
  EXPECT_EQ(input.bcast_filter_count_lo.Offset(), 17);
  // A registered field prints its offset in hex, its register, its width and its value: 0x0011:2
  // is offset 17, register 2.
  EXPECT_EQ(Dump(input),
            "{\n"
            "  bcast_filter_enable = [0x0000:0]/1 0x0\n"
            "  bcast_filter_count_max = [0x0001:1]/16 0x0\n"
            "  bcast_filter_count_lo = [0x0011:2]/16 0x0\n"
            "  bcast_filter_count_hi = [0x0021:3]/16 0x0\n"
            "}\n");

  input.bcast_filter_enable = 1;
  input.bcast_filter_count_max = 0x00ff;
  ConfigBuilder builder;
  input.Build(builder);
  EXPECT_EQ(builder.offset(), 49);
  // 49 bits are not a whole number of bytes, so the image is taken at 56, the next multiple of 8,
  // and just the first 49 characters are compared.
  const std::string text = Image(builder, 56);
  // Fields are written highest bit first: 0x00ff in 16 bits becomes eight zeros and then eight
  // ones.
  EXPECT_EQ(text.substr(0, 49), "1" + std::string(8, '0') + std::string(8, '1') + std::string(32, '0'));
  jye::PCU_input_struct parsed;
  std::size_t pos = 0;
  parsed.Parse(text, &pos);
  // Parse advances pos by the record's own 49 bits and leaves the rest of the text unread.
  EXPECT_EQ(pos, 49u);
  EXPECT_EQ(parsed.bcast_filter_enable.ToNumber(), 1u);
  EXPECT_EQ(parsed.bcast_filter_count_max.ToNumber(), 0xffu);

  std::vector<PatchMetadata> patches;
  input.CollectPatches(patches, 7, {}, {});
  ASSERT_EQ(patches.size(), 4u);
  // A patch carries the id passed in, 7, then the field's register and current value. The two
  // fields that were not set still give a patch, with value 0.
  const std::uint32_t expected[4][3] = {{7, 0, 1}, {7, 1, 255}, {7, 2, 0}, {7, 3, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(patches[i].id, expected[i][0]);
    EXPECT_EQ(patches[i].reg, expected[i][1]);
    EXPECT_EQ(patches[i].value, expected[i][2]);
  }

  std::vector<FieldMetadata> fields;
  input.CollectFields(fields, false, 1000);
  ASSERT_EQ(fields.size(), 4u);
  const char* const names[] = {"input.bcast_filter_enable", "input.bcast_filter_count_max",
                               "input.bcast_filter_count_lo", "input.bcast_filter_count_hi"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(fields[i].name, names[i]);
  // The bit base of 1000 is added to the offset but not to the register: 1000 + 33 = 1033 = 2 *
  // 512 + 9.
  EXPECT_EQ(fields[3].line, 2u);
  EXPECT_EQ(fields[3].bit, 9u);
  EXPECT_EQ(fields[3].width, 16u);
  EXPECT_EQ(fields[3].reg, 3u);

  // A field too wide for its width is refused.
  ExpectCheckFail(RunToDeath([] {
                    jye::PCU_input_struct record;
                    // 0xffff is the largest value that 16 bits hold; 0x10000 needs a 17th.
                    record.bcast_filter_count_lo = 0xffff;
                    record.bcast_filter_count_lo = 0x10000;
                  }),
                  "value will not fit in bit field");
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, ArrayOfInputRecords) {
  ArrayLE<2, jye::PCU_input_struct> inputs;
  EXPECT_EQ(NumberAndRegister(inputs, 0, "input_structIn", 0), 8u);
  // The array takes id 0, element 1 with its four fields 1 to 5, and element 0 with its fields 6
  // to 10.
  EXPECT_EQ(inputs.GetUniqueId(), 0);
  EXPECT_EQ(inputs.Range()[1].GetUniqueId(), 1);
  EXPECT_EQ(inputs.Range()[1].bcast_filter_count_hi.GetUniqueId(), 5);
  EXPECT_EQ(inputs.Range()[0].GetUniqueId(), 6);
  EXPECT_EQ(inputs.Range()[0].bcast_filter_count_hi.GetUniqueId(), 10);
  // Element 1 is placed first and fills bits 0 to 48, so element 0 starts at 49.
  EXPECT_EQ(inputs.Range()[1].Offset(), 0);
  EXPECT_EQ(inputs.Range()[0].Offset(), 49);
  EXPECT_EQ(inputs.Range()[0].bcast_filter_enable.Name(), "input_structIn[0].bcast_filter_enable");
  // The dump goes by index, so the higher offsets and registers come first. In element 0,
  // bcast_filter_count_hi is at 49 + 33 = 82, which is 0x0052, with register 4 + 3 = 7.
  EXPECT_EQ(Dump(inputs),
            "[\n"
            "  0: {\n"
            "    bcast_filter_enable = [0x0031:4]/1 0x0\n"
            "    bcast_filter_count_max = [0x0032:5]/16 0x0\n"
            "    bcast_filter_count_lo = [0x0042:6]/16 0x0\n"
            "    bcast_filter_count_hi = [0x0052:7]/16 0x0\n"
            "  }\n"
            "  1: {\n"
            "    bcast_filter_enable = [0x0000:0]/1 0x0\n"
            "    bcast_filter_count_max = [0x0001:1]/16 0x0\n"
            "    bcast_filter_count_lo = [0x0011:2]/16 0x0\n"
            "    bcast_filter_count_hi = [0x0021:3]/16 0x0\n"
            "  }\n"
            "]/98\n");
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, HeaderNumberingAndDump) {
  jye::PCU_header_struct header;
  EXPECT_EQ(NumberAndRegister(header, 0, "", 0), 35u);
  EXPECT_EQ(header.header_lane_structIn.GetUniqueId(), 1);
  EXPECT_EQ(header.header_lane_structIn.headerSrc.GetUniqueId(), 3);
  // headerSrc has id 3 and its eight elements 4 to 11, so headerValue follows with 12. Numbering
  // runs straight on from the nested record, which ends at 35, to the next field of the outer one
  // at 36.
  EXPECT_EQ(header.header_lane_structIn.headerValue.GetUniqueId(), 12);
  EXPECT_EQ(header.header_lane_structIn.lane_mask_force_pr0_inverted_immediate.GetUniqueId(), 35);
  EXPECT_EQ(header.data_format_sel.GetUniqueId(), 36);
  EXPECT_EQ(header.lane_mask_en_on_par_ctr_max.GetUniqueId(), 39);
  const std::vector<std::string> lines = Lines(Dump(header));
  // Ends the test on a short dump, because begin() + 5 below would otherwise run past the end.
  ASSERT_GE(lines.size(), 6u);
  // header_immediate fills the first 32 bits. Element 0 is the last of eight 3-bit elements of
  // headerSrc, so it lies at 32 + 7 * 3 = 53, or 0x0035, and its register 8 comes after
  // header_immediate and seven other elements.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"{", "  header_lane_structIn = {", "    header_immediate = [0x0000:0]/32 0x0",
                                      "    headerSrc = [", "      0: [0x0035:8]/3 0x0"}));
  // Element 7 opens headerValue at 56 (0x0038), and element 0 lies 7 * 4 bits later at 84
  // (0x0054), though it is printed first.
  ExpectInOrder(lines, {"    headerValue = [", "      0: [0x0054:16]/4 0x0", "      7: [0x0038:9]/4 0x0", "    ]/32",
                        "  }", "  data_format_sel = [0x0067:31]/8 0x0", "}"});
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, TailAndContextRecords) {
  jye::PCU_tail_struct tail;
  EXPECT_EQ(NumberAndRegister(tail, 0, "", 0), 16u);
  // With 16 registers counted from 0, register 15 shows that disable_tail_exceptions is the last
  // field.
  ExpectInOrder(Lines(Dump(tail)), {"  output_data_format = [0x0020:11]/4 0x0",
                                    "  disable_tail_exceptions = [0x0027:15]/1 0x0"});

  jye::ContextConfiguration context;
  context.counter_ctxt = 1;
  context.instr_ctxt = 2;
  context.input_network_ctxt = 1;
  context.seqID_ctxt = 3;
  ConfigBuilder builder;
  context.Build(builder);
  // In the order of the values checked below, the fields give 1, 10, 0, 1, 0 and 11, which join to
  // 11001011, or 0xcb. The two fields not set above contribute the zeros between the others.
  EXPECT_EQ(builder.to_bytes(), std::vector<std::uint8_t>{0xcb});
  jye::ContextConfiguration parsed;
  std::size_t pos = 0;
  parsed.Parse("11001011", &pos);
  EXPECT_EQ(pos, 8u);
  const std::uint64_t values[] = {parsed.counter_ctxt.ToNumber(), parsed.instr_ctxt.ToNumber(),
                                  parsed.network_ctxt.ToNumber(), parsed.input_network_ctxt.ToNumber(),
                                  parsed.subcontext.ToNumber(),   parsed.seqID_ctxt.ToNumber()};
  EXPECT_EQ(std::vector<std::uint64_t>(values, values + 6), (std::vector<std::uint64_t>{1, 2, 0, 1, 0, 3}));
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, PowerLookUpTables) {
  jye::pcu_gemm_only_pwr_lkup_table gemm;
  EXPECT_EQ(Dump(gemm), "{\n  pwr_fp16 = [0x0000]/0 0x0\n  pwr_fp8 = [0x0000]/0 0x0\n  pwr_int8 = [0x0000]/0 0x0\n}\n");
  // The indent shifts the fields and the closing brace, while the opening brace stays where the
  // caller's text leaves it.
  EXPECT_EQ(Dump(gemm, 1),
            "{\n    pwr_fp16 = [0x0000]/0 0x0\n    pwr_fp8 = [0x0000]/0 0x0\n    pwr_int8 = [0x0000]/0 0x0\n  }\n");
  std::size_t pos = 0;
  // The three adjacent literals join into one string of 24 characters, eight for each field in
  // turn.
  gemm.Parse("00000001" "00000010" "11111111", &pos);
  EXPECT_EQ(pos, 24u);
  EXPECT_EQ(gemm.pwr_fp16.ToNumber(), 1u);
  EXPECT_EQ(gemm.pwr_fp8.ToNumber(), 2u);
  EXPECT_EQ(gemm.pwr_int8.ToNumber(), 255u);
  UniqueId counter = 10;
  gemm.SetUniqueId(counter);
  // The record keeps 10 and its three fields take 11 to 13, so the counter stops on the last id
  // used.
  EXPECT_EQ(counter, 13);
  EXPECT_EQ(gemm.GetUniqueId(), 10);
  EXPECT_EQ(gemm.pwr_fp16.GetUniqueId(), 11);
  EXPECT_EQ(gemm.pwr_int8.GetUniqueId(), 13);

  jye::pcu_tail_pwr_lkup_table tail;
  EXPECT_EQ(NumberAndRegister(tail, 0, "", 100), 12u);
  EXPECT_EQ(tail.pwr_tanh.Offset(), 100);
  // pwr_randnum is the last of twelve 8-bit entries: 100 + 11 * 8 = 188.
  EXPECT_EQ(tail.pwr_randnum.Offset(), 188);
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, PowerRecord) {
  jye::PCU_pwr_struct power;
  UniqueId counter = 5;
  power.SetUniqueId(counter);
  // The 106 ids after the record's own 5 are its 100 fields and the six look-up tables that group
  // some of them.
  EXPECT_EQ(counter, 111);
  EXPECT_EQ(power.GetUniqueId(), 5);
  EXPECT_EQ(power.op_pwr_fp32_lut.GetUniqueId(), 6);
  EXPECT_EQ(power.tail_pwr_lut.GetUniqueId(), 59);
  EXPECT_EQ(power.stage0_pwr_scaling.GetUniqueId(), 72);
  EXPECT_EQ(power.didt_ramp_down_idle_max.GetUniqueId(), 111);

  EXPECT_EQ(NumberAndRegister(power, 0, "power", 100), 100u);
  // 48 table entries of 8 bits come first, so tail_pwr_lut starts 384 bits after the base of 100.
  // Registers ignore the base and count from 0.
  EXPECT_EQ(power.tail_pwr_lut.Offset(), 484);
  EXPECT_EQ(power.pcu_enabled.Offset(), 651);
  EXPECT_EQ(power.didt_ramp_down_idle_max.Offset(), 779);
  std::vector<PatchMetadata> patches;
  power.CollectPatches(patches, 0, {}, {});
  ASSERT_EQ(patches.size(), 100u);
  EXPECT_EQ(patches[70].reg, 70u);  // pcu_enabled
  EXPECT_EQ(patches[99].reg, 99u);  // didt_ramp_down_idle_max

  jye::PCU_pwr_struct zero;
  // Registered at 0, the record dumps offsets relative to itself: the last field shows 0x02a7, or
  // 679, which is the 779 above less 100.
  NumberAndRegister(zero, 0, "power", 0);
  const std::vector<std::string> lines = Lines(Dump(zero));
  // 100 field lines, two lines for each of the six tables and the two outer braces make 114.
  ASSERT_EQ(lines.size(), 114u);
  EXPECT_EQ(lines[1], "  op_pwr_fp32_lut = {");
  EXPECT_EQ(lines[2], "    pwr_madd = [0x0000:0]/8 0x0");
  ExpectInOrder(lines, {"  timer_cycle_num = [0x024e:81]/32 0x0"});
  EXPECT_EQ(lines[112], "  didt_ramp_down_idle_max = [0x02a7:99]/16 0x0");
  EXPECT_EQ(lines[113], "}");

  // The last field reaches the highest offset first.
  jye::PCU_pwr_struct highest;
  // The last field starts 679 bits in, and 64856 + 679 = 65535. The limit concerns where a field
  // starts: this one is 16 bits wide and is still accepted.
  EXPECT_EQ(NumberAndRegister(highest, 0, "", 64856), 100u);
  EXPECT_EQ(highest.didt_ramp_down_idle_max.Offset(), 65535);
  ExpectCheckFail(RunToDeath([] {
                    jye::PCU_pwr_struct record;
                    (void)NumberAndRegister(record, 0, "", 64857);
                  }),
                  "Offset out of bounds (65536 > 65535)");
  BaseConstruct::external_storage_.clear();
}

TEST(JyeComputeUnitRecords, DidtRecord) {
  jye::PCU_ldidt_struct didt;
  EXPECT_EQ(Lines(Dump(didt)).at(2), "  ramp_pattern = [");
  EXPECT_EQ(Lines(Dump(didt)).at(4), "      0: [0x0000]/0 0x0");

  EXPECT_EQ(NumberAndRegister(didt, 0, "", 0), 74u);
  EXPECT_EQ(didt.GetUniqueId(), 0);
  EXPECT_EQ(didt.ramp_pattern.GetUniqueId(), 2);
  // ramp_pattern has id 2 and its 48 entries 3 to 50. The six rows get no id of their own, or this
  // number would be higher.
  EXPECT_EQ(didt.ramp_interval_count.GetUniqueId(), 51);
  EXPECT_EQ(didt.ramp_state_disable.GetUniqueId(), 58);
  EXPECT_EQ(didt.static_ramp_enable.GetUniqueId(), 65);
  EXPECT_EQ(didt.global_ramp_warmup_counter_max.GetUniqueId(), 77);
  EXPECT_EQ(didt.global_ramp_warmup_counter_max.Offset(), 538);

  // Entry [5][7] of the ramp pattern comes first, with the first element id.
  std::vector<FieldMetadata> fields;
  didt.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 74u);
  // Index 0 is a 32-bit field, so [5][7] lies at 32. The other 47 entries, 8 bits each, lead to
  // [0][0] at 32 + 47 * 8 = 408. The six interval counts fill 416 to 463, and the one-bit
  // ramp_state_disable elements run from 5 at 464 to 0 at 469.
  const struct {
    std::size_t index;
    const char* name;
    std::uint32_t position;
  } places[] = {{1, "ramp_pattern[5][7]", 32},
                {48, "ramp_pattern[0][0]", 408},
                {49, "ramp_interval_count[5]", 416},
                {60, "ramp_state_disable[0]", 469}};
  for (const auto& place : places) {
    EXPECT_EQ(fields[place.index].name, place.name);
    EXPECT_EQ(fields[place.index].line * 512 + fields[place.index].bit, place.position) << place.name;
  }
  std::vector<UniqueId> ids;
  // The cast selects the const form of Walk, whose visitor gets const leaves. Arrays are not
  // visited, so id 2 is skipped and the second id seen is 3.
  static_cast<const BaseConstruct&>(didt).Walk([&](const BitsIntegerBase& leaf) { ids.push_back(leaf.GetUniqueId()); });
  EXPECT_EQ(ids.at(1), 3);
  BaseConstruct::external_storage_.clear();
}

}  // namespace
}  // namespace jye_compute_unit_examples
}  // namespace qv::spec::testing
