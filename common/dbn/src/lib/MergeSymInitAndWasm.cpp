// Symbol-init records laid end to end in the merged symbol-init numbering,
// and the inputs' WebAssembly modules merged into one.
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "dbn/MergeFunctions"
#include "dbn_capnp/dbn.capnp.h"
#include "platform/brel/Wasm.h"

namespace dbn_merge {

using detail::fail;

namespace {

// Compared with the lowest version among the inputs, so one older input is enough to leave the
// merged modules out.
constexpr Version kFirstWasmVersion{2, 27, 1};

bool undefined(const char* member, const LocalState& context, uint32_t i, char* err) {
  return fail(err, "At ", context.path, ", expected value for ", member, "[", i, "] but it was undefined!");
}

}  // namespace

// Record 0 of each input is skipped and slot 0 of the output keeps its default, so real records
// start at 1. With running totals 3 and 5 the output has 6 slots: records 1 to 3 of the first
// input go to slots 1 to 3, and records 1 and 2 of the second go to 4 and 5.
bool merge_sym_init_data(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                         char* err, LocalState context) {
  const GlobalState& g = *context.global;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    // A single input without records leaves the output unset, and the merge still succeeds.
    if (inputs[i].as<capnp::DynamicList>().size() == 0) return true;
    if (g.cumulative_dbn_symbol_function_count.at(i) == kUnknownTotal) {
      return undefined("cumulative_dbn_symbol_function_count", context, i, err);
    }
  }
  const uint32_t total = g.cumulative_dbn_symbol_function_count.at(inputs.size() - 1) + 1;
  context.init_output(total);
  auto list = output.as<capnp::List<dbn2_0_0::DbnSymInitData>>();
  // Runs on across the inputs instead of restarting, which is what lays the lists end to end.
  uint32_t q = 1;
  for (const auto& input : inputs) {
    auto records = input.as<capnp::List<dbn2_0_0::DbnSymInitData>>();
    for (uint32_t k = 1; k < records.size(); ++k) {
      // A list longer than its program's functions would spill into the
      // next program's numbers or past the end.
      if (q >= total) {
        return fail(err, "At ", context.path, ", found more symbol-init records than symbol init functions (",
                    total - 1, ")!");
      }
      list.setWithCaveats(q++, records[k]);
    }
  }
  return true;
}

// Succeeds without writing a module if wasm is stripped, an input is too old or an input has no
// module. Otherwise each input must hold exactly one module, and the output gets one.
bool merge_wasm_modules(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                        char* err, LocalState context) {
  const GlobalState& g = *context.global;
  if (g.options.strip_wasm) return true;
  // The version is collected while the ident header is merged, so that has to happen before this
  // merger runs.
  if (!g.version) return fail(err, "Input DBN version isn't set!");
  if (*g.version < kFirstWasmVersion) return true;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].as<capnp::DynamicList>().size() == 0) return true;
    if (g.cumulative_dbn_argin_function_count.at(i) == kUnknownTotal) {
      return undefined("cumulative_dbn_argin_function_count", context, i, err);
    }
    if (g.cumulative_dbn_symbol_function_count.at(i) == kUnknownTotal) {
      return undefined("cumulative_dbn_symbol_function_count", context, i, err);
    }
    if (g.cumulative_dbn_host_function_count.at(i) == kUnknownTotal) {
      return undefined("cumulative_dbn_host_function_count", context, i, err);
    }
  }
  brel::WasmBinWriter writer;
  brel::WasmBinMerger merger(writer);
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    auto modules = inputs[i].as<capnp::List<dbn2_0_0::DbnWasmModule>>();
    if (modules.size() != 1) {
      return fail(err,
                  "For now the compiler generates only one wasm module per DBN, so the merge tool supports only that "
                  "use case for now.");
    }
    auto bytes = modules[0].getBytes();
    brel::WasmBinReader reader(bytes.begin(), bytes.size());
    reader.load();
    // The totals include their own input, so the shift for input i is the total of input i - 1.
    // With totals 3 and 5, input 0 is shifted by 0 and input 1 by 3.
    const int64_t argin = i == 0 ? 0 : g.cumulative_dbn_argin_function_count.at(i - 1);
    const int64_t preface = i == 0 ? 0 : g.cumulative_dbn_preface_function_count.at(i - 1);
    merger.merge_wasm(reader, i, argin, preface);
  }
  std::vector<uint8_t> merged;
  writer.to_bytes(merged);
  // The output list is created only after all modules were merged, so a failure above leaves no
  // empty module behind.
  context.init_output(1);
  auto out = output.as<capnp::List<dbn2_0_0::DbnWasmModule>>()[0];
  out.setFormat(0);
  // Cap'n Proto copies the bytes into the message, so `merged` may end with this function.
  out.setBytes(kj::arrayPtr(merged.data(), merged.size()));
  return true;
}

}  // namespace dbn_merge
