/*
 * Provides process-wide facts, memory figures and the way the process ends. Memory use is read
 * from a file of page counts and scaled to bytes, and a file that can't be opened or parsed ends
 * in a crash report.
 */
#include "qvbase/sys/Process"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qvbase/strings/FormatAdapters"
#include "qvbase/sys/FuzzEscape"
#include "qvbase/types/SourceLocation"

namespace qv {

// Read once during static initialisation, so a forked child still sees its parent's value.
std::int32_t const kPid = static_cast<std::int32_t>(::getpid());
std::int64_t const kBytesPerPage = ::sysconf(_SC_PAGESIZE);

void abort() {
#if defined(QV_FUZZ)
  // This has to come first: it may throw, and nothing after it returns.
  fuzz::escape_if_armed();
#endif
  // PTRACE_TRACEME fails exactly when a tracer is already attached.
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
    // Without a tracer the process ends with status 1, running no static destructors; with one,
    // SIGABRT from std::abort stops in the debugger.
    std::quick_exit(1);
  }
  std::abort();
}

std::int32_t tid() {
  for (;;) {
    long id = ::syscall(SYS_gettid);
    if (id >= 0) return static_cast<std::int32_t>(id);
    if (errno != EINTR) return -1;
  }
}

MemoryUsage MemoryUsage::stat() { return process_internal::stat_file("/proc/self/statm"); }

namespace process_internal {

MemoryUsage stat_file(char const* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    qvbase_internal::crash(format("Can't open {}: {}", path, std::strerror(errno)),
                           SourceLocation::current());
  }
  MemoryUsage usage;
  // `%*s` skips the fifth column and is not counted, so six columns give a result of 5.
  int const read = std::fscanf(file, "%lu %lu %lu %lu %*s %lu", &usage.size, &usage.resident,
                               &usage.shared, &usage.text, &usage.data);
  if (read != 5) {
    // Saved first because fclose may overwrite errno.
    int const err = errno;
    std::fclose(file);
    qvbase_internal::crash(format("Can't read {}: {}", path, std::strerror(err)),
                           SourceLocation::current());
  }
  std::fclose(file);
  auto const page = static_cast<std::uint64_t>(kBytesPerPage);
  // With 4096-byte pages, a count of 250 becomes 1024000 bytes.
  usage.size *= page;
  usage.resident *= page;
  usage.shared *= page;
  usage.text *= page;
  usage.data *= page;
  return usage;
}

}  // namespace process_internal
}  // namespace qv
