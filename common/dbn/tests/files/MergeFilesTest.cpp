// The file forms of the merge: opening, failures that leave the output alone,
// malformed input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/dbn/tests/MergeTestSupport.h"
#include "compiler/arch_spec/ArchSpec"
#include "dbn/dbn_utils"

namespace dbn_merge {
namespace {

namespace fx = qv::testing::dbn;

class MergeFiles : public ::testing::Test {
 protected:
  // The reset is a static call on state shared by the whole process. Doing it before and after
  // each test keeps other tests in the same binary from influencing these, and the reverse.
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }

  fx::TempDir dir_;
  char err_[1024] = {};
};

TEST_F(MergeFiles, MergesFilesIntoAReadableFile) {
  fx::Program p;
  p.metadata = {fx::MetadataEntry::KeyValue("k", "v")};
  fx::WriteProgram(p, dir_.File("a.dbn"));
  // The second input has the same contents but is written with a different segment size, so the
  // merge also has to cope with inputs laid out differently.
  fx::WriteProgram(p, dir_.File("b.dbn"), {.segment_words = 16});
  ASSERT_TRUE(merge(dir_.File("a.dbn"), dir_.File("b.dbn"), dir_.File("out.dbn"), err_, nullptr)) << err_;

  dbn_utils::DbnBuilderObject merged;
  ASSERT_TRUE(dbn_utils::read_dbn(merged, dir_.File("out.dbn"), err_)) << err_;
  // Both inputs carry the same key and value, and both entries survive: metadata is joined without
  // removing duplicates.
  EXPECT_EQ(merged.root.getTopoInfo()[0].getMetadata().size(), 2u);
  EXPECT_EQ(merged.root.getIdentHeader().getVersion().getMinor(), 30u);
  // No temporary file is left beside the output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 3);

  // Error buffer and options may both be null. This call has to stay after the directory count
  // above, since it adds a fourth file.
  ASSERT_TRUE(edit(dir_.File("a.dbn"), dir_.File("edited.dbn"), nullptr, nullptr));
}

TEST_F(MergeFiles, AMissingInputStopsBeforeLaterOnes) {
  fx::WriteProgram(fx::Program{}, dir_.File("a.dbn"));
  // The third path cannot be opened either, so an error naming the second one shows that inputs
  // are opened in order and the first failure ends the merge.
  EXPECT_FALSE(merge_dbns({dir_.File("a.dbn"), dir_.File("missing.dbn"), "/nonexistent-dir/c.dbn"},
                          dir_.File("out.dbn"), err_, nullptr));
  EXPECT_EQ(std::string(err_),
            "Can't open input dbn file \"" + dir_.File("missing.dbn") + "\" for merging: " + std::strerror(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.dbn")));
}

TEST_F(MergeFiles, AFailedMergeLeavesTheOutputAlone) {
  // The two programs differ in their target, which is enough to make the merge fail after both
  // files have been read without trouble.
  fx::Program a;
  a.target = fx::DbnTargetDev::JY;
  fx::Program b;
  b.target = fx::DbnTargetDev::JYE;
  fx::WriteProgram(a, dir_.File("a.dbn"));
  fx::WriteProgram(b, dir_.File("b.dbn"));
  EXPECT_FALSE(merge(dir_.File("a.dbn"), dir_.File("b.dbn"), dir_.File("new.dbn"), err_, nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.dbn")));

  // The old contents need not be a DBN. The failed merge must leave them as they are, byte for
  // byte, so the output may not be truncated before the merge has succeeded.
  fx::WriteFileBytes(dir_.File("old.dbn"), "previous contents");
  EXPECT_FALSE(merge(dir_.File("a.dbn"), dir_.File("b.dbn"), dir_.File("old.dbn"), err_, nullptr));
  EXPECT_EQ(fx::ReadFileBytes(dir_.File("old.dbn")), "previous contents");
}

TEST_F(MergeFiles, AnUnwritableOutputIsReported) {
  fx::WriteProgram(fx::Program{}, dir_.File("a.dbn"));
  // The input is fine and only the output's directory is missing, so the failure comes from the
  // writing side. The message has to give the path the caller passed, not the name of some
  // temporary file.
  const std::string out = dir_.File("no-such-dir/out.dbn");
  EXPECT_FALSE(edit(dir_.File("a.dbn"), out, err_, nullptr));
  EXPECT_EQ(std::string(err_), "Can't open output dbn file \"" + out + "\": " + std::strerror(ENOENT));
}

TEST_F(MergeFiles, MalformedInputIsAFailedMergeNotAnException) {
  // The explicit lengths keep the zero bytes in the strings. In the third body the header
  // announces one segment of 2 words. Its root pointer, in word 0, describes a struct of 5 data
  // words starting at word 1, so words 1 to 5 would be needed where only word 1 exists.
  const std::vector<std::string> bodies = {
      std::string(),                                       // empty file
      std::string("\x00\x00\x00\x00\xff\xff\x00\x00", 8),  // one segment of 65,535 words, missing
      std::string("\x00\x00\x00\x00\x02\x00\x00\x00"
                  "\x00\x00\x00\x00\x05\x00\x00\x00"
                  "\xff\xff\xff\xff\xff\xff\xff\xff",
                  24),  // a root pointer far outside its segment
      std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8),  // 16 GiB announced: refused before reading
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    fx::WriteFileBytes(dir_.File("bad.dbn"), bodies[i]);
    // Starting from true makes a call that throws fail both checks, since ok is then never
    // assigned.
    bool ok = true;
    EXPECT_NO_THROW(ok = edit(dir_.File("bad.dbn"), dir_.File("out.dbn"), err_, nullptr)) << i;
    EXPECT_FALSE(ok) << i;
    // What follows this prefix differs from body to body, so the loop compares the common start
    // only.
    EXPECT_EQ(std::string(err_).rfind("merge_dbns: malformed input DBN", 0), 0u) << i << ": " << err_;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out.dbn")));
  }
  // This looks at the message left by the last round of the loop, so the body announcing 16 GiB
  // has to stay last in the list. Its 0x80000000 words of 8 bytes are the 17179869184 bytes named
  // here.
  EXPECT_EQ(std::string(err_), "merge_dbns: malformed input DBN \"" + dir_.File("bad.dbn") +
                                   "\": the segment table announces 17179869184 bytes of segments but the file "
                                   "holds 8 bytes");
}

// Of several inputs, the one whose message does not read whole is named.
TEST_F(MergeFiles, AMalformedInputAmongSeveralIsNamed) {
  fx::WriteProgram(fx::Program{}, dir_.File("a.dbn"));
  fx::WriteFileBytes(dir_.File("bad.dbn"), std::string("\x00\x00\x00\x00\x02\x00\x00\x00"
                                                       "\x00\x00\x00\x00\x05\x00\x00\x00"
                                                       "\xff\xff\xff\xff\xff\xff\xff\xff",
                                                       24));  // a root pointer far outside its segment
  // Both orders are tried, so naming simply the first or the last input would fail one of the
  // rounds.
  for (const auto& inputs : {std::vector<std::string>{dir_.File("a.dbn"), dir_.File("bad.dbn")},
                             std::vector<std::string>{dir_.File("bad.dbn"), dir_.File("a.dbn")}}) {
    EXPECT_FALSE(merge_dbns(inputs, dir_.File("out.dbn"), err_, nullptr));
    EXPECT_EQ(std::string(err_).rfind("merge_dbns: malformed input DBN \"" + dir_.File("bad.dbn") + "\": ", 0), 0u)
        << err_;
  }
}

TEST_F(MergeFiles, InputsThatAreNoRegularFilesAreRefusedByPath) {
  fx::WriteProgram(fx::Program{}, dir_.File("a.dbn"));
  // A FIFO without a writer: opening it for reading would wait for one.
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  // A directory is reported with the system's own text for EISDIR. A FIFO has no matching error
  // number, so it gets a fixed wording.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_.path(), std::strerror(EISDIR)},
      {dir_.File("fifo"), "not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_FALSE(merge(dir_.File("a.dbn"), path, dir_.File("out.dbn"), err_, nullptr));
    EXPECT_EQ(std::string(err_), "Can't open input dbn file \"" + path + "\" for merging: " + reason);
    // The same path is then given to the plain reader. Both must refuse it for the same reason,
    // and the messages differ only in the words "for merging".
    dbn_utils::DbnBuilderObject obj;
    EXPECT_FALSE(dbn_utils::read_dbn(obj, path, err_));
    EXPECT_EQ(std::string(err_), "Can't open input dbn file \"" + path + "\": " + reason);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.dbn")));
}

// The output replaces the old file's contents, not its permissions, and a
// symbolic link is written through (to its target, relative or absolute,
// existing or not) and stays a link.
TEST_F(MergeFiles, TheOutputKeepsItsModeAndItsLinks) {
  fx::WriteProgram(fx::Program{}, dir_.File("a.dbn"));
  fx::WriteFileBytes(dir_.File("private.dbn"), "old");
  // Set explicitly because the mode of a newly created file depends on the umask.
  ASSERT_EQ(::chmod(dir_.File("private.dbn").c_str(), 0600), 0);
  ASSERT_TRUE(edit(dir_.File("a.dbn"), dir_.File("private.dbn"), err_, nullptr)) << err_;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("private.dbn").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions with the set-id
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(fx::ReadFileBytes(dir_.File("private.dbn")), "old");

  std::filesystem::create_directory(dir_.File("real"));
  fx::WriteFileBytes(dir_.File("real/target.dbn"), "old");
  // A relative link target is resolved from the directory holding the link, not from the working
  // directory of the test. Code that follows links by hand has to join the two.
  std::filesystem::create_symlink("real/target.dbn", dir_.File("relative.dbn"));
  // This makes a chain of two links, chain.dbn to relative.dbn to real/target.dbn. Writing has to
  // go through both and replace neither.
  std::filesystem::create_symlink(dir_.File("relative.dbn"), dir_.File("chain.dbn"));
  // The target does not exist yet, so the edit has to create real/new.dbn and not put a regular
  // file in place of the link.
  std::filesystem::create_symlink(dir_.File("real/new.dbn"), dir_.File("dangling.dbn"));
  for (const char* link : {"chain.dbn", "dangling.dbn"}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(edit(dir_.File("a.dbn"), dir_.File(link), err_, nullptr)) << err_;
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.File(link)));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("relative.dbn")));
  // private.dbn came from the same input through the same edit, so it serves as the expected
  // result for both link targets. This relies on equal input giving equal bytes.
  EXPECT_EQ(fx::ReadFileBytes(dir_.File("real/target.dbn")), fx::ReadFileBytes(dir_.File("private.dbn")));
  EXPECT_EQ(fx::ReadFileBytes(dir_.File("real/new.dbn")), fx::ReadFileBytes(dir_.File("private.dbn")));
  // Nothing is left beside the targets.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("real")), {}), 2);
}

// Regression inputs (in the merge's fuzz corpus): each refused, naming the
// input and what is wrong with it.
TEST_F(MergeFiles, HostileInputsAreRefusedNamingTheInput) {
  // The corpus directory comes from the environment, and the test fails when it is unset. The
  // check has to precede any use of file(), as building a std::string from a null pointer is
  // undefined.
  const char* corpus = std::getenv("QV_FUZZ_CORPUS_DIR");
  ASSERT_NE(corpus, nullptr);
  auto file = [&](const std::string& name) { return std::string(corpus) + "/dbn_merge/" + name; };
  struct Case {
    std::vector<std::string> files;
    bool overlap;
    std::string message;
  };
  const std::string wrap3 = file("merge_size_wrap_in3_2p63.dbn");
  const std::string v79 = file("merge_unordered_map_at_v79.dbn");
  const std::string vsnodes = file("merge_slow_vsnodeinfo_16384_empty_fb978ba9.dbn");
  const std::string topos = file("merge_slow_topoinfo_65504_empty_c59d9348.dbn");
  // In the first case the inputs are stacked: 2^62 + 2^63 still fits in 64 bits, and the third
  // segment brings the sum to 2^64 + 2^62. That is why DBN 3 is the one named. Unchecked 64-bit
  // arithmetic would wrap to 2^62 and look harmless.
  const std::vector<Case> cases = {
      // DDR segments of 2^62, 2^63 and 2^63 bytes laid one after the other.
      {{file("merge_size_wrap_in1_2p62.dbn"), file("merge_size_wrap_in2_2p63.dbn"), wrap3},
       false,
       "compute_new_local_segments: At DbnMain::topoInfo[0].DbnTopoInfo::vsnodeInfo[0].DbnVsnodeInfo::segments[0] in "
       "DBN 3 (\"" + wrap3 + "\"): merged segment 0 of vsnode 0 would be larger than 2^64 bytes"},
      {{v79}, true, "merge_dbns: In DBN 1 (\"" + v79 + "\"), symbol 0 \"x\" has invalid segment ID 0 for vsnode 0!"},
      {{file("merge_slow_topoinfo_8160_empty_8b8c19e1.dbn")}, true,
       "merge_dbns: Expected exactly one topoInfo in DBN 1 (\"" + file("merge_slow_topoinfo_8160_empty_8b8c19e1.dbn") +
           "\"), but got 8160"},
      // 65,504 empty topology records in 2,637 bytes, 16,384 empty vsnode
      // records in 292 bytes: more than the file's size allows to be read.
      {{topos}, true,
       "merge_dbns: malformed input DBN \"" + topos +
           "\": Exceeded message traversal limit.  See capnp::ReaderOptions."},
      {{vsnodes}, true,
       "merge_dbns: malformed input DBN \"" + vsnodes +
           "\": Exceeded message traversal limit.  See capnp::ReaderOptions."},
  };
  for (const Case& c : cases) {
    dbn_merging_options options;
    options.overlap_segments = c.overlap;
    // Every input gets a main schedule name of its own, keyed by its zero-based position, while
    // the messages count DBNs from 1.
    for (uint32_t i = 0; i < c.files.size(); ++i) options.main_schedule_names[i] = "main" + std::to_string(i);
    EXPECT_FALSE(merge_dbns(c.files, dir_.File("out.dbn"), err_, &options));
    EXPECT_EQ(std::string(err_), c.message);
  }
  // Laid over each other, the same segments fit.
  dbn_merging_options overlapping;
  // overlap_segments keeps its default here. Segments laid over each other need only the room of
  // the largest, 2^63 bytes, so the inputs refused above now merge.
  for (uint32_t i = 0; i < 3; ++i) overlapping.main_schedule_names[i] = "main" + std::to_string(i);
  EXPECT_TRUE(merge_dbns(cases[0].files, dir_.File("out.dbn"), err_, &overlapping)) << err_;
}

}  // namespace
}  // namespace dbn_merge
