#include "qvbase/sys/Files"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qv {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

RegularFile open_regular_file(char const* path) {
  RegularFile file;
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    file.error = errno;
    return file;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    file.error = errno;
    return file;
  }
  if (!S_ISREG(status.st_mode)) {
    file.not_regular = true;
    return file;
  }
  // Reads of the file that is kept block as any other file's would.
  int const flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    file.error = errno;
    return file;
  }
  file.fd = std::move(fd);
  file.size = static_cast<std::uint64_t>(status.st_size);
  return file;
}

int read_to_end(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace qv
