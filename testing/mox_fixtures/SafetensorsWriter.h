// Writes safetensors files for tests, benchmarks and fuzz seeds: well-formed
// ones and the malformed shapes a reader must refuse (raw header text, a
// wrong length field, explicit offsets, padding with blanks or NUL bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::mox_fixtures {

struct SafetensorsEntrySpec {
  std::string name;
  // Written as given: a known name ("F32"), an unknown one, null or a number.
  nlohmann::json dtype = "U8";
  std::vector<uint64_t> shape;
  // The entry's bytes. Without explicit offsets the entries are packed in
  // order and each covers exactly its bytes.
  std::vector<uint8_t> bytes;
  // Written as "data_offsets" instead of the packed position; any length.
  // The bytes are then placed at the first offset when it lies in the data area.
  std::optional<std::vector<uint64_t>> data_offsets;
};

enum class HeaderPadding { kNone, kBlanks, kNul };

struct SafetensorsFileSpec {
  std::vector<SafetensorsEntrySpec> entries;
  std::optional<nlohmann::json> metadata;  // "__metadata__"
  // Replaces the generated header text.
  std::optional<std::string> raw_header;
  // Pads the header text to this many bytes (when it is shorter).
  HeaderPadding padding = HeaderPadding::kNone;
  uint64_t padded_header_size = 0;
  // Written as N instead of the header's true length.
  std::optional<uint64_t> header_length;
  // The data area's size; default: up to the largest end of any entry.
  std::optional<uint64_t> data_size;
};

// A well-formed file of these entries, packed in order.
SafetensorsFileSpec packed(std::vector<SafetensorsEntrySpec> entries);

// The header text the spec describes (before padding).
std::string safetensors_header(SafetensorsFileSpec const& spec);

// The whole file.
std::string safetensors_image(SafetensorsFileSpec const& spec);

// Writes `bytes` to `path` (replacing the file); false when that fails.
bool write_bytes(std::string const& path, std::string const& bytes);

// Writes the file the spec describes.
bool write_safetensors(std::string const& path, SafetensorsFileSpec const& spec);

// `count` bytes of a value pattern, for entries whose contents
// matter only as a check (byte i is (seed + i) & 0xff).
std::vector<uint8_t> pattern_bytes(uint64_t count, uint8_t seed = 0);

}  // namespace kivo::mox_fixtures
