// The merged C source: the compiled preface utilities, the includes, every
// input's generated functions renumbered, and with `hack_prefaces` one
// function per linked preface group.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "common/dbn/src/lib/functions/internal/LinkedPrefaceSource"
#include "dbn/MergeFunctions"
#include "dbn_capnp/dbn.capnp.h"
#include "platform/brel/Compiler.h"

namespace dbn_merge {

using merge_internal::fail;

namespace {

constexpr const char* kModuleHeader = "module merging_funcs\nimport system\n";
constexpr const char* kIncludes =
    "#include <math.h>\n#include <stddef.h>\n#include <stdint.h>\n#include <stdio.h>\n#include <stdlib.h>\n"
    "#include <string.h>\n";

// Moves every function number after `prefix` by `offset`; `first` becomes
// the earliest position of a definition. The text is copied once into a new
// string: replacing each number in place moves the whole tail every time.
bool renumber(std::string& text, const char* prefix, uint32_t offset, uint32_t input, std::size_t& first, char* err) {
  const std::string_view p(prefix);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this position is in `out`
  std::size_t pos = 0;
  while ((pos = text.find(p, pos)) != std::string::npos) {
    // This is the position in the rewritten text, not in the old one. It also survives later calls
    // for other prefixes: a number changed ahead of `first` belongs to a match that becomes the
    // new `first`, and changes behind it do not move it.
    first = std::min(first, out.size() + (pos - copied));
    const std::size_t digits = pos + p.size();
    const std::size_t paren = text.find('(', digits);
    if (paren == std::string::npos) {
      return fail(err, "Couldn't find '(' after '", prefix, "' in DBN ", input + 1, " C functions");
    }
    uint64_t value = 0;
    for (std::size_t c = digits; c < paren; ++c) {
      if (text[c] < '0' || text[c] > '9') {
        return fail(err, "Found non-numeric character between '", prefix, "' and '(' in DBN ", input + 1,
                    " C functions");
      }
      // The cap keeps a very long run of digits from wrapping the 64-bit value.
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[c] - '0'), uint64_t{1} << 40);
    }
    // Copies the untouched text up to and including the prefix; the new number follows, and
    // copying resumes at the "(". With offset 30, a 7 after the prefix becomes 37.
    out.append(text, copied, digits - copied);
    out += std::to_string(static_cast<uint32_t>(value + offset));
    copied = paren;
    // A prefix never starts with a digit, so none starts among the digits.
    pos = paren;
  }
  // `copied` only ever becomes the position of a "(" behind a prefix, so 0 means that nothing
  // matched and the text stays as it is.
  if (copied == 0) return true;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

// The argin, symbol and host function totals must be set for every input before this runs. The
// output is written only at the end, so a failure on the way leaves it untouched.
bool merge_cfunctions(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                      char* err, LocalState context) {
  GlobalState& g = *context.global;
  std::string c_out;
  std::vector<uint8_t> wasm_out;
  std::string error_out;
  if (!brel::compile_brel_to_c_wasm(std::string(kModuleHeader) + brel::get_preface_utils_code(), c_out, wasm_out,
                                    error_out)) {
    return fail(err, "Cannot generate C/wasm code: ", error_out);
  }
  // The compiled utilities and the includes go in once, ahead of the functions of all inputs.
  std::string merged = c_out + kIncludes;
  const uint32_t n = static_cast<uint32_t>(inputs.size());
  for (uint32_t i = 0; i < n; ++i) {
    for (const auto& [name, totals] : {std::pair{"cumulative_dbn_argin_function_count", &g.cumulative_dbn_argin_function_count},
                                       std::pair{"cumulative_dbn_symbol_function_count", &g.cumulative_dbn_symbol_function_count},
                                       std::pair{"cumulative_dbn_host_function_count", &g.cumulative_dbn_host_function_count}}) {
      if (totals->at(i) == kUnknownTotal) {
        return fail(err, "At ", context.path, ", expected value for ", name, "[", i, "] but it was undefined!");
      }
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    auto record = inputs[i].as<dbn2_0_0::DbnCFunctions>();
    // An input without source becomes an empty string, which has no match and so adds nothing.
    std::string text = record.hasSource() ? std::string(record.getSource().cStr(), record.getSource().size()) : "";
    std::size_t first = std::string::npos;
    // Totals are cumulative, so an input moves by the entry of the one before it: with totals 10,
    // 25 and 40 the three inputs move by 0, 10 and 25. This keeps function numbers from different
    // inputs apart.
    auto offset = [i](const std::vector<uint32_t>& totals) { return i == 0 ? 0u : totals.at(i - 1); };
    // All four calls share `first`, which ends up at the earliest numbered function of any kind.
    // It has to start at npos for each input.
    if (!renumber(text, kArginFuncPrefix, offset(g.cumulative_dbn_argin_function_count), i, first, err) ||
        !renumber(text, kSymInitFuncPrefix, offset(g.cumulative_dbn_symbol_function_count), i, first, err) ||
        !renumber(text, kHostFuncPrefix, offset(g.cumulative_dbn_host_function_count), i, first, err) ||
        !renumber(text, kPrefaceFuncPrefix, offset(g.cumulative_dbn_preface_function_count), i, first, err)) {
      return false;
    }
    // Text ahead of the first numbered function is dropped, since `merged` already opens with its
    // own utilities and includes. An input with no such function contributes nothing.
    if (first != std::string::npos) merged.append(text, first, std::string::npos);
  }
  if (g.options.hack_prefaces) {
    if (!g.options.strip_wasm) {
      return fail(err,
                  "If --hack-prefaces option set, must also set --strip-wasm (only support hacking together preface "
                  "c functions, not wasm modules)");
    }
    // Runs after the loop, when `merged` already holds the renumbered functions of every input.
    merge_internal::generate_linked_preface_cfunctions(merged, context, n);
  }
  auto out = output.as<dbn2_0_0::DbnCFunctions>();
  // The recorded size is one more than the text's length, which leaves room for the terminating
  // NUL.
  out.setSourceSize(static_cast<uint32_t>(merged.size() + 1));
  out.setSource(merged);
  return true;
}

}  // namespace dbn_merge
