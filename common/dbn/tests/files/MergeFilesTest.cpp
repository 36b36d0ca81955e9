// The file forms of the merge: opening, failures that leave the output alone,
// malformed input.
#include <gtest/gtest.h>

#include <cerrno>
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
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }

  fx::TempDir dir_;
  char err_[1024] = {};
};

TEST_F(MergeFiles, MergesFilesIntoAReadableFile) {
  fx::Program p;
  p.metadata = {fx::MetadataEntry::KeyValue("k", "v")};
  fx::WriteProgram(p, dir_.File("a.dbn"));
  fx::WriteProgram(p, dir_.File("b.dbn"), {.segment_words = 16});
  ASSERT_TRUE(merge(dir_.File("a.dbn"), dir_.File("b.dbn"), dir_.File("out.dbn"), err_, nullptr)) << err_;

  dbn_utils::DbnBuilderObject merged;
  ASSERT_TRUE(dbn_utils::read_dbn(merged, dir_.File("out.dbn"), err_)) << err_;
  EXPECT_EQ(merged.root.getTopoInfo()[0].getMetadata().size(), 2u);
  EXPECT_EQ(merged.root.getIdentHeader().getVersion().getMinor(), 30u);
  // No temporary file is left beside the output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 3);

  ASSERT_TRUE(edit(dir_.File("a.dbn"), dir_.File("edited.dbn"), nullptr, nullptr));
}

TEST_F(MergeFiles, AMissingInputStopsBeforeLaterOnes) {
  fx::WriteProgram(fx::Program{}, dir_.File("a.dbn"));
  EXPECT_FALSE(merge_dbns({dir_.File("a.dbn"), dir_.File("missing.dbn"), "/nonexistent-dir/c.dbn"},
                          dir_.File("out.dbn"), err_, nullptr));
  EXPECT_EQ(std::string(err_),
            "Can't open input dbn file \"" + dir_.File("missing.dbn") + "\" for merging: " + std::strerror(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.dbn")));
}

TEST_F(MergeFiles, AFailedMergeLeavesTheOutputAlone) {
  fx::Program a;
  a.target = fx::DbnTargetDev::JY;
  fx::Program b;
  b.target = fx::DbnTargetDev::JYE;
  fx::WriteProgram(a, dir_.File("a.dbn"));
  fx::WriteProgram(b, dir_.File("b.dbn"));
  EXPECT_FALSE(merge(dir_.File("a.dbn"), dir_.File("b.dbn"), dir_.File("new.dbn"), err_, nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.dbn")));

  fx::WriteFileBytes(dir_.File("old.dbn"), "previous contents");
  EXPECT_FALSE(merge(dir_.File("a.dbn"), dir_.File("b.dbn"), dir_.File("old.dbn"), err_, nullptr));
  EXPECT_EQ(fx::ReadFileBytes(dir_.File("old.dbn")), "previous contents");
}

TEST_F(MergeFiles, AnUnwritableOutputIsReported) {
  fx::WriteProgram(fx::Program{}, dir_.File("a.dbn"));
  const std::string out = dir_.File("no-such-dir/out.dbn");
  EXPECT_FALSE(edit(dir_.File("a.dbn"), out, err_, nullptr));
  EXPECT_EQ(std::string(err_), "Can't open output dbn file \"" + out + "\": " + std::strerror(ENOENT));
}

TEST_F(MergeFiles, MalformedInputIsAFailedMergeNotAnException) {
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
    bool ok = true;
    EXPECT_NO_THROW(ok = edit(dir_.File("bad.dbn"), dir_.File("out.dbn"), err_, nullptr)) << i;
    EXPECT_FALSE(ok) << i;
    EXPECT_EQ(std::string(err_).rfind("merge_dbns: malformed input DBN", 0), 0u) << i << ": " << err_;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out.dbn")));
  }
  EXPECT_EQ(std::string(err_), "merge_dbns: malformed input DBN \"" + dir_.File("bad.dbn") +
                                   "\": the segment table announces 17179869184 bytes of segments but the file "
                                   "holds 8 bytes");
}

}  // namespace
}  // namespace dbn_merge
