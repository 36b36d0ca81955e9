// File systems of a test's own, for failures a root process cannot meet on
// the shared ones: a full or read-only file system. Call from a child
// process (RunInChild): the mount namespace it enters is that process's.
//
//   if (!qv::testing::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace";
//   ASSERT_TRUE(qv::testing::MountTmpfs(dir, "size=64k"));
#pragma once

#include <string>

namespace qv::testing {

// Gives this process a mount namespace of its own whose mounts reach no
// other process. False when the system refuses (no CAP_SYS_ADMIN).
bool EnterPrivateMountNamespace();

// Mounts a tmpfs with `options` ("size=64k", "ro") over `directory`.
bool MountTmpfs(const std::string& directory, const std::string& options);

// Makes the file system mounted over `directory` read-only.
bool RemountReadOnly(const std::string& directory);

// Detaches what is mounted over `directory`.
bool Unmount(const std::string& directory);

// Fills the file system holding `directory` with one file of its own, until
// the system refuses a byte more (ENOSPC).
bool FillFileSystem(const std::string& directory);

}  // namespace qv::testing
