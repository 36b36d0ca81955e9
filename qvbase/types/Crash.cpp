#include "qvbase/types/Crash"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "qvbase/sys/FuzzEscape"

namespace qv::qvbase_internal {

namespace {

// Writes every byte with raw write calls: no stdio lock, no allocation, and a
// partial or interrupted write is simply continued.
void write_all(iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(STDERR_FILENO, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

iovec part(void const* data, std::size_t size) { return iovec{const_cast<void*>(data), size}; }

}  // namespace

void crash(std::string_view message, SourceLocation location) {
  char line[16];
  auto line_end = std::to_chars(line, line + sizeof line, location.line()).ptr;
  char const* file = location.file_name();
  iovec parts[] = {
      part("fatal error: ", 13),
      part(message.data(), message.size()),
      part("\nat: ", 5),
      part(file, std::strlen(file)),
      part(":", 1),
      part(line, static_cast<std::size_t>(line_end - line)),
      part("\n", 1),
  };
  write_all(parts, static_cast<int>(sizeof parts / sizeof parts[0]));
#if defined(QV_FUZZ)
  fuzz::escape_if_armed();
#endif
  std::quick_exit(1);
}

}  // namespace qv::qvbase_internal
