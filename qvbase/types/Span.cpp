/*
 * Turns a failed span bounds check into a readable message and hands it to crash, which prints it
 * with the given location and ends the process.
 */
#include "qvbase/types/Span"

#include <cstdio>

#include "qvbase/types/Crash"

namespace qv::span_internal {

void bounds_check_fail(std::uint64_t size, std::uint64_t start, std::uint64_t count, SourceLocation location) {
  // A fixed buffer keeps this path free of allocation; longer text is cut.
  char message[128];
  // A count of one is worded as a single element: start 5 in size 3 reads "accessed element 5 in
  // span of size 3". A count of zero takes the range wording.
  if (count == 1) {
    std::snprintf(message, sizeof message, "bounds check failed: accessed element %lu in span of size %lu",
                  static_cast<unsigned long>(start), static_cast<unsigned long>(size));
  } else {
    std::snprintf(message, sizeof message,
                  "bounds check failed: accessed range [%lu, %lu] (%lu elements) in span of size %lu",
                  static_cast<unsigned long>(start), static_cast<unsigned long>(start + count),
                  static_cast<unsigned long>(count), static_cast<unsigned long>(size));
  }
  qvbase_internal::crash(message, location);
}

}  // namespace qv::span_internal
