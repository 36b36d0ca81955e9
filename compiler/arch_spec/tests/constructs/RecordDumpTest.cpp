// Array dumps, and a whole record in the generated form: the datapath record
// numbered, registered, dumped, built, parsed, walked and collected.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/tests/support/DatapathRecord.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec {
namespace {

using test_records::pmu_datapath_struct;

// A final newline adds no empty entry, so for a complete dump the size is its number of lines and
// back() is the closing bracket's line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// external_storage_ is static, so the registrations of one test would stay for the next. Clearing
// it first lets tests count its entries exactly: 303 after one record is registered, none after a
// mere dump.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override { BaseConstruct::external_storage_.clear(); }
};

// ToString appends, which keeps the "f = " prefix in front, and leaves the opening bracket
// unindented. Elements sit one level, two spaces, deeper than the closing bracket: six spaces
// against four at level 2. Unregistered elements show offset 0 and width 0 and no register, while
// the closing line still gives 3 * 4 = 12 bits.
TEST_F(DumpTest, PackedArrayFrame) {
  PackedArray<3, 4> array;
  array.Walk([](BitsIntegerBase& view) { view = 9; });
  std::string out = "f = ";
  array.ToString(0, &out);
  EXPECT_EQ(out,
            "f = [\n"
            "  0: [0x0000]/0 0x9\n"
            "  1: [0x0000]/0 0x9\n"
            "  2: [0x0000]/0 0x9\n"
            "]/12\n");
  out.clear();
  array.ToString(2, &out);
  EXPECT_EQ(Lines(out)[1], "      0: [0x0000]/0 0x9");
  EXPECT_EQ(Lines(out)[4], "    ]/12");
}

// Walking, numbering and registration run from the highest element down, while the dump prints
// indices upwards. The array itself takes id 100, then elements 3 to 0 take 101 to 104. With 6
// bits each from 0x1f0, element 2 lies at 0x1f6 and element 0 at 0x202.
TEST_F(DumpTest, PackedArrayShowsEachElementsRegistration) {
  PackedArray<4, 6> array;
  array.Walk([n = 0](BitsIntegerBase& view) mutable { view = ++n; });  // element 3 holds 1
  UniqueId counter = 100;
  array.SetUniqueId(counter);
  std::uint32_t registers = 20;
  array.SetExternalStorage("a", nullptr, 0x1f0, registers);
  std::string out;
  array.ToString(0, &out);
  EXPECT_EQ(out,
            "[\n"
            "  0: [0x0202:23]/6 0x4\n"  // element 0: id 104, placed last
            "  1: [0x01fc:22]/6 0x3\n"
            "  2: [0x01f6:21]/6 0x2\n"
            "  3: [0x01f0:20]/6 0x1\n"  // element 3: id 101, placed first
            "]/24\n");
}

TEST_F(DumpTest, IndicesGrowWithoutPadding) {
  PackedArray<12, 1> array;
  std::string out;
  array.ToString(0, &out);
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[10], "  9: [0x0000]/0 0x0");
  EXPECT_EQ(lines[11], "  10: [0x0000]/0 0x0");
  EXPECT_EQ(lines[13], "]/12");
}

// The inner arrays share one flat storage with element k of inner array i at i * 52 + k, so flat
// index 52 is element 0 of inner array 1. Each inner array prints 52 elements and two bracket
// lines, so the second one opens at lines[1 + 54].
TEST_F(DumpTest, ArrayOfPackedArraysBracketsEachInnerArray) {
  ArrayLE<3, PackedArray<52, 1>> rows;
  spec_internal::PackedLayout<1>::put(rows.GetData(), 52, 1);  // inner array 1, element 0
  std::string out;
  rows.ToString(1, &out);
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u + 3 * 54 + 1);
  EXPECT_EQ(lines[0], "[");
  EXPECT_EQ(lines[1], "    0: [");
  EXPECT_EQ(lines[2], "      0: [0x0000]/0 0x0");
  EXPECT_EQ(lines[54], "    ]/52");
  EXPECT_EQ(lines[55], "    1: [");
  EXPECT_EQ(lines[56], "      0: [0x0000]/0 0x1");
  EXPECT_EQ(lines.back(), "  ]/156");
}

// The whole dump of a registered datapath record at offset 0 with register
// counter 0, all values 0, written out from the record's member table: each
// member's name, shape, first bit and first register.
std::string ExpectedDatapathDump() {
  // One row per member, in layout order. count covers all elements and inner is the length of one
  // row, so 72 and 6 mean 12 rows. offset and first_register are running totals: alu_opA_src has
  // 12 * 3 = 36 bits and 12 registers, so alu_opA_value starts at 36 and 12.
  struct Member {
    const char* name;
    unsigned count, inner, width, offset, first_register;  // inner 0: one index
  };
  const Member members[] = {
      {"alu_opA_src", 12, 0, 3, 0, 0},          {"alu_opA_value", 12, 0, 5, 36, 12},
      {"alu_opB_src", 12, 0, 3, 96, 24},        {"alu_opB_value", 12, 0, 5, 132, 36},
      {"alu_opC_src", 12, 0, 3, 192, 48},       {"alu_opC_value", 12, 0, 5, 228, 60},
      {"alu_opcode", 12, 0, 5, 288, 72},        {"stages_result", 72, 6, 3, 348, 84},
      {"stages_pred_result", 12, 0, 3, 564, 156}, {"stages_rot_result", 12, 0, 3, 600, 168},
      {"stages_regEnables", 72, 6, 1, 636, 180},  {"stages_pred_regEnables", 12, 0, 1, 708, 252},
      {"stages_rot_regEnables", 12, 0, 1, 720, 264}, {"stages_enableSelect_src", 12, 0, 3, 732, 276},
  };
  auto element = [](const Member& m, unsigned flat) {
    // The highest flat index lies first and takes the first register.
    char line[64];
    // For alu_opA_src[0] this gives 0 + 3 * 11 = 33, printed as 0x0021, and register 11.
    std::snprintf(line, sizeof line, "[0x%04x:%u]/%u 0x0\n", m.offset + m.width * (m.count - 1 - flat),
                  m.first_register + (m.count - 1 - flat), m.width);
    return std::string(line);
  };
  std::string text = "{\n";
  for (const Member& m : members) {
    text += std::string("  ") + m.name + " = [\n";
    if (m.inner == 0) {
      for (unsigned i = 0; i < m.count; ++i) text += "    " + std::to_string(i) + ": " + element(m, i);
    } else {
      // The flat index counts across rows: row 11, k 5 of stages_result is flat 71, the highest,
      // so it gets the member's first bit 348 and first register 84.
      for (unsigned row = 0; row < m.count / m.inner; ++row) {
        text += "    " + std::to_string(row) + ": [\n";
        for (unsigned k = 0; k < m.inner; ++k) {
          text += "      " + std::to_string(k) + ": " + element(m, row * m.inner + k);
        }
        text += "    ]/" + std::to_string(m.inner * m.width) + "\n";
      }
    }
    text += "  ]/" + std::to_string(m.count * m.width) + "\n";
  }
  return text + "}\n";
}

class DatapathTest : public DumpTest {};

// Ids go depth first: the record takes the counter's start value, then each member array takes one
// id, followed by its elements. That makes 1 + 14 + 288 = 303 ids, and the counter is left on the
// last one given, 302. stages_result follows seven arrays of 13 ids each, hence 1 + 7 * 13 = 92.
TEST_F(DatapathTest, NumberingAndRegistration) {
  pmu_datapath_struct record;
  UniqueId counter = 0;
  record.SetUniqueId(counter);
  EXPECT_EQ(counter, 302);
  EXPECT_EQ(record.GetUniqueId(), 0);
  EXPECT_EQ(record.alu_opA_src.GetUniqueId(), 1);
  EXPECT_EQ(record.stages_result.GetUniqueId(), 92);
  EXPECT_EQ(record.stages_enableSelect_src.GetUniqueId(), 290);
  std::uint32_t registers = 0;
  record.SetExternalStorage("", nullptr, 0, registers);
  // Only leaves take a register, but the record and its 14 arrays get a storage entry too, hence
  // 288 against 303.
  EXPECT_EQ(registers, 288u);
  EXPECT_EQ(BaseConstruct::external_storage_.size(), 303u);
  EXPECT_EQ(record.stages_regEnables.Offset(), 636);
  EXPECT_EQ(record.Offset(), 0);
  // Registered once: a second registration changes nothing.
  record.SetExternalStorage("other", nullptr, 40, registers);
  EXPECT_EQ(registers, 288u);
  EXPECT_EQ(record.Offset(), 0);
}

// A plain member prints 12 + 2 = 14 lines and a 12 by 6 member 12 * 8 + 2 = 98, so the record has
// 2 + 12 * 14 + 2 * 98 = 366. The single lines are literals, so a mistake in the arithmetic of
// ExpectedDatapathDump would show up against them.
TEST_F(DatapathTest, DumpOfTheRegisteredRecord) {
  pmu_datapath_struct record;
  UniqueId counter = 0;
  record.SetUniqueId(counter);
  std::uint32_t registers = 0;
  record.SetExternalStorage("", nullptr, 0, registers);
  std::string out;
  record.ToString(0, &out);
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 366u);
  struct Line {
    std::size_t number;  // 1-based
    const char* text;
  };
  for (const Line& l : {Line{1, "{"},
                        Line{2, "  alu_opA_src = ["},
                        Line{3, "    0: [0x0021:11]/3 0x0"},
                        Line{4, "    1: [0x001e:10]/3 0x0"},
                        Line{14, "    11: [0x0000:0]/3 0x0"},
                        Line{15, "  ]/36"},
                        Line{16, "  alu_opA_value = ["},
                        Line{17, "    0: [0x005b:23]/5 0x0"},
                        Line{28, "    11: [0x0024:12]/5 0x0"},
                        Line{29, "  ]/60"},
                        Line{100, "  stages_result = ["},
                        Line{101, "    0: ["},
                        Line{102, "      0: [0x0231:155]/3 0x0"},
                        Line{107, "      5: [0x0222:150]/3 0x0"},
                        Line{108, "    ]/18"},
                        Line{189, "    11: ["},
                        Line{195, "      5: [0x015c:84]/3 0x0"},
                        Line{196, "    ]/18"},
                        Line{197, "  ]/216"},
                        Line{364, "    11: [0x02dc:276]/3 0x0"},
                        Line{365, "  ]/36"},
                        Line{366, "}"}}) {
    EXPECT_EQ(lines[l.number - 1], l.text) << "line " << l.number;
  }
  EXPECT_EQ(out, ExpectedDatapathDump());
}

// A dump needs neither ids nor registration, and must not add storage entries itself.
TEST_F(DatapathTest, DumpBeforeRegistration) {
  pmu_datapath_struct record;
  std::string out;
  record.ToString(0, &out);
  EXPECT_EQ(Lines(out)[2], "    0: [0x0000]/0 0x0");
  EXPECT_TRUE(BaseConstruct::external_storage_.empty());
}

// alu_opA_src[11] fills bits 0 to 2 and alu_opA_src[0] bits 33 to 35. stages_regEnables has 72
// one-bit elements from bit 636, so its flat index 0 lies at 636 + 71 = 707.
TEST_F(DatapathTest, BuildAndParse) {
  pmu_datapath_struct record;
  EXPECT_EQ(record.SizeInBits(), 768u);
  spec_internal::PackedLayout<3>::put(record.alu_opA_src.GetData(), 11, 7);
  spec_internal::PackedLayout<3>::put(record.alu_opA_src.GetData(), 0, 5);
  spec_internal::PackedLayout<1>::put(record.stages_regEnables.GetData(), 0, 1);
  ConfigBuilder image;
  record.Build(image);
  ASSERT_EQ(image.offset(), 768);
  std::string text;
  bytes2bits(image.to_bytes(), &text);
  std::string expected(768, '0');
  expected.replace(0, 3, "111");
  expected.replace(33, 3, "101");
  expected[707] = '1';
  EXPECT_EQ(text, expected);

  // Bit 767 is the lowest bit of stages_enableSelect_src[0], the last leaf walked, so a parse that
  // ends up one bit off would miss it.
  std::string last(768, '0');
  last[767] = '1';
  pmu_datapath_struct parsed;
  std::size_t pos = 0;
  parsed.Parse(last, &pos);
  EXPECT_EQ(pos, 768u);
  std::vector<std::uint64_t> ones;
  parsed.Walk([&](const BitsIntegerBase& leaf) { ones.push_back(leaf.ToNumber()); });
  ASSERT_EQ(ones.size(), 288u);
  EXPECT_EQ(ones.back(), 1u);
  EXPECT_EQ(std::count(ones.begin(), ones.end(), 0u), 287);
}

// The record has id 500 and alu_opA_src 501, so the first leaf walked, alu_opA_src[11], has 502
// and the last 500 + 302 = 802.
TEST_F(DatapathTest, WalkPatchesAndFields) {
  pmu_datapath_struct record;
  UniqueId counter = 500;
  record.SetUniqueId(counter);
  std::uint32_t registers = 0;
  record.SetExternalStorage("", nullptr, 0, registers);
  std::vector<UniqueId> ids;
  record.Walk([&](BitsIntegerBase& leaf) { ids.push_back(leaf.GetUniqueId()); });
  ASSERT_EQ(ids.size(), 288u);
  EXPECT_EQ(ids.front(), 502);
  EXPECT_EQ(ids.back(), 802);

  spec_internal::PackedLayout<3>::put(record.alu_opA_src.GetData(), 0, 6);
  std::vector<FieldMetadata> fields;
  record.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 288u);
  // Fields and patches come in walk order too, so index 11 is alu_opA_src[0], at bit 11 * 3 = 33
  // with register 11. Its patch carries the 6 put above.
  const FieldMetadata& a0 = fields[11];
  EXPECT_EQ(a0.name, "alu_opA_src[0]");
  EXPECT_EQ(std::make_tuple(a0.line, a0.bit, a0.width, a0.reg), std::make_tuple(0u, 33u, std::uint16_t{3}, 11u));
  std::vector<PatchMetadata> patches;
  record.CollectPatches(patches, 0, {}, {});
  ASSERT_EQ(patches.size(), 288u);
  EXPECT_EQ(std::make_tuple(patches[11].reg, patches[11].value), std::make_tuple(11u, 6u));
}

// Records are numbered and placed from the highest element down, as leaves are. The array takes id
// 0 and each record 303 more, so elements 2, 1 and 0 start at 1, 304 and 607, and the last id is 3
// * 303 = 909. Offsets step by 768 in the same order.
TEST_F(DatapathTest, ArrayOfRecords) {
  ArrayLE<3, pmu_datapath_struct> datapaths;
  UniqueId counter = 0;
  datapaths.SetUniqueId(counter);
  EXPECT_EQ(counter, 909);
  EXPECT_EQ(datapaths.GetUniqueId(), 0);
  EXPECT_EQ(datapaths.Range()[2].GetUniqueId(), 1);
  EXPECT_EQ(datapaths.Range()[1].GetUniqueId(), 304);
  EXPECT_EQ(datapaths.Range()[0].GetUniqueId(), 607);
  EXPECT_EQ(datapaths.Length(), 3u);
  EXPECT_EQ(datapaths.SizeInBits(), 2304u);

  std::uint32_t registers = 0;
  datapaths.SetExternalStorage("PMU_datapath", nullptr, 0, registers);
  EXPECT_EQ(registers, 864u);
  EXPECT_EQ(datapaths.Offset(), 0);
  EXPECT_EQ(datapaths.Range()[1].Offset(), 768);
  EXPECT_EQ(datapaths.Range()[0].Offset(), 1536);
  EXPECT_EQ(datapaths.Range()[1].alu_opA_src.Offset(), 768);

  std::vector<FieldMetadata> fields;
  datapaths.Range()[2].alu_opA_src.CollectFields(fields, false, 0);
  // The elements are collected from 11 down, so entry 8 is index 11 - 8 = 3. The name given when
  // the array was registered is carried down into the path.
  EXPECT_EQ(fields[8].name, "PMU_datapath[2].alu_opA_src[3]");
  std::vector<PatchMetadata> patches;
  datapaths.CollectPatches(patches, 0, {}, {});
  ASSERT_EQ(patches.size(), 864u);
  EXPECT_EQ(patches[287].reg, 287u);
  EXPECT_EQ(patches[288].reg, 288u);  // element 1 follows element 2

  std::string out;
  datapaths.ToString(0, &out);
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u + 3 * 366 + 1);
  EXPECT_EQ(lines[1], "  0: {");
  EXPECT_EQ(lines[2], "    alu_opA_src = [");
  // 2 * 768 + 33 = 1569 is 0x0621, and 2 * 288 + 11 = 587 is the register.
  EXPECT_EQ(lines[3], "      0: [0x0621:587]/3 0x0");  // element 0 lies last
  EXPECT_EQ(lines[366], "  }");
  EXPECT_EQ(lines[367], "  1: {");
  EXPECT_EQ(lines.back(), "]/2304");

  // Element 2 fills the array's first bits.
  spec_internal::PackedLayout<3>::put(datapaths.Range()[2].alu_opA_src.GetData(), 11, 4);
  ConfigBuilder image;
  datapaths.Build(image);
  std::string text;
  bytes2bits(image.to_bytes(), &text);
  EXPECT_EQ(text.substr(0, 3), "100");
  ArrayLE<3, pmu_datapath_struct> parsed;
  std::size_t pos = 0;
  parsed.Parse(text, &pos);
  EXPECT_EQ(pos, 2304u);
  EXPECT_EQ(spec_internal::PackedLayout<3>::get(parsed.Range()[2].alu_opA_src.GetData(), 11), 4u);
}

// Each case breaks one precondition. The record in the offset case is numbered first, so that the
// missing id isn't what fails; its offset is one past the highest allowed, 65535.
TEST_F(DatapathTest, RegistrationChecks) {
  testing::ExpectCheckFail(testing::RunToDeath([] {
                             pmu_datapath_struct record;
                             std::uint32_t registers = 0;
                             record.SetExternalStorage("", nullptr, 0, registers);
                           }),
                           "Unique ID not initialized");
  testing::ExpectCheckFail(testing::RunToDeath([] {
                             pmu_datapath_struct record;
                             UniqueId counter = 0;
                             record.SetUniqueId(counter);
                             std::uint32_t registers = 0;
                             record.SetExternalStorage("", nullptr, 65536, registers);
                           }),
                           "Offset out of bounds (65536 > 65535)");
  // An array of records must be numbered before it is registered.
  testing::ExpectCheckFail(testing::RunToDeath([] {
                             ArrayLE<3, pmu_datapath_struct> datapaths;
                             std::uint32_t registers = 0;
                             datapaths.SetExternalStorage("d", nullptr, 0, registers);
                           }),
                           "Unique ID not initialized");
}

}  // namespace
}  // namespace qv::spec
