/*
 * Lets a test mount, fill and detach file systems without the rest of the machine seeing it.
 * EnterPrivateMountNamespace comes first: it needs the privilege to unshare mounts, and marking
 * the whole tree private stops later mounts from propagating back to the parent namespace.
 */
#include "testing/support/PrivateMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv::testing {

bool EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MountTmpfs(const std::string& directory, const std::string& options) {
  return ::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool RemountReadOnly(const std::string& directory) {
  return ::mount("tmpfs", directory.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool Unmount(const std::string& directory) { return ::umount2(directory.c_str(), MNT_DETACH) == 0; }

// Succeeds only when a write ends in ENOSPC. The filler file stays behind, since removing it would
// free the space.
bool FillFileSystem(const std::string& directory) {
  const int fd = ::open((directory + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  for (;;) {
    const ssize_t put = ::write(fd, block.data(), block.size());
    if (put > 0) continue;
    if (put < 0 && errno == EINTR) continue;
    const bool full = put < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
  }
}

}  // namespace qv::testing
