// Runtime counters, host attributes and preface functions.
#include "dbn_api/tests/TestSupport.h"

namespace kivo::dbn_api::test {
namespace {

using CounterType = Counter::CounterType;
using UnitType = Counter::UnitType;
using HostAttributeInfo = DynamicDimMetadata::HostAttributeInfo;
using PrefaceOutput = DynamicDimMetadata::PrefaceOutput;

using CountersTest = DbnTest;

// The numeric fields get distinct values so that a reader mixing up two of them is caught.
fx::Counter Entry(std::string name, uint16_t unit = 0) {
  fx::Counter c;
  c.id = 11;
  c.vsnode = 2;
  c.vstile = 3;
  c.row = 4;
  c.col = 5;
  c.unit_type = unit;
  c.name = std::move(name);
  c.extra_text = "x";
  return c;
}

// Each reference is a pair of list code and index in that list: {4, 1} picks metapipe[1], "m1",
// and {3, 1} falls back to instr[1], "i1".
TEST_F(CountersTest, ReferenceCodesSelectTheList) {
  fx::SectionCounters table;
  table.section_id = 5;
  table.instr = {Entry("i0"), Entry("i1", 1)};
  table.start_done = {Entry("sd", 2)};
  table.metapipe = {Entry("m0"), Entry("m1", 3)};
  table.bandwidth = {Entry("bw")};
  // code -> list: 1 start/done; 4, 5 metapipe; 6 bandwidth; everything else instructions.
  table.refs = {{0, 1}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 0}, {6, 0}, {7, 0}};
  // A second table for section 5 must extend the section's list, not replace it, so "later" comes
  // last and the map has one entry.
  fx::SectionCounters same_section;
  same_section.section_id = 5;
  same_section.instr = {Entry("later")};
  same_section.refs = {{0, 0}};
  fx::Program p;
  p.counters = {table, same_section};
  auto counters = Open(p)->get_runtime_counters();
  ASSERT_EQ(counters.size(), 1u);
  auto const& list = counters.at(5);
  std::vector<std::pair<std::string, CounterType>> got;
  for (Counter const& c : list) got.emplace_back(c.name, c.counter_type);
  // Results follow the order of the references, and a counter named twice appears twice, as i0 and
  // i1 do.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, CounterType>>{
                     {"i1", CounterType::INSTR},
                     {"sd", CounterType::STARTDONE},
                     {"i0", CounterType::INSTR},
                     {"i1", CounterType::INSTR},
                     {"m1", CounterType::METAPIPE},
                     {"m0", CounterType::METAPIPE},
                     {"bw", CounterType::BANDWIDTH},
                     {"i0", CounterType::INSTR},
                     {"later", CounterType::INSTR},
                 }));
  Counter const& first = list[0];
  EXPECT_EQ(first.section_id, 5u);
  EXPECT_EQ(first.id, 11u);
  EXPECT_EQ(first.vsnode_id, 2u);
  EXPECT_EQ(first.vstile_id, 3u);
  EXPECT_EQ(first.row, 4);
  EXPECT_EQ(first.col, 5);
  // The first reference picks i1, which was built with unit code 1.
  EXPECT_EQ(first.unit_type, UnitType::PCU);
  EXPECT_EQ(first.counter_num, 0);
  EXPECT_EQ(first.extra_text, "x");
  // The fifth reference picks m1, whose unit code 3 reads as SWITCH.
  EXPECT_EQ(list[4].unit_type, UnitType::SWITCH);
}

TEST_F(CountersTest, ShortCounterEntriesReadColumnZeroAndUnitPmu) {
  fx::SectionCounters table;
  table.refs = {{0, 0}};
  // Gives the table an instruction list for raw_edit to replace. Column 5 and unit 2 set here
  // would show up below if the replacement had no effect.
  table.instr = {Entry("short", 2)};
  fx::Program p;
  p.counters = {table};
  p.raw_edit = [](fx::schema::DbnMain::Builder root) {
    auto tables = root.getTopoInfo()[0].getPerSectionCounters();
    // The new entry is too short to hold a column or a unit type. Cap'n Proto reads fields beyond
    // the end of a struct as their defaults, here 0, and unit 0 is PMU.
    auto entries = fx::raw::StructList(tables[0], fx::raw::slot::kCountersInstr, 1, 0, 1);
    fx::raw::Put<uint32_t>(entries[0], 0, 9);
    fx::raw::Put<uint8_t>(entries[0], 7, 6);  // row
  };
  Counter const c = Open(p)->get_runtime_counters().at(0).at(0);
  EXPECT_EQ(c.id, 9u);
  EXPECT_EQ(c.row, 6);
  EXPECT_EQ(c.col, 0);
  EXPECT_EQ(c.unit_type, UnitType::PMU);
}

TEST_F(CountersTest, UnknownUnitTypeEndsTheProcess) {
  fx::SectionCounters table;
  table.refs = {{0, 0}};
  // Code 4 lies just past SWITCH, which is 3. Opening accepts it, and converting the counters is
  // what ends the process.
  table.instr = {Entry("bad", 4)};
  fx::Program p;
  p.counters = {table};
  auto dbn = Open(p);
  ExpectEnds([&] { dbn->get_runtime_counters(); }, ErrorLine("invalid unit type"));
}

TEST(CounterTest, TypeNames) {
  for (auto [name, type] : {std::pair{"instr", CounterType::INSTR}, std::pair{"startdone", CounterType::STARTDONE},
                            std::pair{"metapipe", CounterType::METAPIPE},
                            std::pair{"bandwidth", CounterType::BANDWIDTH}, std::pair{"all", CounterType::ALL}}) {
    auto r = Counter::str_to_type(name);
    ASSERT_TRUE(r.is_ok()) << name;
    EXPECT_EQ(*r, type);
  }
  // Matching is case-sensitive, and a wrong name yields an error that lists the choices.
  auto bad = Counter::str_to_type("Instr");
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(*bad.error()->payload_if<std::string>(),
            "Invalid counter type, choose from: [\"instr\", \"startdone\", \"metapipe\", \"bandwidth\", \"all\"]");
  // A value without a name prints as the type and its number, so formatting also works for unknown
  // codes.
  EXPECT_EQ(qv::format("{} {}", UnitType::SWITCH, static_cast<UnitType>(9)), "SWITCH UnitType(9)");
}

TEST_F(CountersTest, PrefaceMetadata) {
  DynamicDimMetadata m = OpenText(R"((topoInfo = [(
      hostAttrs = [(dataType = int64, default = 64, name = "batch"),
                   (dataType = boolean, default = 1, name = "flag"),
                   (dataType = float32, default = 0x3f800000, name = "scale")],
      prefaceFuncParamInfo = [
          (inputs = [(hostAttrIndex = 2), (hostAttrIndex = 0)],
           outputs = [(type = dynamicDimension, index = 3), (type = argin, index = 7)]),
          (inputs = [], outputs = [])])]))")->get_preface_metadatas();
  ASSERT_EQ(m.host_attributes.size(), 3u);
  EXPECT_EQ(m.host_attributes[1], (HostAttributeInfo{HostAttributeInfo::InputDtype::Bool, 1, "flag"}));
  ASSERT_EQ(m.preface_functions.size(), 2u);
  auto const& f = m.preface_functions[0];
  // Each input holds the whole host attribute, not its index, in the order the function lists
  // them: 2, then 0.
  EXPECT_EQ(f.inputs, (std::vector<HostAttributeInfo>{m.host_attributes[2], m.host_attributes[0]}));
  EXPECT_EQ(f.outputs, (std::vector<PrefaceOutput>{{PrefaceOutput::OutputType::DynamicDimension, 3},
                                                   {PrefaceOutput::OutputType::Argin, 7}}));
  // A function with no inputs or outputs still keeps its place in the list.
  EXPECT_TRUE(m.preface_functions[1].inputs.empty());
  EXPECT_TRUE(m.preface_functions[1].outputs.empty());
}

TEST_F(CountersTest, UnknownPrefaceCodesEndTheProcess) {
  struct Case {
    std::string what;
    fx::Program program;
    std::string err;
  };
  // Sized up front so that each program can be filled in place, one bad code or index per case.
  std::vector<Case> cases(3);
  cases[0] = {"host attribute type", {}, ErrorLine("Unrecognized dtype")};
  cases[0].program.host_attrs = {{static_cast<fx::DbnHostAttrDataType>(5), 0, "x"}};
  cases[1] = {"output type", {}, ErrorLine("Unrecognized output type")};
  cases[1].program.preface_funcs = {{{}, {{static_cast<fx::DbnPrefaceOutputType>(2), 0}}}};
  cases[2] = {"input position", {},
              ErrorLine("Malformed DBN: host attribute of a preface function input 1 is out of range (the list has 1 "
                        "entries)")};
  cases[2].program.host_attrs = {{fx::DbnHostAttrDataType::INT64, 0, "x"}};
  // Input position 1 is the first one past a list that holds a single attribute.
  cases[2].program.preface_funcs = {{{1}, {}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // All three programs open normally; their bad values only matter once the metadata is built.
    auto dbn = Open(c.program);
    ExpectEnds([&] { dbn->get_preface_metadatas(); }, c.err);
  }
}

TEST(DynamicDimMetadataTest, PrintedFormsAndHash) {
  EXPECT_EQ(qv::format(PrefaceOutput{PrefaceOutput::OutputType::Argin, 3}),
            "PrefaceOutput {\n    type: Argin,\n    index: 3,\n}");
  EXPECT_EQ(qv::format("{}", static_cast<PrefaceOutput::OutputType>(2)), "OutputType(2)");
  EXPECT_EQ(qv::format("{} {}", HostAttributeInfo::InputDtype::Float64,
                       static_cast<HostAttributeInfo::InputDtype>(7)),
            "Float64 InputDtype(7)");
  // With type and index both 0, the shifts and the XOR add nothing and the constant remains.
  EXPECT_EQ(std::hash<PrefaceOutput>()(PrefaceOutput{}), 0x9e3779b9u);
  uint64_t const i = 5;
  // The index is mixed in first, then the type, whose value is 1 for Argin. For i = 5 the shifts
  // give 320 and 1, so the hash is 5 ^ 0x9e377afb = 0x9e377afe. Swapping the two steps would
  // change the result.
  EXPECT_EQ(std::hash<PrefaceOutput>()(PrefaceOutput{PrefaceOutput::OutputType::Argin, i}),
            i ^ (1 + 0x9e3779b9u + (i << 6) + (i >> 2)));
}

}  // namespace
}  // namespace kivo::dbn_api::test
