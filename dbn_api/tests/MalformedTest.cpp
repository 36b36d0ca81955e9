// Malformed and damaged files. An index read from the file that points outside
// its list, a truncated file or a corrupt pointer must end the process with
// one clear error line, never read outside the message or throw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dbn_api/tests/TestSupport.h"

namespace kivo::dbn_api::test {
namespace {

std::string OutOfRange(std::string const& what, uint64_t index, uint64_t size) {
  return ErrorLine("Malformed DBN: " + what + " " + std::to_string(index) + " is out of range (the list has " +
                   std::to_string(size) + " entries)");
}

// Checks a run that ends with the single line "Failed to read DBN file <path>: ...".
void ExpectUnreadable(std::function<void()> const& body, std::string const& path) {
  qv::testing::ChildResult r = qv::testing::RunInChild(body);
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_code, 1);
  std::string const head = ErrorLine("Failed to read DBN file " + path + ": ");
  std::string const start = head.substr(0, head.size() - 1);  // without the newline
  EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
  EXPECT_GT(r.err.size(), start.size() + 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// The error line the constructor or a query would have written, made of the
// one message of the error that open_checked() or validate() returned.
template <typename T>
std::string Refusal(qv::Result<T> const& checked) {
  if (checked.is_ok()) return "(valid)";
  std::vector<std::string> const messages = checked.error()->messages();
  EXPECT_EQ(messages.size(), 1u);
  return ErrorLine(messages.front());
}

class MalformedTest : public DbnTest {
 protected:
  void SetUp() override {
    p_.vsnodes = {Node(0, 1)};
    fx::Symbol s;
    s.name = "s";
    s.size = 64;
    p_.symbols = {s};
    p_.argins = {{.name = "lo", .destinations = {{0, 0, 0}}}, {.name = "hi", .destinations = {{0, 0, 0}}}};
    p_.sections = {{"s0", {0}}};
  }

  fx::SectionCallArg GoodArg() const {
    fx::SectionCallArg a;
    a.address = p_.vsnodes[0].segments[0].vaddr;
    a.argin_id_lo = 0;
    a.argin_id_hi = 1;
    return a;
  }

  fx::Program p_;
};

TEST_F(MalformedTest, ScheduleIndexesOutsideTheirLists) {
  struct Case {
    std::string what;
    std::function<void(fx::Program&)> edit;
    std::string err;
  };
  std::vector<Case> const cases = {
      {"schedule call",
       [](fx::Program& p) { p.main_schedule.instructions = {{fx::DbnInstructionType::SCHEDULE_CALL, 3}}; },
       OutOfRange("schedule call", 3, 0)},
      {"callee", [](fx::Program& p) { p.main_schedule.CallSchedule(4); }, OutOfRange("schedule", 4, 0)},
      {"section call",
       [](fx::Program& p) { p.main_schedule.instructions = {{fx::DbnInstructionType::SECTION_CALL, 1}}; },
       OutOfRange("section call", 1, 0)},
      {"section", [](fx::Program& p) { p.main_schedule.CallSection({9, {}}); }, OutOfRange("section", 9, 1)},
      {"argument's symbol",
       [this](fx::Program& p) {
         fx::SectionCallArg a = GoodArg();
         a.symbol = 5;
         p.main_schedule.CallSection({0, {a}});
       },
       OutOfRange("symbol", 5, 1)},
      {"argument's argin",
       [this](fx::Program& p) {
         fx::SectionCallArg a = GoodArg();
         a.argin_id_hi = 2;
         p.main_schedule.CallSection({0, {a}});
       },
       OutOfRange("argin", 2, 2)},
      {"symbol's segment",
       [this](fx::Program& p) {
         p.symbols[0].segment_id = 3;
         p.main_schedule.CallSection({0, {GoodArg()}});
       },
       OutOfRange("segment", 3, 1)},
      {"argins' vsnode",
       [this](fx::Program& p) {
         p.symbols[0].vsnode_id = 6;
         p.argins[0].destinations[0].vsnode_id = 6;
         p.argins[1].destinations[0].vsnode_id = 6;
         p.main_schedule.CallSection({0, {GoodArg()}});
       },
       OutOfRange("vsnode", 6, 1)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    fx::Program p = p_;
    c.edit(p);
    auto dbn = Open(p);
    // Refused as an error first; the queries still end the process after.
    EXPECT_EQ(Refusal(dbn->validate()), c.err);
    ExpectEnds([&] { dbn->get_dbn_schedules(); }, c.err);
    ExpectEnds([&] { dbn->get_total_instruction_count(); }, c.err);
  }
}

// An instruction too short to hold its kind is a call of section call 0,
// which an empty list does not have.
TEST_F(MalformedTest, ShortInstructionWithoutSectionCalls) {
  p_.raw_edit = [](fx::schema::DbnMain::Builder root) {
    fx::raw::StructList(root.getTopoInfo()[0].getMainSchedule(), fx::raw::slot::kScheduleInstructions, 0, 0, 1);
  };
  auto dbn = Open(p_);
  ExpectEnds([&] { dbn->get_dbn_schedules(); }, OutOfRange("section call", 0, 0));
}

TEST_F(MalformedTest, VsnodeCountBeyondTheVsnodeList) {
  p_.nvsnodes = 3;
  auto dbn = Open(p_);
  ExpectEnds([&] { dbn->get_total_num_tiles(); }, OutOfRange("vsnode (counted by the vsnode count)", 1, 1));
}

TEST_F(MalformedTest, GroupIndexesOutsideTheSymbols) {
  p_.groups = {{4, {}}};
  auto dbn = Open(p_);
  ExpectEnds([&] { dbn->get_symbol_groups(); }, OutOfRange("group symbol", 4, 1));
  p_.groups = {{0, {0, 8}}};
  p_.symbols[0].size = 1 << 10;
  dbn = Open(p_);
  ExpectEnds([&] { dbn->get_symbol_groups(); }, OutOfRange("sub-symbol", 8, 1));
}

TEST_F(MalformedTest, CounterReferenceOutsideItsList) {
  fx::SectionCounters table;
  table.refs = {{4, 2}};
  table.metapipe.resize(2);
  p_.counters = {table};
  auto dbn = Open(p_);
  ExpectEnds([&] { dbn->get_runtime_counters(); }, OutOfRange("metapipe counter", 2, 2));
}

TEST_F(MalformedTest, MetadataLengthsBeyondTheBlob) {
  p_.metadata = {fx::MetadataEntry::KeyValue("k", "v"), {2, 5, std::string("abcdef")}};
  auto dbn = Open(p_);
  ExpectEnds([&] { dbn->get_metadata(); },
             ErrorLine("Malformed DBN: metadata entry 1 has a 2-byte key and a 5-byte value but holds 6 bytes"));
  p_.metadata = {{0xFFFFFFFF, 0xFFFFFFFF, std::nullopt}};  // the sum does not wrap
  dbn = Open(p_);
  ExpectEnds([&] { dbn->get_metadata(); },
             ErrorLine("Malformed DBN: metadata entry 0 has a 4294967295-byte key and a 4294967295-byte value but "
                       "holds 0 bytes"));
}

TEST_F(MalformedTest, TruncatedAndEmptyFilesAreReportedWhenOpened) {
  std::string const path = Write(p_);
  std::string const bytes = fx::ReadFileBytes(path);
  for (size_t keep : {size_t{0}, size_t{3}, size_t{8}, bytes.size() / 2, bytes.size() - 8}) {
    SCOPED_TRACE(keep);
    fx::WriteFileBytes(path, bytes.substr(0, keep));
    ExpectUnreadable([&] { KivoDbnApi dbn(path); }, path);
  }
  // Later segments are read as well before the constructor returns.
  std::string const many = Write(p_, {.segment_words = 64});
  std::string const many_bytes = fx::ReadFileBytes(many);
  fx::WriteFileBytes(many, many_bytes.substr(0, many_bytes.size() - 64));
  ExpectUnreadable([&] { KivoDbnApi dbn(many); }, many);
}

TEST_F(MalformedTest, OpenCheckedRefusesWhatTheConstructorEndsOn) {
  std::string const path = Write(p_);
  auto sound = KivoDbnApi::open_checked(path);
  ASSERT_TRUE(sound.is_ok());
  EXPECT_TRUE((*sound)->validate().is_ok());
  EXPECT_EQ((*sound)->get_device_symbol_properties().size(), 1u);
  std::string const bytes = fx::ReadFileBytes(path);
  fx::WriteFileBytes(path, bytes.substr(0, bytes.size() / 2));
  auto truncated = KivoDbnApi::open_checked(path);
  ASSERT_FALSE(truncated.is_ok());
  std::string const message = Refusal(truncated);
  std::string const head = "[kivo_runtime] [error]: Failed to read DBN file " + path + ": ";
  EXPECT_EQ(message.substr(0, head.size()), head);
  std::string const missing = dir_.File("missing.dbn");
  auto absent = KivoDbnApi::open_checked(missing);
  ASSERT_FALSE(absent.is_ok());
  EXPECT_EQ(Refusal(absent),
            ErrorLine("Unable to open combined dbn at " + missing + " for reading: No such file or directory"));
}

// A path that names no regular file (a FIFO, a device) is refused when it is
// opened, not read: opening a FIFO that has no writer would wait for one for
// ever. The test keeps a writer on the FIFO with a whole message in it, so
// that a reader that reads it anyway returns instead of waiting.
TEST_F(MalformedTest, PathThatIsNoRegularFileIsRefused) {
  std::string const fifo = dir_.File("fifo.dbn");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::string const bytes = fx::ReadFileBytes(Write(p_));
  int const writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto checked = KivoDbnApi::open_checked(fifo);
  ::close(writer);
  EXPECT_EQ(Refusal(checked), ErrorLine("Unable to open combined dbn at " + fifo + " for reading: not a regular file"));
  std::string const device = "/dev/null";
  EXPECT_EQ(Refusal(KivoDbnApi::open_checked(device)),
            ErrorLine("Unable to open combined dbn at " + device + " for reading: not a regular file"));
}

TEST_F(MalformedTest, SegmentTableAskingForMoreThanTheFileHolds) {
  std::string const path = dir_.File("table.dbn");
  std::string header(16, '\0');
  uint32_t const words[] = {1, 0x100000, 4, 0};  // two segments: 8 MiB and 32 bytes
  std::memcpy(header.data(), words, sizeof words);
  fx::WriteFileBytes(path, header + std::string(64, '\0'));
  ExpectUnreadable([&] { KivoDbnApi dbn(path); }, path);
}

// A pointer into nowhere inside a message that opens fine: the message
// library throws only when a query reaches it.
TEST_F(MalformedTest, CorruptPointerIsReportedByTheQueryThatReachesIt) {
  std::string const path = Write(p_);
  std::string bytes = fx::ReadFileBytes(path);
  ASSERT_EQ(bytes.substr(0, 4), std::string(4, '\0'));  // one segment, 8-byte table
  auto word = [&](size_t index) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + 8 + 8 * index, 8);
    return w;
  };
  auto target = [&](size_t pointer_index, uint64_t w) {
    auto const offset = static_cast<int32_t>(static_cast<uint32_t>(w)) >> 2;
    return pointer_index + 1 + offset;
  };
  // Root -> DbnMain (1 data word) -> topoInfo (pointer 2) -> tag word -> element 0.
  size_t const main = target(0, word(0));
  size_t const topo_list_pointer = main + 1 + 2;
  size_t const tag = target(topo_list_pointer, word(topo_list_pointer));
  size_t const topo = tag + 1;
  size_t const symbols_pointer = topo + 6;  // after six data words
  ASSERT_EQ(word(symbols_pointer) & 3, 1u);  // a list pointer
  uint64_t const bad = (uint64_t{0x1000000} << 2) | 1 | (uint64_t{7} << 32) | (uint64_t{10} << 35);
  std::memcpy(bytes.data() + 8 + 8 * symbols_pointer, &bad, 8);
  fx::WriteFileBytes(path, bytes);

  auto dbn = std::make_unique<KivoDbnApi>(path);
  EXPECT_EQ(dbn->get_nvsnodes(), 1u);  // the rest of the message reads fine
  ExpectUnreadable([&] { dbn->get_device_symbol_properties(); }, path);
  ExpectUnreadable([&] { dbn->get_segments(); }, path);
}

// Files that ask for far more than they hold: refused before any query reads
// them, and before any allocation or walk proportional to what they ask for.
// A segment table that the file cannot hold is refused when the file is
// opened; shared or zero-size parts, and records named by index so often that
// the answers would dwarf the file, by the first query (opening only reads
// the file). The inputs live in the reader's fuzz corpus.
TEST(HostileFileTest, RefusedBeforeAnyQueryReadsThem) {
  char const* corpus = std::getenv("QV_FUZZ_CORPUS_DIR");
  ASSERT_NE(corpus, nullptr);
  struct Case {
    std::string file;
    std::string description;
    bool refused_when_opened;
  };
  std::vector<Case> const cases = {
      // 16,777,216 zero-size segments in 176 bytes.
      {"dbn_zero_size_segments_16777216.bin",
       "reading the message whole takes more than 1024 words, the floor of its bound (4 times the 21 words it holds "
       "is 84)",
       false},
      // Found by fuzzing: the same list behind a damaged sibling pointer.
      {"dbn_damaged_sibling_hides_segments.bin",
       "reading the message whole takes more than 1024 words, the floor of its bound (4 times the 21 words it holds "
       "is 84)",
       false},
      // Found by fuzzing: shared lists that queries would decode without end.
      {"dbn_get_segments_runaway_4600B.bin",
       "reading the message whole takes more than 2228 words, 4 times the 557 words it holds", false},
      // A section of 1,500 symbols run by 1,500 instructions: every call
      // gets an entry per symbol, 2,250,000 entries from 18 KB.
      {"dbn_section_symbols_in_every_call_1500x1500.bin",
       "answering its queries takes more than 67108864 bytes, the floor of its bound (64 times the 18688 bytes it holds "
       "is 1196032)",
       false},
      // Found by fuzzing: the same with the main schedule's name damaged,
      // which its decoding never reads.
      {"dbn_damaged_main_schedule_name_hides_answers.bin",
       "answering its queries takes more than 67108864 bytes, the floor of its bound (64 times the 18688 bytes it holds "
       "is 1196032)",
       false},
      // One segment of 2 GiB, then 32 GiB, in an 8-byte file.
      {"dbn_segment_2GiB.bin", "the segment table announces 2147483648 bytes of segments but the file holds 8 bytes",
       true},
      {"dbn_huge_segment_32GiB.bin",
       "the segment table announces 34359738360 bytes of segments but the file holds 8 bytes", true},
  };
  // Queries of each kind: a field of the topology record, a list that the
  // hostile parts do not touch, and the segments they do.
  std::vector<std::function<void(KivoDbnApi const&)>> const queries = {
      [](KivoDbnApi const& dbn) { (void)dbn.get_nvsnodes(); },
      [](KivoDbnApi const& dbn) { (void)dbn.get_arch(); },
      [](KivoDbnApi const& dbn) { (void)dbn.get_dbn_dimension_names(); },
      [](KivoDbnApi const& dbn) { (void)dbn.get_segments(); },
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.file);
    std::string const path = std::string(corpus) + "/dbn_reader/" + c.file;
    std::string const refused = ErrorLine("Failed to read DBN file " + path + ": " + c.description);
    auto checked = KivoDbnApi::open_checked(path);
    EXPECT_EQ(Refusal(checked), refused);
    if (c.refused_when_opened) {
      ExpectEnds([&] { KivoDbnApi dbn(path); }, refused);
      continue;
    }
    EXPECT_EQ(Refusal(KivoDbnApi(path).validate()), refused);
    qv::testing::ChildResult const opened = qv::testing::RunInChild([&] { KivoDbnApi dbn(path); });
    EXPECT_TRUE(opened.exited && opened.exit_code == 0) << opened.err;
    for (auto const& query : queries) ExpectEnds([&] { query(KivoDbnApi(path)); }, refused);
  }
}

}  // namespace
}  // namespace kivo::dbn_api::test
