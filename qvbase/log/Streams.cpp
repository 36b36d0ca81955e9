#include "qvbase/log/internal/Streams"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

#include "qvbase/log/internal/Settings"
#include "qvbase/log/internal/StackTrace"

namespace qv::log_internal {
namespace {

// The logger cannot report its own failure through itself.
[[noreturn]] void write_failed(int err) {
  std::fputs("Fatal error while trying to write a log: ", stderr);
  std::fputs(std::strerror(err), stderr);
  std::fputs("\nNote: this error intentionally side-steps the logging framework.\n"
             "Logs may be in an incomplete or broken state as a result, sorry.\n"
             "==== Backtrace ====\n",
             stderr);
  std::fflush(stderr);
  print_stack_trace_to_stderr();
  std::terminate();
}

}  // namespace

FdStream::FdStream(std::FILE* stream, bool owns)
    : fd_(::fileno(stream)), owns_(owns), stream_(owns ? stream : nullptr) {
  probe();
}

FdStream::FdStream(int fd) : fd_(fd), owns_(true) { probe(); }

void FdStream::probe() {
  is_tty_ = ::isatty(fd_) == 1;
  struct stat st;
  is_regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

FdStream::~FdStream() {
  if (!owns_) return;
  // A failed close is not retried: the descriptor is gone either way.
  int const rc = stream_ != nullptr ? std::fclose(stream_) : ::close(fd_);
  if (rc != 0 && errno != EINTR) write_failed(errno);
}

void FdStream::write(std::string_view text) {
  if (text.empty()) return;
  char const* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed(errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (is_regular_) {
    while (::fsync(fd_) != 0) {
      if (errno == EINTR) continue;
      // The descriptor was moved onto something without a disk behind it (a
      // pipe, /dev/null): the text is written, there is just nothing to sync.
      if (errno == EINVAL || errno == ENOTSUP) break;
      write_failed(errno);
    }
  }
}

bool FdStream::should_color() const {
  switch (settings().color) {
    case ColorMode::kNever:
      return false;
    case ColorMode::kAlways:
      return true;
    case ColorMode::kStdFd:
      return fd_ < 3 || is_tty_;
    case ColorMode::kTerminal:
      break;
  }
  return is_tty_;
}

}  // namespace qv::log_internal
