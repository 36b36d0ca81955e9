/*
 * Copies a message into a caller's error buffer, cut to kErrorBufferSize - 1 bytes and zero-filled
 * after it, so it always ends in a NUL.
 */
#include "common/dbn/src/lib/internal/ErrorBuffer"

#include <algorithm>
#include <cstring>

namespace dbn_merge::merge_internal {

void write_error(char* err, std::string_view text) {
  if (err == nullptr) return;
  const std::size_t n = std::min(text.size(), kErrorBufferSize - 1);
  std::memcpy(err, text.data(), n);
  std::memset(err + n, 0, kErrorBufferSize - n);
}

}  // namespace dbn_merge::merge_internal
