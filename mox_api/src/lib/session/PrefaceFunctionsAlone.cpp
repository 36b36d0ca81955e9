// Which registered DBN brought the preface functions that do not compile: the
// runtime compiles those of all of them as one merged program, so each DBN is
// merged alone, as the session merges them, and its functions compiled again.
#include <capnp/message.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbn_capnp/dbn.capnp.h"
#include "kivo/mox_api/GlobalSession"
#include "mox_api/src/lib/internal/MoxLog"
#include "platform/brel/Executor.h"

namespace kivo::mox_api {
namespace {

// The executor the runtime would make of `program`'s preface functions in
// the given form, or null when it has none in that form.
std::unique_ptr<brel::Executor> preface_executor(dbn2_0_0::DbnMain::Reader program, bool wasm) {
  if (!program.hasTopoInfo() || program.getTopoInfo().size() == 0) return nullptr;
  const auto topo = program.getTopoInfo()[0];
  if (wasm) {
    if (topo.getWasmModules().size() == 0) return nullptr;
    const capnp::Data::Reader bytes = topo.getWasmModules()[0].getBytes();
    if (bytes.size() == 0) return nullptr;
    return std::make_unique<brel::WasmExecutor>(bytes.begin(), bytes.size(), nullptr);
  }
  if (!topo.hasCFunctions() || !topo.getCFunctions().hasSource()) return nullptr;
  const capnp::Text::Reader source = topo.getCFunctions().getSource();
  const std::string_view text(source.cStr(), source.size());
  return std::make_unique<brel::CExecutor>(text.substr(0, text.find('\0')));
}

}  // namespace

std::vector<std::string> KivoRuntimeAccessor::dbns_whose_preface_functions_fail_alone(bool wasm) const {
  std::vector<std::string> failing;
  for (const std::string& path : registrations().dbn_paths) {
    capnp::MallocMessageBuilder alone;
    try {
      combine_and_strip_alone(path, alone);
    } catch (const std::exception& e) {
      log_internal::trace("Cannot merge " + log_internal::double_quoted(path) + " alone: " + e.what());
      continue;
    }
    const std::unique_ptr<brel::Executor> executor =
        preface_executor(alone.getRoot<dbn2_0_0::DbnMain>().asReader(), wasm);
    std::string message;
    if (executor != nullptr && !executor->compile(message)) failing.push_back(path);
  }
  return failing;
}

}  // namespace kivo::mox_api
