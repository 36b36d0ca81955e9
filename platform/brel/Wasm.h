// Our stand-in for the kernel compiler library's WebAssembly tools: a reader
// of modules, a writer, and a merger that adds read modules to the writer.
//
// No WebAssembly toolchain is available, so merging does not link function
// bodies: the merged module is a valid, empty module that carries each input
// module whole in a custom section named "qv.merged", whose payload is the
// input index, the argin and preface offsets (signed LEB128) and the input's
// bytes. The reader reads what the writer writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#define BREL_WASM_EXPORT __attribute__((visibility("default")))

namespace brel {

// A malformed module.
class BREL_WASM_EXPORT WasmFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WasmSection {
  uint8_t id = 0;
  std::string name;                   // custom sections (id 0) only
  std::vector<uint8_t> payload;       // after the name for custom sections
};

// Reads one module from bytes it does not own (they must outlive `load`).
class BREL_WASM_EXPORT WasmBinReader {
 public:
  WasmBinReader(const uint8_t* data, size_t size);
  // Parses header and sections; throws WasmFormatError on malformed input.
  void load();
  const std::vector<WasmSection>& sections() const { return sections_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
  std::vector<WasmSection> sections_;
};

class BREL_WASM_EXPORT WasmBinWriter {
 public:
  // Appends a custom section.
  void add_custom_section(const std::string& name, const std::vector<uint8_t>& payload);
  // The module built so far: header, then the sections in order.
  void to_bytes(std::vector<uint8_t>& out) const;

 private:
  std::vector<WasmSection> sections_;
};

class BREL_WASM_EXPORT WasmBinMerger {
 public:
  explicit WasmBinMerger(WasmBinWriter& writer) : writer_(writer) {}
  // Adds the loaded module of input `index`, whose argin and preface
  // function numbers move by the offsets.
  void merge_wasm(const WasmBinReader& reader, int64_t index, int64_t argin_offset, int64_t preface_offset);

 private:
  WasmBinWriter& writer_;
};

// Name of the custom section that carries one merged input.
inline constexpr const char* kMergedSectionName = "qv.merged";

// The fields of one "qv.merged" payload; throws WasmFormatError.
struct MergedInput {
  int64_t index = 0;
  int64_t argin_offset = 0;
  int64_t preface_offset = 0;
  std::vector<uint8_t> module;
};
BREL_WASM_EXPORT MergedInput parse_merged_input(const std::vector<uint8_t>& payload);

}  // namespace brel
