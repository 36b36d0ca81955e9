// The downgrading writer: which version the written file carries, that the
// caller's message keeps its own, and that a failed write replaces nothing
// and names the path and the error number.
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "dbn_capnp/dbn.capnp.h"
#include "platform/downgrade/downgrade_dbn.h"
#include "testing/dbn_fixtures/DbnFixture.h"

namespace downgrade {
namespace {

namespace fx = qv::testing::dbn;

std::unique_ptr<capnp::MallocMessageBuilder> BuildMessage(const fx::Program& program) {
  auto message = fx::NewMessage();
  fx::Build(program, message->initRoot<dbn2_0_0::DbnMain>());
  return message;
}

// The names in `dir`, "." and ".." left out.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::array<uint32_t, 3> version_of(dbn2_0_0::DbnMain::Reader root) {
  auto v = root.getIdentHeader().getVersion();
  return {v.getMajor(), v.getMinor(), v.getPatch()};
}

std::array<uint32_t, 3> file_version(const std::string& path) {
  const std::string bytes = fx::ReadFileBytes(path);
  kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8);
  capnp::FlatArrayMessageReader reader(words);
  return version_of(reader.getRoot<dbn2_0_0::DbnMain>());
}

TEST(DowngradeDbnTest, WritesTheOlderOfTheTwoVersions) {
  struct Case {
    Version target;
    bool downgraded;
    std::array<uint32_t, 3> written;
  };
  const Case cases[] = {
      {{2, 24, 0}, true, {2, 24, 0}},   // older minor
      {{1, 99, 9}, true, {1, 99, 9}},   // older major
      {{2, 30, 0}, false, {2, 30, 0}},  // the same
      {{2, 30, 1}, false, {2, 30, 0}},  // newer patch: never upgraded
      {{3, 0, 0}, false, {2, 30, 0}},
  };
  fx::TempDir dir;
  for (const Case& c : cases) {
    fx::Program program;
    program.version = std::array<uint32_t, 3>{2, 30, 0};
    auto message = BuildMessage(program);
    const std::string path = dir.File("out.dbn");
    EXPECT_EQ(downgrade_dbn(*message, path, c.target), c.downgraded) << c.target.major << "." << c.target.minor;
    EXPECT_EQ(file_version(path), c.written);
    EXPECT_EQ(version_of(message->getRoot<dbn2_0_0::DbnMain>()), (std::array<uint32_t, 3>{2, 30, 0}));
  }
}

TEST(DowngradeDbnTest, MessageWithoutVersionIsWrittenAsItIs) {
  fx::Program program;
  program.version.reset();
  auto message = BuildMessage(program);
  fx::TempDir dir;
  EXPECT_FALSE(downgrade_dbn(*message, dir.File("a.dbn"), Version{1, 0, 0}));
  EXPECT_FALSE(message->getRoot<dbn2_0_0::DbnMain>().hasIdentHeader());
  struct stat st {};
  EXPECT_EQ(::stat(dir.File("a.dbn").c_str(), &st), 0);
}

TEST(DowngradeDbnTest, FailedWriteThrowsAndKeepsTheOldFile) {
  fx::TempDir dir;
  auto message = BuildMessage(fx::Program{});
  // No such directory: nothing can be created beside the path.
  const std::string missing = dir.File("none/combined.dbn");
  try {
    downgrade_dbn(*message, missing, Version{2, 24, 0});
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "Can't write DBN file \"" + missing + "\" (errno 2): No such file or directory");
  }
  // A directory in the way: the rename fails and the directory stays.
  const std::string blocked = dir.File("combined.dbn");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  EXPECT_THROW(downgrade_dbn(*message, blocked, Version{2, 24, 0}), std::system_error);
  struct stat st {};
  ASSERT_EQ(::stat(blocked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"combined.dbn"});
}

}  // namespace
}  // namespace downgrade
