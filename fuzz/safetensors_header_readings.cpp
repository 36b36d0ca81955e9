// The readings of a safetensors header against each other. The input is the
// data area's size (its first two bytes, little-endian) and the header text
// (the rest). The header's whole JSON document defines its entries and every
// refusal (read_header_document); whatever a faster reading accepts (the
// direct scan of plain headers, the event pass over regular ones) must be the
// document's entries, and the reading the open falls back to (the checked
// text read in place) and the open itself must end as the document does: the
// same entries, or an exception of the same kind with the same text. A
// disagreement is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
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

using Entries = std::map<std::string, kivo::mox_api::SafetensorsTensor>;

const qv::fuzzing::MemInput& input() {
  static const qv::fuzzing::MemInput in("safetensors_header_fuzz_input");
  return in;
}

kivo::runtime::utils::Profiler& profiler() {
  static kivo::runtime::utils::Profiler p;
  return p;
}

// How a reading ended: its entries, or the kind and text of what it threw.
struct Outcome {
  std::optional<Entries> entries;
  std::string thrown;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const std::function<Entries()>& read) {
  Outcome out;
  try {
    out.entries = read();
  } catch (const nlohmann::json::exception& e) {
    out.thrown = "json " + std::to_string(e.id) + ": " + e.what();
  } catch (const std::runtime_error& e) {
    out.thrown = std::string("runtime: ") + e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::mox_api::safetensors_internal;
  if (size < 2) return 0;
  const uint64_t data_size = data[0] | (uint64_t{data[1]} << 8);
  const auto* text = reinterpret_cast<const std::byte*>(data + 2);
  const uint64_t n = size - 2;
  std::string image(8, '\0');
  for (int i = 0; i < 8; ++i) image[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  image.append(reinterpret_cast<const char*>(text), n);
  image.append(data_size, '\0');
  if (!input().write(reinterpret_cast<const uint8_t*>(image.data()), image.size())) return 0;
  const std::string path = input().path();
  qv::fuzz::run_escapable([&] {
    const Outcome document = outcome_of([&] { return read_header_document(text, n, data_size, path); });
    const std::string_view header(reinterpret_cast<const char*>(text), n);
    if (auto plain = read_plain_header(header, data_size); plain && document.entries != plain) std::abort();
    if (auto regular = read_regular_header(text, n, data_size); regular && document.entries != regular) std::abort();
    if (outcome_of([&] { return read_header_kept(text, n, data_size, path); }) != document) std::abort();
    const Outcome opened = outcome_of([&] {
      return open_safetensors_file(path, {.writable = false, .populate = false}, profiler()).tensors;
    });
    if (opened != document) std::abort();
  });
  return 0;
}
