/*
 * Writes a failed check to stderr as a pair of "[error]" entries, first the place and condition,
 * then the message; one entry point then returns to its caller, the other throws PatchFailure.
 */
#include "common/dbn/src/lib/patching/internal/PatchReport"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace dbn_utils::merge_internal {
namespace {

std::mutex report_mutex;

// `after_condition` must bring the newline that ends the first entry, since the second "[error] "
// is appended straight after it.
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
  // Locked only once the text is complete, so pairs from different threads cannot interleave here.
  const std::lock_guard<std::mutex> lock(report_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void report_failure(const char* file, int line, std::string_view condition, std::string_view message) {
  write_pair(file, line, condition, ".\n", message);
}

void fatal_failure(const char* file, int line, std::string_view condition, std::string_view message) {
  // Written before the throw, so the report is out even if a catcher drops the exception.
  write_pair(file, line, condition, "\n", message);
  // The patching threads hand it to patch_dbn, which answers it as its
  // failure status.
  throw PatchFailure(std::string(message));
}

}  // namespace dbn_utils::merge_internal
