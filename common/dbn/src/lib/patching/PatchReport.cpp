#include "common/dbn/src/lib/patching/internal/PatchReport"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#if defined(QV_FUZZ)
// Defined by the fuzz targets that merge programs (fuzz/DbnFatalThrows.cpp),
// found in the executable at load time; absent everywhere else.
extern "C" [[gnu::weak, gnu::visibility("default")]] bool qv_dbn_fatal_failure_throws();
#endif

namespace dbn_utils::merge_internal {
namespace {

std::mutex report_mutex;

void write_pair(const char* file, int line, std::string_view condition, const char* after_condition,
                std::string_view message) {
  std::string text = "[error] ";
  text += file;
  text += ':';
  text += std::to_string(line);
  text += ": Assert failed: ";
  text += condition;
  text += after_condition;
  text += "[error] ";
  text += message;
  text += '\n';
  const std::lock_guard<std::mutex> lock(report_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void report_failure(const char* file, int line, std::string_view condition, std::string_view message) {
  write_pair(file, line, condition, ".\n", message);
}

void fatal_failure(const char* file, int line, std::string_view condition, std::string_view message) {
  write_pair(file, line, condition, "\n", message);
#if defined(QV_FUZZ)
  // A fuzz target keeps running after a clean, specified exit on bad input:
  // the patching threads hand the exception to patch_dbn's caller, and the
  // merge turns it into its failure status. The unit tests share the fuzzing
  // build and keep the exit: only a target defines the switch.
  if (&qv_dbn_fatal_failure_throws != nullptr && qv_dbn_fatal_failure_throws()) {
    throw std::runtime_error(std::string(message));
  }
#endif
  // Other patching threads may still be running: end without running
  // destructors under them.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace dbn_utils::merge_internal
