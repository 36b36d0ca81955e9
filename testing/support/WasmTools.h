// WebAssembly modules for tests, made at test time by Debian's tools: from
// the text format with wat2wasm, or from C with clang for wasm32 (linked by
// wasm-ld, exporting every function and importing what it does not define
// from "env", as the preface utilities are).
#pragma once

#include <string>

namespace qv::testing {

// The module's bytes; throws std::runtime_error with the tool's message.
std::string WatToWasm(const std::string& wat, const std::string& flags = "");
std::string CToWasm(const std::string& c);

}  // namespace qv::testing
