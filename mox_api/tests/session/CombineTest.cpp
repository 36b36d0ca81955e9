// Combining and stripping the registered DBNs: inputs that cannot be opened,
// mapped or merged, the version the two files are written in, and a failed
// write that must not leave a program of an earlier run behind.
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbn_capnp/dbn.capnp.h"
#include "kivo/mox_api/GlobalSession"
#include "kivo/mox_api/MoxMemoryManager"
#include "mox_api/tests/session/SessionFixture.h"

namespace kivo::mox_api::test {
namespace {

using runtime::utils::Version;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::array<uint32_t, 3> file_version(const std::string& path) {
  const std::string bytes = fx::ReadFileBytes(path);
  kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8);
  capnp::FlatArrayMessageReader reader(words);
  auto v = reader.getRoot<dbn2_0_0::DbnMain>().getIdentHeader().getVersion();
  return {v.getMajor(), v.getMinor(), v.getPatch()};
}

// Registers the files and combines them into <dir>/c.dbn and <dir>/s.dbn.
void Combine(const fx::TempDir& dir, const std::vector<std::string>& inputs, Version version = {2, 30, 0}) {
  for (const std::string& input : inputs) ASSERT_TRUE(global_session.add_dbn(input, 1, 1, "qv4", qv::nullopt).is_ok());
  global_session.combine_and_strip_dbns(dir.File("c.dbn"), dir.File("s.dbn"), version);
}

std::string bytes_of_words(std::initializer_list<uint32_t> halves) {
  std::string bytes(halves.size() * 4, '\0');
  size_t i = 0;
  for (uint32_t h : halves) std::memcpy(&bytes[4 * i++], &h, 4);
  return bytes;
}

TEST(CombineTest, InputsThatCannotBeReadNameTheFileAndWriteNothing) {
  fx::TempDir dir;
  const std::string missing = dir.File("missing.dbn");
  struct Case {
    std::string name;
    std::string bytes;  // written to the input unless the input is missing
    std::string error;
  };
  const std::string map = "[mox_api][error]: Fail to map file \"" + dir.File("in.dbn") + "\" for merging: ";
  const Case cases[] = {
      {"missing", "",
       "[mox_api][error]: Can't open input dbn file \"" + missing + "\" for merging: No such file or directory"},
      {"empty", "", map + "Invalid argument"},
      {"ragged", std::string(13, '\0'), map + "its length 13 is not a whole number of 8-byte words"},
      {"table too long", bytes_of_words({3, 0}), map + "its segment table of 24 bytes does not fit in 8 bytes"},
      {"segments too long", bytes_of_words({0, 100, 0, 0}),
       map + "its segment table announces 800 bytes of segments but the file holds 16 bytes"},
      {"too many segments", bytes_of_words({1000, 0}), map + "its segment table announces 1001 segments"},
  };
  for (const Case& c : cases) {
    const std::string input = c.name == "missing" ? missing : dir.File("in.dbn");
    if (c.name != "missing") fx::WriteFileBytes(input, c.bytes);
    ExpectPassesInChild([&] {
      EXPECT_EQ(thrown_text([&] { Combine(dir, {input}); }), c.error) << c.name;
      EXPECT_FALSE(exists(dir.File("c.dbn")) || exists(dir.File("s.dbn"))) << c.name;
    });
  }
}

// An input that is no regular file is refused when it is opened: a FIFO
// without a writer would otherwise keep the open waiting for ever (the
// child's alarm ends a test that waits).
TEST(CombineTest, InputThatIsNoRegularFileIsRefused) {
  fx::TempDir dir;
  const std::string fifo = dir.File("fifo.dbn");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  for (const std::string& input : {fifo, std::string("/dev/null")}) {
    ExpectPassesInChild([&] {
      ::alarm(10);
      EXPECT_EQ(thrown_text([&] { Combine(dir, {input}); }),
                "[mox_api][error]: Fail to map file \"" + input + "\" for merging: not a regular file");
      EXPECT_FALSE(exists(dir.File("c.dbn")) || exists(dir.File("s.dbn")));
    });
  }
}

// A root pointer that leads out of the file is Cap'n Proto's to find; its
// exception becomes the session's.
TEST(CombineTest, RootOutsideTheFileIsAMapFailure) {
  fx::TempDir dir;
  const std::string input = dir.File("in.dbn");
  // One segment of one word: a struct pointer 100 words past it.
  fx::WriteFileBytes(input, bytes_of_words({0, 1, 100 << 2, 1}));
  ExpectPassesInChild([&] {
    const std::string text = thrown_text([&] { Combine(dir, {input}); });
    const std::string head = "[mox_api][error]: Fail to map file \"" + input + "\" for merging: ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find("out-of-bounds struct pointer"), std::string::npos) << text;
  });
}

TEST(CombineTest, MergeRefusalListsEveryInput) {
  fx::TempDir dir;
  const std::string a = dir.File("a.dbn");
  const std::string b = dir.File("b.dbn");
  WriteSessionProgram(a);
  fx::Program old;
  old.version = std::array<uint32_t, 3>{2, 1, 0};  // older than the merge reads
  fx::WriteProgram(old, b);
  ExpectPassesInChild([&] {
    const std::string text = thrown_text([&] { Combine(dir, {a, b}); });
    const std::string head = "[mox_api][error]: Mox API: Failed to combine DBNs at [\"" + a + "\", \"" + b + "\"]:\n";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find("The merge tool only supports DBNs with version", head.size()), std::string::npos) << text;
    EXPECT_FALSE(exists(dir.File("c.dbn")) || exists(dir.File("s.dbn")));
  });
}

TEST(CombineTest, BothFilesAreWrittenInTheTargetVersion) {
  fx::TempDir dir;
  const std::string a = dir.File("a.dbn");
  const std::string b = dir.File("b.dbn");
  WriteSessionProgram(a);
  WriteSessionProgram(b);
  // The merge writes 2.30.0: the same version needs no downgrade (and no
  // line), an older one gets one line per file.
  qv::testing::ChildResult same = ExpectPassesInChild([&] {
    Combine(dir, {a, b}, Version{2, 30, 0});
    EXPECT_EQ(file_version(dir.File("c.dbn")), (std::array<uint32_t, 3>{2, 30, 0}));
    EXPECT_EQ(file_version(dir.File("s.dbn")), (std::array<uint32_t, 3>{2, 30, 0}));
  });
  EXPECT_EQ(same.err.find("downgraded"), std::string::npos) << same.err;
  qv::testing::ChildResult older = ExpectPassesInChild([&] {
    Combine(dir, {a, b}, Version{2, 24, 0});
    EXPECT_EQ(file_version(dir.File("c.dbn")), (std::array<uint32_t, 3>{2, 24, 0}));
    EXPECT_EQ(file_version(dir.File("s.dbn")), (std::array<uint32_t, 3>{2, 24, 0}));
  });
  EXPECT_NE(older.err.find("[mox_api][warn]: Mox API: Merged DBN file " + dir.File("c.dbn") +
                           " downgraded to version 2.24.0\n[mox_api][warn]: Mox API: Merged DBN file " +
                           dir.File("s.dbn") + " downgraded to version 2.24.0\n"),
            std::string::npos)
      << older.err;
}

// What cannot be removed could be started on later: the merge does not begin.
TEST(CombineTest, OutputThatCannotBeRemovedStopsTheMerge) {
  fx::TempDir dir;
  const std::string a = dir.File("a.dbn");
  WriteSessionProgram(a);
  std::filesystem::create_directories(dir.File("c.dbn/inside"));
  ExpectPassesInChild([&] {
    EXPECT_EQ(thrown_text([&] { Combine(dir, {a}); }),
              "[mox_api][error]: Mox API: Cannot remove the DBN file \"" + dir.File("c.dbn") +
                  "\" of an earlier run: Is a directory");
    EXPECT_FALSE(exists(dir.File("s.dbn")));
  });
}

// The files of an earlier run are gone before the merge, and a write that
// fails (here: past the file-size limit) fails initialisation instead of
// letting the runtime start on them.
TEST(CombineTest, FailedWriteLeavesNoProgramOfAnEarlierRun) {
  fx::TempDir dir;
  const std::string a = dir.File("a.dbn");
  WriteSessionProgram(a);
  ExpectPassesInChild([&] {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    UseMockMode();
    const std::string combined = dir.File("_out/combined.dbn");
    const std::string stripped = dir.File("_out/combined_stripped.dbn");
    std::filesystem::create_directories(dir.File("_out"));
    fx::WriteFileBytes(combined, fx::ReadFileBytes(a));
    fx::WriteFileBytes(stripped, fx::ReadFileBytes(a));
    ASSERT_TRUE(global_session.add_dbn(a, 1, 1, "qv4", qv::nullopt).is_ok());
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{512, 512};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string text = thrown_text([] { (void)global_session.initialize(-1, -1); });
    // The writer names the file it wrote: this process's own name for it.
    EXPECT_THAT(text, testing::MatchesRegex("\\[mox_api\\]\\[error\\]: Mox API: Failed to write DBN file "
                                            "\"\\./_out/combined\\.dbn\": Can't write DBN file "
                                            "\"\\./_out/\\.combined\\.dbn\\.[A-Za-z0-9]{6}\" "
                                            "\\(errno 27\\): File too large"));
    EXPECT_FALSE(initialized());
    EXPECT_FALSE(exists(combined));
    EXPECT_FALSE(exists(stripped));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.File("_out"))) left.push_back(e.path());
    EXPECT_TRUE(left.empty());
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
