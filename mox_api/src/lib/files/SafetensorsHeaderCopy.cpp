/*
 * Copies a safetensors header into a string of its own, so that it is checked and parsed from
 * bytes that cannot change meanwhile. The 8-byte length field is read and bounded first, then the
 * text behind it; failures throw with the file's path.
 */
#include "mox_api/src/lib/files/internal/SafetensorsHeaderCopy"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "mox_api/src/lib/internal/JsonErrors"
#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api::safetensors_internal {
namespace {

using json_internal::quoted_name;
using log_internal::throw_error;

// Reads `length` bytes at `offset` into `out`; refuses a failed read and one
// that ends early (the file shrank since it was sized).
void read_exactly(int fd, char* out, uint64_t length, uint64_t offset, std::string const& path) {
  // pread may return fewer bytes than asked for, so the loop moves on by what it got. An empty
  // header reads nothing.
  while (length > 0) {
    ssize_t const got = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw_error("Unable to read the header of safetensors file " + quoted_name(path) + ": " + std::strerror(errno));
    }
    if (got == 0) {
      throw_error("Unable to read the header of safetensors file " + quoted_name(path) +
                  ": the file ended before its header did (was it cut short while it was read?)");
    }
    out += got;
    length -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

}  // namespace

std::string read_header_copy(int fd, uint64_t size, std::string const& path) {
  if (size < 8) throw_error("Safetensors file " + quoted_name(path) + " must be at least 8 bytes!");
  unsigned char length_field[8];
  read_exactly(fd, reinterpret_cast<char*>(length_field), sizeof length_field, 0, path);
  uint64_t n = 0;
  // The length is little-endian, so the highest byte goes in first: bytes 10 01 hex followed by
  // zeros give 1 * 256 + 16 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | length_field[i];
  // The size check above keeps size - 8 from wrapping. This one must precede the allocation, which
  // would otherwise take any length the file claims; a 100-byte file allows at most 92.
  if (n > size - 8) throw_error("Safetensors file " + quoted_name(path) + " has a header larger than the file!");
  std::string text(n, '\0');
  read_exactly(fd, text.data(), n, 8, path);
  return text;
}

}  // namespace kivo::mox_api::safetensors_internal
