/*
 * Wraps POSIX file calls and reports a failed one by its errno value. A path is opened and
 * accepted only if it is a regular file; the descriptor can then be read to its end into a string
 * or copied to another descriptor. Reading and copying start at the descriptors' current offsets,
 * and a call interrupted by a signal is retried.
 */
#include "qvbase/sys/Files"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qv {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or the object would keep a dead
  // number.
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

RegularFile open_regular_file(char const* path) {
  RegularFile file;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the type check below
  // can reject it.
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
    // A directory or device sets this flag and no errno value, so callers have to test both.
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
      // Appending keeps what `text` held before, and after a failure it also holds the bytes read
      // so far.
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

namespace {

CopyFailure copy_through_buffer(int from, int to) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    ssize_t const got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // The second member tells the sides apart: true for a failed read, false for a failed write.
    if (got < 0) return {errno, true};
    if (got == 0) return {};
    // A write may take less than it was given: with 100 bytes read and 60 written, the next turn
    // writes 40 from offset 60.
    for (ssize_t done = 0; done < got;) {
      ssize_t const put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return {errno, false};
      done += put;
    }
  }
}

}  // namespace

CopyFailure copy_to_end(int from, int to) {
  for (;;) {
    // One call may copy less than the 1 GiB asked for, so only a count of 0 means the end.
    ssize_t const copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return {};
    if (errno == EINTR) continue;
    // Not offered between these files: the plain copy starts where this
    // one stopped, both offsets being the descriptors' own.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return copy_through_buffer(from, to);
    }
    return {errno, false};
  }
}

}  // namespace qv
