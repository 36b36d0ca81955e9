/*
 * Splits a WebAssembly module into its sections, builds one from sections, and packs whole modules
 * into custom sections of another. Reading goes through a bounds-checked cursor and copies
 * payloads without looking inside them. Merging puts three signed numbers and an input's raw bytes
 * into one payload, which parse_merged_input takes apart in the same order.
 */
#include "platform/brel/Wasm.h"

#include "platform/brel/WasmCursor.h"

namespace brel {
namespace {

constexpr uint8_t kHeader[8] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
constexpr uint8_t kMaxSectionId = 12;

using Cursor = internal::WasmCursor;

// Unsigned LEB128, low seven bits first, the top bit set while more bytes follow: 300 becomes 0xAC
// 0x02. Zero still takes one byte, hence the do loop.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
}

void put_s64(std::vector<uint8_t>& out, int64_t value) {
  bool more = true;
  while (more) {
    uint8_t b = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;  // arithmetic shift
    // Ends only when the bits left are all copies of bit 6, which a reader extends as the sign: 64
    // needs 0xC0 0x00, since 0x40 alone reads back as -64, while -1 is the single byte 0x7F.
    more = !((value == 0 && (b & 0x40) == 0) || (value == -1 && (b & 0x40) != 0));
    if (more) b |= 0x80;
    out.push_back(b);
  }
}

}  // namespace

WasmBinReader::WasmBinReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

void WasmBinReader::load() {
  sections_.clear();
  Cursor c(data_, size_, "the module");
  const uint8_t* header = c.take(sizeof(kHeader));
  for (size_t k = 0; k < sizeof(kHeader); ++k) {
    if (header[k] != kHeader[k]) throw WasmFormatError("not a WebAssembly module of version 1");
  }
  while (c.left() != 0) {
    WasmSection section;
    section.id = c.byte();
    if (section.id > kMaxSectionId) throw WasmFormatError("unknown section id " + std::to_string(section.id));
    const uint32_t size = c.u32();
    // A cursor of its own keeps a name length from reaching past this section into the next.
    Cursor body(c.take(size), size, "the module");
    if (section.id == 0) {
      const uint32_t name_size = body.u32();
      const uint8_t* name = body.take(name_size);
      section.name.assign(reinterpret_cast<const char*>(name), name_size);
    }
    const size_t rest_size = body.left();
    const uint8_t* rest = body.take(rest_size);
    section.payload.assign(rest, rest + rest_size);
    sections_.push_back(std::move(section));
  }
}

void WasmBinWriter::add_custom_section(const std::string& name, const std::vector<uint8_t>& payload) {
  sections_.push_back({0, name, payload});
}

void WasmBinWriter::to_bytes(std::vector<uint8_t>& out) const {
  out.assign(kHeader, kHeader + sizeof(kHeader));
  for (const WasmSection& s : sections_) {
    // The size field precedes the body and counts the encoded name too, so the body is built
    // first.
    std::vector<uint8_t> body;
    if (s.id == 0) {
      put_u32(body, static_cast<uint32_t>(s.name.size()));
      body.insert(body.end(), s.name.begin(), s.name.end());
    }
    body.insert(body.end(), s.payload.begin(), s.payload.end());
    out.push_back(s.id);
    put_u32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
}

void WasmBinMerger::merge_wasm(const WasmBinReader& reader, int64_t index, int64_t argin_offset,
                               int64_t preface_offset) {
  std::vector<uint8_t> payload;
  put_s64(payload, index);
  put_s64(payload, argin_offset);
  put_s64(payload, preface_offset);
  // Copies the input byte for byte from the reader's buffer, which must still be alive here.
  payload.insert(payload.end(), reader.data(), reader.data() + reader.size());
  writer_.add_custom_section(kMergedSectionName, payload);
}

MergedInput parse_merged_input(const std::vector<uint8_t>& payload) {
  Cursor c(payload.data(), payload.size(), "the module");
  MergedInput m;
  m.index = c.s64();
  m.argin_offset = c.s64();
  m.preface_offset = c.s64();
  const uint8_t* rest = c.take(c.left());
  m.module.assign(rest, payload.data() + payload.size());
  return m;
}

}  // namespace brel
