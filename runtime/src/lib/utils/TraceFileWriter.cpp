#include "runtime/src/lib/utils/internal/TraceFileWriter"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "qvbase/sys/Files"

namespace kivo::runtime::utils::trace_file_internal {
namespace {

// The file a write replaces: the destination, or the file a link there
// leads to, and its mode when it exists.
struct Destination {
  std::string target;
  std::optional<mode_t> mode;  // none: no file there yet
};

// The file a link leads to, so that the rename replaces that file and not
// the link; anything else as given.
std::string resolved_target(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return path;
  return real;
}

// Opened without waiting (a FIFO without a reader refuses at once, with
// ENXIO), and only to see what is there: a FIFO with a reader, a device or a
// socket is refused as the system refuses the open of a socket.
std::optional<TraceFileError> inspect(const std::string& path, Destination& destination) {
  destination.target = resolved_target(path);
  const qv::UniqueFd fd(::open(destination.target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return TraceFileError{path, false, errno};
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return TraceFileError{path, false, errno};
  if (!S_ISREG(status.st_mode)) return TraceFileError{path, false, ENXIO};
  destination.mode = status.st_mode & 07777;
  return std::nullopt;
}

std::string directory_of(const std::string& target) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : target.substr(0, slash);
}

std::string base_name_of(const std::string& target) {
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// A new hidden file beside `target`, made with 0666 so that the caller's
// umask (and a default ACL) gives it the mode any file of theirs gets.
qv::UniqueFd create_beside(const std::string& target, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2);
  const std::string prefix = directory_of(target) + "/." + base_name_of(target) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix;
    for (int k = 0; k < 6; ++k) name += kLetters[letter(device)];
    qv::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd || errno != EEXIST) return fd;
  }
  return qv::UniqueFd();
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    text.remove_prefix(static_cast<size_t>(put));
  }
  return 0;
}

// Every piece, on storage; 0 or the errno of the step that failed.
int fill(qv::UniqueFd fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (const int error = write_all(fd.get(), piece); error != 0) return error;
  }
  if (::fsync(fd.get()) != 0) return errno;
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<TraceFileError> write_whole(const std::string& path, std::initializer_list<std::string_view> pieces) {
  Destination destination;
  if (std::optional<TraceFileError> refused = inspect(path, destination)) return refused;
  std::string staged;
  qv::UniqueFd fd = create_beside(destination.target, staged);
  if (!fd) return TraceFileError{path, false, errno};
  if (destination.mode.has_value()) (void)::fchmod(fd.get(), *destination.mode);
  int error = fill(std::move(fd), pieces);
  if (error == 0 && ::rename(staged.c_str(), destination.target.c_str()) != 0) error = errno;
  if (error == 0) return std::nullopt;
  (void)::unlink(staged.c_str());
  return TraceFileError{path, true, error};
}

}  // namespace kivo::runtime::utils::trace_file_internal
