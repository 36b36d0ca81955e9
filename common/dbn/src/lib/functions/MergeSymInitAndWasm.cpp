// Symbol-init records laid end to end in the merged symbol-init numbering,
// and the inputs' WebAssembly modules merged into one.
#include "common/dbn/src/lib/internal/ErrorBuffer"
#include "dbn/MergeFunctions"
#include "dbn_capnp/dbn.capnp.h"
#include "platform/brel/Wasm.h"

namespace dbn_merge {

using merge_internal::fail;

namespace {

// Lower bound for merging modules. merge_wasm_modules compares with a strict less-than, so inputs
// at exactly 2.27.1 are merged, while older ones succeed with no module written.
constexpr Version kFirstWasmVersion{2, 27, 1};

// Hands back the result of fail, so a caller can report and leave in one return statement. The
// index is the input whose running total is missing, as in cumulative_dbn_symbol_function_count[1]
// for the second input.
bool undefined(const char* member, const LocalState& context, uint32_t i, char* err) {
  return fail(err, "At ", context.path, ", expected value for ", member, "[", i, "] but it was undefined!");
}

}  // namespace

// Works in three passes: find out whether there are records and known totals, check each list
// against its own range, then copy. The output list is created only after the checks, so a
// rejected input returns before that. With running totals {3, 5} the merged list has 6 entries:
// input 0 fills 1 to 3 and input 1 fills 4 and 5.
bool merge_sym_init_data(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                         char* err, LocalState context) {
  const GlobalState& g = *context.global;
  bool any_records = false;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    // A program without records has nothing to contribute; it must not
    // drop the other programs' records from the merged list.
    if (inputs[i].as<capnp::DynamicList>().size() == 0) continue;
    any_records = true;
    if (g.cumulative_dbn_symbol_function_count.at(i) == kUnknownTotal) {
      return undefined("cumulative_dbn_symbol_function_count", context, i, err);
    }
  }
  if (!any_records) return true;
  // The subtraction cannot wrap, because a record was found and so there is at least one input.
  // The last input may itself have no records, in which case the loop above skipped its total, yet
  // that total sizes the merged list.
  const uint32_t last = static_cast<uint32_t>(inputs.size() - 1);
  if (g.cumulative_dbn_symbol_function_count.at(last) == kUnknownTotal) {
    return undefined("cumulative_dbn_symbol_function_count", context, last, err);
  }
  // One more than the last running total, because entry 0 is not used by any input. The sum is
  // taken in 64 bits so that adding 1 cannot wrap.
  const uint64_t total = uint64_t{g.cumulative_dbn_symbol_function_count.at(last)} + 1;
  // Each program's records are checked against its own function count and
  // placed under its own numbers: a list longer than its program's functions
  // would otherwise spill into the next program's numbers or past the end,
  // and a shorter one would shift every later program's records.
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    const uint32_t records = inputs[i].as<capnp::DynamicList>().size();
    if (records == 0) continue;
    const uint64_t offset = i == 0 ? 0 : g.cumulative_dbn_symbol_function_count.at(i - 1);
    // The previous input may have been skipped above for having no records, so its total still has
    // to be checked before it serves as an offset.
    if (offset == kUnknownTotal) return undefined("cumulative_dbn_symbol_function_count", context, i - 1, err);
    const uint64_t end = g.cumulative_dbn_symbol_function_count.at(i);
    // A total that falls below the previous one gives 0 here; the plain unsigned difference would
    // be huge and let a list of almost any length through.
    const uint64_t functions = end >= offset ? end - offset : 0;
    // Record 0 does not stand for a function, so 3 records need only 2 functions.
    if (records - 1 > functions || offset + records > total) {
      return fail(err, "At ", context.path, ", found more symbol-init records than symbol init functions (",
                  functions, ") in input ", i, "!");
    }
  }
  context.init_output(static_cast<uint32_t>(total));
  auto list = output.as<capnp::List<dbn2_0_0::DbnSymInitData>>();
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    auto records = inputs[i].as<capnp::List<dbn2_0_0::DbnSymInitData>>();
    if (records.size() == 0) continue;
    const uint32_t offset = i == 0 ? 0 : g.cumulative_dbn_symbol_function_count.at(i - 1);
    // Starts at 1 because each input's record 0 is not carried over. Record k lands at offset + k,
    // so entry 0 of the merged list is left as initialised, and so are the numbers a short list
    // does not reach.
    for (uint32_t k = 1; k < records.size(); ++k) list.setWithCaveats(offset + k, records[k]);
  }
  return true;
}

// Modules are merged only if every input has one. Stripping, an old version or a single empty
// input ends the call successfully with no output list, so a true result does not mean that a
// module was written.
bool merge_wasm_modules(const std::vector<capnp::DynamicValue::Reader>& inputs, capnp::DynamicValue::Builder& output,
                        char* err, LocalState context) {
  const GlobalState& g = *context.global;
  if (g.options.strip_wasm) return true;
  if (!g.version) return fail(err, "Input DBN version isn't set!");
  if (*g.version < kFirstWasmVersion) return true;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    // Inputs are checked in order, so an empty list ends the call before the totals of later
    // inputs are looked at.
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
  // The merger is built over the writer, and the merged bytes are taken from the writer once every
  // input has gone through.
  brel::WasmBinWriter writer;
  brel::WasmBinMerger merger(writer);
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    auto modules = inputs[i].as<capnp::List<dbn2_0_0::DbnWasmModule>>();
    // Empty lists have already returned above, so this rejects inputs with two or more modules.
    if (modules.size() != 1) {
      return fail(err,
                  "For now the compiler generates only one wasm module per DBN, so the merge tool supports only that "
                  "use case for now.");
    }
    auto bytes = modules[0].getBytes();
    brel::WasmBinReader reader(bytes.begin(), bytes.size());
    reader.load();
    // Both values are the totals of the inputs before this one. With argin totals {2, 5}, input 0
    // gets 0 and input 1 gets 2.
    const int64_t argin = i == 0 ? 0 : g.cumulative_dbn_argin_function_count.at(i - 1);
    const int64_t preface = i == 0 ? 0 : g.cumulative_dbn_preface_function_count.at(i - 1);
    merger.merge_wasm(reader, i, argin, preface);
  }
  std::vector<uint8_t> merged;
  writer.to_bytes(merged);
  context.init_output(1);
  auto out = output.as<capnp::List<dbn2_0_0::DbnWasmModule>>()[0];
  out.setFormat(0);
  // The setter copies the bytes into the message, so the local vector may go away on return.
  out.setBytes(kj::arrayPtr(merged.data(), merged.size()));
  return true;
}

}  // namespace dbn_merge
