// WebAssembly modules as the merge reads them from its inputs: the reader,
// and when a module loads, the merged module written from it read back.
// Malformed modules are a WasmFormatError; anything else is a finding. Also
// the preface executor's reader of what a DBN's module holds (its plan),
// which refuses with a reason and never throws.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/brel/Wasm.h"
#include "platform/brel/WasmPlan.h"

namespace {

// A plan either refuses or names each preface function once.
void check_plan(const uint8_t* data, size_t size) {
  brel::WasmPlan plan;
  std::string refusal;
  const bool planned = brel::plan_wasm_prefaces(data, size, plan, refusal);
  if (planned != refusal.empty() || (!planned && !plan.modules.empty())) __builtin_trap();
  std::set<uint32_t> ids;
  for (const brel::WasmLeafModule& module : plan.modules) {
    for (const brel::WasmPrefaceExport& p : module.prefaces) {
      if (!ids.insert(p.merged_id).second) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_plan(data, size);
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
