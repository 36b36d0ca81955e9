/*
 * Keeps a file under a private name beside its public path until it is ready to be seen. claim()
 * creates the private file, publish() gives its bytes a second name and renames that over the
 * public path, and the destructor removes the private name. The private file therefore stays
 * readable after publishing, for as long as the object lives.
 */
#include "mox_api/src/lib/session/internal/PrivateFile"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "mox_api/src/lib/internal/MoxLog"
#include "qvbase/sys/Files"

namespace kivo::mox_api::session_internal {
namespace {

[[noreturn]] void throw_write_failure(const std::string& public_path, int error) {
  log_internal::throw_error("Mox API: Failed to write DBN file " + log_internal::double_quoted(public_path) + ": " +
                            std::strerror(error));
}

// "out/a.dbn" gives "out/.a.dbn.XXXXXX", and "a.dbn" gives ".a.dbn.XXXXXX". Staying in the same
// directory lets publish() link and rename within one file system; mkostemp needs the six X at the
// end.
std::string private_pattern(const std::string& public_path) {
  const size_t slash = public_path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return public_path.substr(0, name) + "." + public_path.substr(name) + ".XXXXXX";
}

// A second name for the bytes at `from`, at `to` (which must not exist): a
// hard link, or a copy where the file system has none.
int second_name(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  // Only these errors mean that a link cannot be had here and a copy may still work; others go
  // back to the caller.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
  const qv::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!source || ::fstat(source.get(), &status) != 0) return errno;
  // O_EXCL makes the copy fail on an existing name just as link() does.
  const qv::UniqueFd copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777));
  if (!copy) return errno;
  const qv::CopyFailure failed = qv::copy_to_end(source.get(), copy.get());
  // A partial copy must not remain under the second name.
  if (failed.error != 0) ::unlink(to.c_str());
  return failed.error;
}

}  // namespace

PrivateFile::PrivateFile(std::string public_path, std::string path)
    : public_path_(std::move(public_path)), path_(std::move(path)) {}

// The exchange leaves the source's path empty, which its destructor reads as nothing to remove; a
// plain move would not promise that.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : public_path_(std::move(other.public_path_)), path_(std::exchange(other.path_, std::string())) {}

PrivateFile::~PrivateFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

PrivateFile PrivateFile::claim(std::string public_path) {
  std::string path = private_pattern(public_path);
  // mkostemp writes the chosen name into `path` itself. The descriptor closes on return, but the
  // file stays and holds the name.
  const qv::UniqueFd claimed(::mkostemp(path.data(), O_CLOEXEC));
  if (!claimed) throw_write_failure(public_path, errno);
  return PrivateFile(std::move(public_path), std::move(path));
}

void PrivateFile::publish() const {
  // The private name is this process's alone, so this one is too.
  const std::string staged = path_ + ".published";
  if (const int error = second_name(path_, staged); error != 0) throw_write_failure(public_path_, error);
  if (::rename(staged.c_str(), public_path_.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(staged.c_str());
    throw_write_failure(public_path_, error);
  }
}

}  // namespace kivo::mox_api::session_internal
