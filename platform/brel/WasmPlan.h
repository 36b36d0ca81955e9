// What a DBN's WebAssembly bytes hold for the preface executor: the plain
// modules to translate (a merged module carries its inputs whole, each with
// its preface offset, see Wasm.h), and per module the preface functions it
// exports under their merged numbers.
//
//   brel::WasmPlan plan;
//   std::string refusal;
//   if (!brel::plan_wasm_prefaces(bytes, size, plan, refusal)) ...;
//
// A module is run through its exported linear memory "memory": the host
// copies a call's inputs and outputs there. Its only imports may be the
// utility functions the host provides (kHostImports). A preface function
// exports as "preface_<id>" with the type of the C form compiled for wasm32:
// (i32 inputs, i64 count, i32 outputs, i32 count) -> i32 status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define BREL_PLAN_EXPORT __attribute__((visibility("default")))

namespace brel {

// Linear memory a module may start with and grow to: 1 GiB, in pages of
// 64 KiB, the bound the C compile has.
inline constexpr uint32_t kWasmPageBytes = 65536;
inline constexpr uint32_t kWasmMaxPages = (uint32_t{1} << 30) / kWasmPageBytes;

// Elements a table may start with and grow to.
inline constexpr uint32_t kWasmMaxTableElements = uint32_t{1} << 20;

// A utility function a module may import from module "env", with its
// WebAssembly type as text ("i32 i64 i64 i32 i64 -> i64").
struct WasmHostImport {
  std::string_view name;
  std::string_view type;
};
BREL_PLAN_EXPORT const std::vector<WasmHostImport>& wasm_host_imports();

struct WasmPrefaceExport {
  uint32_t id = 0;         // in the module: "preface_<id>"
  uint32_t merged_id = 0;  // in the DBN: id plus the module's preface offset
};

struct WasmLeafModule {
  std::vector<uint8_t> bytes;
  bool imports_env = false;     // imports host utilities, so takes an "env" instance
  bool exports_memory = false;  // exports its memory as "memory"
  std::vector<WasmPrefaceExport> prefaces;
};

struct WasmPlan {
  std::vector<WasmLeafModule> modules;
};

// Reads `size` bytes at `data` into `plan`. False with the reason in
// `refusal` when they are malformed or hold a module the host cannot run.
BREL_PLAN_EXPORT bool plan_wasm_prefaces(const uint8_t* data, size_t size, WasmPlan& plan, std::string& refusal);

}  // namespace brel
