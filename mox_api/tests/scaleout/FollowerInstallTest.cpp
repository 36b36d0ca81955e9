// The follower program sits where launch_follower looks for it under
// INSTALL_ROOT: bin/mox-follower of the build tree, executable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kivo/mox_api/MPIUtil"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_api::test {
namespace {

namespace fs = std::filesystem;

TEST(FollowerInstall, ProgramIsWhereLaunchLooks) {
  const fs::path program = QV_MOX_FOLLOWER_PATH;
  EXPECT_EQ(program.filename(), "mox-follower");
  EXPECT_EQ(program.parent_path().filename(), "bin");
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  // Under another root the program is missing, and launch says where it looked.
  const qv::testing::ChildResult child = qv::testing::RunInChild([] {
    ::setenv("PMI_RANK", "1", 1);
    ::setenv("PMI_SIZE", "2", 1);
    ::setenv("INSTALL_ROOT", "/nonexistent-root", 1);
    try {
      launch_follower("");
    } catch (const std::runtime_error& e) {
      std::fputs(e.what(), stderr);
    }
  });
  EXPECT_NE(child.err.find("Mox-follower binary not found at: /nonexistent-root/bin/mox-follower"), std::string::npos)
      << child.err;
}

}  // namespace
}  // namespace kivo::mox_api::test
