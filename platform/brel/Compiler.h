// Our stand-in for the kernel compiler library's compiler: the preface
// utility module and its translation to C.
//
//   std::string source = "module merging_funcs\nimport system\n" + brel::get_preface_utils_code();
//   std::string c; std::vector<uint8_t> wasm; std::string error;
//   if (!brel::compile_brel_to_c_wasm(source, c, wasm, error)) ...;
//
// A kernel module here is a header ("module <name>" and "import <name>"
// lines) followed by a body of C. The translation checks the header and
// emits the body as self-contained C text (its own includes). No WebAssembly
// toolchain is available, so the WebAssembly output stays empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#define BREL_COMPILER_EXPORT __attribute__((visibility("default")))

namespace brel {

// The preface utility module's body: `append_str` and `append_int`, which
// generated preface code calls to compose its error messages.
BREL_COMPILER_EXPORT std::string get_preface_utils_code();

// Translates `source` to C in `c_out`. False with the reason in `error_out`.
BREL_COMPILER_EXPORT bool compile_brel_to_c_wasm(const std::string& source, std::string& c_out,
                                                 std::vector<uint8_t>& wasm_out, std::string& error_out);

namespace testing {
// While set, every translation fails with this message (tests of callers).
BREL_COMPILER_EXPORT void force_compile_failure(std::optional<std::string> message);
}  // namespace testing

}  // namespace brel
