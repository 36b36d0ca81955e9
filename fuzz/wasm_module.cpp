// WebAssembly modules as the merge reads them from its inputs: the reader,
// and when a module loads, the merged module written from it read back.
// Malformed modules are a WasmFormatError; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/brel/Wasm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brel::WasmBinReader reader(data, size);
  try {
    reader.load();
  } catch (const brel::WasmFormatError&) {
    return 0;
  }
  for (const auto& section : reader.sections()) {
    if (section.name != brel::kMergedSectionName) continue;
    try {
      (void)brel::parse_merged_input(section.payload);
    } catch (const brel::WasmFormatError&) {
    }
  }
  brel::WasmBinWriter writer;
  brel::WasmBinMerger merger(writer);
  merger.merge_wasm(reader, 1, -5, 7);
  std::vector<uint8_t> bytes;
  writer.to_bytes(bytes);
  brel::WasmBinReader again(bytes.data(), bytes.size());
  again.load();  // what the writer writes must read back
  if (again.sections().size() != 1 || brel::parse_merged_input(again.sections()[0].payload).module.size() != size) {
    __builtin_trap();
  }
  return 0;
}
