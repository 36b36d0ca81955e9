// The reader object and its file-level queries.
#include <cerrno>
#include <cstring>

#include "dbn_api/tests/TestSupport.h"

namespace kivo::dbn_api::test {
namespace {

using ReaderTest = DbnTest;

// With has_topo_info off, the reader has no topology entry to take values from, so the queries
// here must answer with zero, false or an empty container instead of failing.
TEST_F(ReaderTest, EmptyTopologyListReadsAsAnEmptyProgram) {
  fx::Program p;
  p.has_topo_info = false;
  auto dbn = Open(p);
  EXPECT_EQ(dbn->get_nvsnodes(), 0u);
  EXPECT_EQ(dbn->get_num_bitfiles(), 0u);
  EXPECT_EQ(dbn->get_dbn_schedules_count(), 0u);
  EXPECT_EQ(dbn->get_total_num_tiles(), 0u);
  EXPECT_FALSE(dbn->get_device_program_control());
  EXPECT_FALSE(dbn->get_hbm_interleave_mode().has_value());
  EXPECT_TRUE(dbn->get_dbn_c_functions().empty());
  EXPECT_EQ(dbn->get_dbn_wasm_functions().size(), 0u);
  EXPECT_TRUE(dbn->get_dbn_dimension_names().empty());
  EXPECT_TRUE(dbn->get_metadata().empty());
  EXPECT_TRUE(dbn->get_dbn_replica_table().empty());
  EXPECT_TRUE(dbn->get_segments().empty());
  EXPECT_TRUE(dbn->get_device_symbol_properties().empty());
  EXPECT_TRUE(dbn->get_dbn_argins().empty());
  EXPECT_TRUE(dbn->get_runtime_counters().empty());
  // The main schedule is still there, under the empty name.
  auto schedules = dbn->get_dbn_schedules();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_TRUE(schedules.at("").empty());
  EXPECT_EQ(dbn->get_dbn_schedule_name_to_preface_id().at(""), KivoDbnApi::DBN_NO_PREFACE_FUNC);
}

TEST_F(ReaderTest, ArchitectureOfEachKnownTarget) {
  using Target = fx::DbnTargetDev;
  struct Case {
    Target target;
    std::string product;
  };
  // VO and WZ are known targets without a product name, so get_arch returns an empty string for
  // them. That differs from a value outside the enum, which ends the process in the next test.
  for (Case c : {Case{Target::VO, ""}, Case{Target::QO, "qv1"}, Case{Target::QOT, "qv2"}, Case{Target::JY, "qv3"},
                 Case{Target::JYE, "qv4"}, Case{Target::WZ, ""}}) {
    fx::Program p;
    p.target = c.target;
    EXPECT_EQ(Open(p)->get_arch(), c.product) << "target " << static_cast<int>(c.target);
  }
}

TEST_F(ReaderTest, UnknownTargetEndsTheProcess) {
  fx::Program p;
  p.target = static_cast<fx::DbnTargetDev>(6);
  auto dbn = Open(p);
  // get_arch exits with code 1, which would take the test runner down with it, so the call runs in
  // a child process. Opening happens before that, which shows the bad target is noticed by the
  // query and not by Open.
  qv::testing::ChildResult r = qv::testing::RunInChild([&] { dbn->get_arch(); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("DbnTargetDev outside known set"), std::string::npos) << r.err;
}

TEST_F(ReaderTest, CountsAndFlags) {
  fx::Program p;
  p.vsnodes = {Node(0), Node(1), Node(2)};
  p.vsnodes[0].ntiles = 4;
  p.vsnodes[1].ntiles = 2;
  p.vsnodes[2].ntiles = 100;  // beyond the vsnode count: not counted
  // The count is stored apart from the vsnode list, and the tile total follows the count: 4 + 2 =
  // 6, although the list has a third node.
  p.nvsnodes = 2;
  p.nbitfiles = 7;
  p.device_program_control = true;
  p.schedules.resize(3);
  for (int i = 0; i < 3; ++i) p.schedules[i].name = "s" + std::to_string(i);
  auto dbn = Open(p);
  EXPECT_EQ(dbn->get_nvsnodes(), 2u);
  EXPECT_EQ(dbn->get_num_bitfiles(), 7u);
  EXPECT_EQ(dbn->get_total_num_tiles(), 6u);
  EXPECT_TRUE(dbn->get_device_program_control());
  // The main schedule is not part of this count, while get_dbn_schedules adds it under the empty
  // name.
  EXPECT_EQ(dbn->get_dbn_schedules_count(), 3u);
}

TEST_F(ReaderTest, HbmInterleaveModes) {
  using Mode = fx::DbnHbmInterleaveMode;
  struct Case {
    Mode stored;
    int expected;  // -1: none
  };
  // The last case stores 5, which is not a known mode. It reads as no interleaving, the same as
  // NONE, and does not end the process.
  for (Case c : {Case{Mode::NONE, -1}, Case{Mode::WAY1, 1}, Case{Mode::WAY4, 4}, Case{Mode::WAY8, 8},
                 Case{Mode::WAY16, 16}, Case{static_cast<Mode>(5), -1}}) {
    SCOPED_TRACE(static_cast<int>(c.stored));
    fx::Program p;
    p.hbm_interleave_mode = c.stored;
    auto mode = Open(p)->get_hbm_interleave_mode();
    if (c.expected < 0) {
      EXPECT_FALSE(mode.has_value());
    } else {
      ASSERT_TRUE(mode.has_value());
      EXPECT_EQ(*mode, c.expected);
    }
  }
}

TEST_F(ReaderTest, MetadataSplitsEachBlobAndTheLastEntryOfAKeyWins) {
  fx::Program p;
  // The two numbers are the key and value lengths. Key length 2 takes "ab", value length 3 takes
  // "cde", and the left-over "f" is ignored.
  p.metadata.push_back({2, 3, std::string("abcdef")});
  p.metadata.push_back(fx::MetadataEntry::KeyValue("model", "first"));
  p.metadata.push_back(fx::MetadataEntry::KeyValue("model", "second"));
  p.metadata.push_back({0, 0, std::nullopt});  // no blob: empty key and value
  auto metadata = Open(p)->get_metadata();
  EXPECT_EQ(metadata.size(), 3u);
  EXPECT_EQ(metadata.at("ab"), "cde");
  EXPECT_EQ(metadata.at("model"), "second");
  EXPECT_EQ(metadata.at(""), "");
}

TEST_F(ReaderTest, ReplicaTableMapsSecondariesToTheirPrimary) {
  fx::Program p;
  // Secondary 9 is listed under both primaries. The later table wins, so 9 maps to 6 while 7 keeps
  // primary 5.
  p.replica_tables = {{5, {7, 9}}, {6, {9}}};
  auto replicas = Open(p)->get_dbn_replica_table();
  EXPECT_EQ(replicas, (std::unordered_map<uint32_t, uint32_t>{{7, 5}, {9, 6}}));
}

TEST_F(ReaderTest, CFunctionsStopAtTheFirstNul) {
  fx::Program p;
  // The explicit length of 29 covers 21 characters of code, the NUL and 7 of garbage. Without it
  // the string constructor would itself stop at the NUL and the reader's cut would go untested.
  p.c_functions = std::string("int8_t preface_0() {}\0garbage", 29);
  auto dbn = Open(p);
  EXPECT_EQ(dbn->get_dbn_c_functions(), "int8_t preface_0() {}");
}

TEST_F(ReaderTest, OnlyTheFirstWasmModuleIsReturned) {
  fx::Program p;
  // The module begins with a NUL byte, so its length must be given. The reader must return all 5
  // bytes and not stop at a NUL as it does for the C functions.
  p.wasm_modules = {std::string("\0asm\1", 5), "second", "third"};
  auto dbn = Open(p);
  qv::span<uint8_t const> bytes = dbn->get_dbn_wasm_functions();
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), std::string("\0asm\1", 5));
}

TEST_F(ReaderTest, DimensionNamesInOrder) {
  fx::Program p;
  // The empty name in the middle must keep its place, or "seq" would move from position 2 to 1.
  p.dimension_names = {"batch", "", "seq"};
  EXPECT_EQ(Open(p)->get_dbn_dimension_names(), (std::vector<std::string>{"batch", "", "seq"}));
}

TEST_F(ReaderTest, MissingFileEndsWithTheOpenAssertion) {
  std::string const path = dir_.File("does-not-exist.dbn");
  ExpectAssert([&] { KivoDbnApi dbn(path); }, "dbn_api/src/lib/KivoDbnApi.cpp", "dbn_file_hdl_",
               "Unable to open combined dbn at " + path + " for reading: " + std::strerror(ENOENT));
}

TEST_F(ReaderTest, AMessageSpreadOverManySegmentsReadsTheSame) {
  fx::Program p = fx::MakeSyntheticProgram({.symbols = 300, .section_calls = 40, .vsnodes = 3,
                                            .segments_per_vsnode = 2, .sections = 10, .args_per_call = 2,
                                            .schedules = 3});
  auto one = Open(p);
  // A limit of 64 words per segment forces the same program into many small segments. The order of
  // the two Open calls matters, because the files are looked up below as p0.dbn and p1.dbn.
  auto many = Open(p, {.segment_words = 64});
  // The stream framing starts with the number of segments minus one.
  auto segments = [&](std::string const& file) {
    std::string bytes = fx::ReadFileBytes(dir_.File(file));
    uint32_t count_minus_one = 0;
    std::memcpy(&count_minus_one, bytes.data(), 4);
    return count_minus_one + 1;
  };
  // Guards the comparison that follows: if both files had about the same number of segments, equal
  // results would prove nothing about reading across segments.
  EXPECT_GT(segments("p1.dbn"), 5 * segments("p0.dbn"));

  auto a = one->get_device_symbol_properties();
  auto b = many->get_device_symbol_properties();
  // A fatal check, since the loop indexes b with positions taken from a.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_EQ(a[i].second.address, b[i].second.address);
    EXPECT_EQ(a[i].second.tensor_property, b[i].second.tensor_property);
  }
  EXPECT_EQ(one->get_total_instruction_count(), many->get_total_instruction_count());
  EXPECT_EQ(one->get_metadata(), many->get_metadata());
}

}  // namespace
}  // namespace kivo::dbn_api::test
