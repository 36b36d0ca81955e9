// The private copy of a safetensors header: the first input byte says how
// many bytes the file lost after it was sized (the size given to the reader
// is the real one plus that byte), the rest is the file. The copy is read
// with pread from the file itself: a file cut short is refused, never read
// past. An accepted copy is then read in place and as a whole document; both
// readings must agree.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/MemInput.h"
#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/SafetensorsHeaderCopy"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "qvbase/sys/FuzzEscape"

namespace {

const qv::fuzzing::MemInput& input() {
  static const qv::fuzzing::MemInput in("safetensors_header_copy_fuzz_input");
  return in;
}

using Entries = std::map<std::string, kivo::mox_api::SafetensorsTensor>;

template <typename Read>
std::string outcome_of(Read read) {
  try {
    const Entries entries = read();
    std::string out = "opens:";
    for (const auto& [name, entry] : entries) out += " " + name + "=" + nlohmann::json(entry).dump();
    return out;
  } catch (const nlohmann::json::exception& e) {
    return "json " + std::to_string(e.id);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (!input().write(data + 1, size - 1)) return 0;
  const std::string path = input().path();
  const uint64_t claimed = (size - 1) + data[0];
  qv::fuzz::run_escapable([&] {
    using namespace kivo::mox_api::safetensors_internal;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::string header;
    try {
      header = read_header_copy(fd, claimed, path);
    } catch (const std::runtime_error&) {
      ::close(fd);
      return;
    }
    ::close(fd);
    if (8 + header.size() > size - 1) std::abort();  // a copy of more than the file held
    const auto* text = reinterpret_cast<const std::byte*>(header.data());
    const uint64_t data_size = claimed - 8 - header.size();
    const std::string kept = outcome_of([&] { return read_header_kept(text, header.size(), data_size, path); });
    const std::string whole = outcome_of([&] { return read_header_document(text, header.size(), data_size, path); });
    if (kept != whole) std::abort();
  });
  return 0;
}
