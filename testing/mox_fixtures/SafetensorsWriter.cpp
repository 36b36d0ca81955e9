/*
 * Builds a safetensors file in memory as an 8-byte length, a JSON header and a data area, then
 * writes it in one go. Offsets are computed once for the header and again for the data, from the
 * same spec, so the two agree. Values set in the spec replace computed ones, which lets the parts
 * contradict each other on purpose.
 */
#include "testing/mox_fixtures/SafetensorsWriter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kivo::mox_fixtures {
namespace {

// Keeps the place of the bytes apart from the offsets the header states, since given offsets may
// have any count of items.
struct Placed {
  uint64_t begin = 0;
  std::vector<uint64_t> offsets;
};

// Each entry's written offsets and where its bytes go.
std::vector<Placed> place(SafetensorsFileSpec const& spec) {
  std::vector<Placed> placed;
  uint64_t next = 0;
  for (auto const& e : spec.entries) {
    if (e.data_offsets) {
      uint64_t const begin = e.data_offsets->empty() ? 0 : (*e.data_offsets)[0];
      placed.push_back({begin, *e.data_offsets});
    } else {
      placed.push_back({next, {next, next + e.bytes.size()}});
      // Only entries without given offsets advance `next`: two such 4-byte entries get [0, 4] and
      // [4, 8] whatever stands between them.
      next += e.bytes.size();
    }
  }
  return placed;
}

uint64_t data_area_size(SafetensorsFileSpec const& spec, std::vector<Placed> const& placed) {
  if (spec.data_size) return *spec.data_size;
  uint64_t size = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    size = std::max(size, placed[i].begin + spec.entries[i].bytes.size());
    // Stated offsets may reach past the bytes: [0, 16] with 4 bytes makes a 16-byte area, the rest
    // zeros.
    if (placed[i].offsets.size() >= 2) size = std::max(size, placed[i].offsets[1]);
  }
  return size;
}

void append_u64_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

SafetensorsFileSpec packed(std::vector<SafetensorsEntrySpec> entries) {
  SafetensorsFileSpec spec;
  spec.entries = std::move(entries);
  return spec;
}

std::string safetensors_header(SafetensorsFileSpec const& spec) {
  if (spec.raw_header) return *spec.raw_header;
  std::vector<Placed> const placed = place(spec);
  nlohmann::json header = nlohmann::json::object();
  if (spec.metadata) header["__metadata__"] = *spec.metadata;
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    auto const& e = spec.entries[i];
    // Entries with the same name leave one header key, the last, though the bytes of each still go
    // into the data.
    header[e.name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", placed[i].offsets}};
  }
  return header.dump();
}

std::string safetensors_image(SafetensorsFileSpec const& spec) {
  std::string header = safetensors_header(spec);
  if (spec.padding != HeaderPadding::kNone && header.size() < spec.padded_header_size) {
    header.resize(spec.padded_header_size, spec.padding == HeaderPadding::kBlanks ? ' ' : '\0');
  }
  std::vector<Placed> const placed = place(spec);
  std::string data(data_area_size(spec, placed), '\0');
  for (size_t i = 0; i < placed.size(); ++i) {
    auto const& bytes = spec.entries[i].bytes;
    // A `data_size` smaller than the entries need cuts their bytes off here. Where entries
    // overlap, the later one wins.
    for (size_t b = 0; b < bytes.size() && placed[i].begin + b < data.size(); ++b) {
      data[placed[i].begin + b] = static_cast<char>(bytes[b]);
    }
  }
  std::string image;
  image.reserve(8 + header.size() + data.size());
  // Counts the padding as part of the header unless the spec states another length.
  append_u64_le(image, spec.header_length.value_or(header.size()));
  image += header;
  image += data;
  return image;
}

bool write_bytes(std::string const& path, std::string const& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool const written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes first so that it also happens after a short write. Its result counts because
  // buffered bytes may fail only then.
  return std::fclose(f) == 0 && written;
}

bool write_safetensors(std::string const& path, SafetensorsFileSpec const& spec) {
  return write_bytes(path, safetensors_image(spec));
}

std::vector<uint8_t> pattern_bytes(uint64_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  // Wraps past 255: seed 254 gives 254, 255, 0, 1.
  for (uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((seed + i) & 0xff);
  return bytes;
}

}  // namespace kivo::mox_fixtures
