// The safetensors reader on arbitrary files: opened read-only and writable
// (which also refuses overlapping entries), then every entry's checked byte
// view and its JSON form read back. The reader's own refusals and the JSON
// library's exceptions are the specified answers to bad input. Whatever the
// direct scan of plain headers accepts, the JSON document must read to the
// same entries; a disagreement is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/MemInput.h"
#include "kivo/mox_api/Safetensors"
#include "mox_api/src/lib/files/internal/SafetensorsPlainHeader"
#include "mox_api/src/lib/files/internal/SafetensorsReader"
#include "qvbase/sys/FuzzEscape"

namespace {

const qv::fuzzing::MemInput& input() {
  static const qv::fuzzing::MemInput in("safetensors_fuzz_input");
  return in;
}

kivo::runtime::utils::Profiler& profiler() {
  static kivo::runtime::utils::Profiler p;
  return p;
}

void use_entries(kivo::mox_api::SafetensorsFile& file) {
  using namespace kivo::mox_api;
  for (auto const& [name, tensor] : file.tensors) {
    qv::Result<qv::span<std::byte const>> view = file.bytes(name);
    if (view.is_ok() && !view->empty()) {
      volatile std::byte last = (*view)[view->size() - 1];
      (void)last;
    }
    if (file.mapping.writable) (void)file.mutable_bytes(name).is_ok();
    (void)nlohmann::json(tensor).get<SafetensorsTensor>();
  }
  (void)file.sync().is_ok();
}

void open_and_use(const std::string& path, bool writable) {
  try {
    kivo::mox_api::SafetensorsFile file = kivo::mox_api::safetensors_internal::open_safetensors_file(
        path, {.writable = writable, .populate = false}, profiler());
    use_entries(file);
  } catch (const nlohmann::json::exception&) {
  } catch (const std::runtime_error&) {
  }
}

void compare_plain_scan(const uint8_t* data, size_t size) {
  using namespace kivo::mox_api::safetensors_internal;
  if (size < 8) return;
  uint64_t n = 0;
  std::memcpy(&n, data, sizeof(n));  // little-endian, as the host
  if (n > size - 8) return;
  const auto* text = reinterpret_cast<const std::byte*>(data + 8);
  const auto plain = read_plain_header(std::string_view(reinterpret_cast<const char*>(text), n), size - 8 - n);
  if (!plain) return;
  try {
    if (read_header_document(text, n, size - 8 - n, "fuzz input") != *plain) std::abort();
  } catch (...) {
    std::abort();  // the scan accepted a header the document refuses
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!input().write(data, size)) return 0;
  const std::string path = input().path();
  qv::fuzz::run_escapable([&] {
    open_and_use(path, false);
    open_and_use(path, true);
    compare_plain_scan(data, size);
  });
  return 0;
}
