// Preface functions carried as WebAssembly through a session: the checkpoint
// model and the memory-copy program each carry a module compiled from their
// C, the session's merge keeps both (strip_wasm off) in one merged module,
// and every schedule's host attributes give what the C form gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kivo/dbn_api/KivoDbnApi"
#include "mox_api/tests/checkpoint/CheckpointFixture.h"
#include "runtime/src/lib/KivoSchedule"
#include "testing/mox_fixtures/MemCopyProgram.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/WasmTools.h"

namespace kivo::mox_api::test {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Starts the session on the simulated device, with the preface functions in
// WebAssembly when `wasm`; sets every attribute of every schedule, in name
// order, over a table of values and prints what each call did.
void TraceSession(bool wasm) {
  fx::TempDir dir;
  mx::CheckpointProgram model = mx::MakeCheckpointProgram({});
  fx::Program memcopy = mx::MakeMemCopyProgram({});
  if (wasm) {
    model.program.wasm_modules = {qv::testing::CToWasm(*model.program.c_functions)};
    memcopy.wasm_modules = {qv::testing::CToWasm(*memcopy.c_functions)};
  }
  const std::string path = mx::WriteCheckpointProgram(model, dir.path());
  fx::WriteProgram(memcopy, dir.path() + "/" + mx::MemCopyFileName("qv4", 1, 1));
  MoxApiConfig& config = global_session.config_mutable();
  config.strip_wasm = !wasm;
  config.memcopy_bundle_path = dir.path();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  const std::string merged = dir.File("merged.dbn");
  auto manager = mx::StartMoxSession({{path}}, merged, false, "qv4", true);
  if (!manager.is_ok()) {
    std::printf("start: %s\n", qv::format("{}", *manager.error()).c_str());
    return;
  }
  // The merged program keeps one module holding both inputs', or none.
  const std::string bytes = [&] {
    dbn_api::KivoDbnApi reader(merged);
    const auto span = reader.get_dbn_wasm_functions();
    return std::string(span.begin(), span.end());
  }();
  std::printf("merged inputs: %zu\n", Count(bytes, "qv.merged"));

  std::vector<std::string> names;
  for (const auto& [name, schedule] : global_session->schedules()) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    runtime::KivoSchedule& s = *global_session->schedule(name);
    std::map<std::string, runtime::HostAttribute> attributes;
    for (const auto& [attribute, value] : s.host_attributes()) attributes.emplace(attribute, value);
    for (const auto& [attribute, current] : attributes) {
      for (const uint64_t value : {uint64_t{3}, uint64_t{0}, uint64_t{1} << 33, uint64_t{70000}, uint64_t{3}}) {
        runtime::HostAttribute a = current;
        a.value = value;
        auto change = s.set_host_attributes({{attribute, a}}, runtime::KivoSchedule::kChangedIdsOnly, false, true, 0,
                                            nullptr);
        std::map<int64_t, uint32_t> argins(s.preface_argin_values().begin(), s.preface_argin_values().end());
        std::string line = name + " " + attribute + "=" + std::to_string(value) + ": " +
                           (change.is_ok() ? "ok" : qv::format("{}", *change.error())) + ";";
        for (const auto& [index, v] : argins) line += " " + std::to_string(index) + ":" + std::to_string(v);
        std::printf("%s\n", line.c_str());
      }
    }
  }
}

std::string Trace(bool wasm) {
  const qv::testing::ChildResult child = qv::testing::RunInChild([wasm] { TraceSession(wasm); });
  if (!child.exited || child.exit_code != 0) return "child failed: " + child.err + "\n" + child.out;
  return child.out;
}

TEST(WasmPrefaceTest, AMergedSessionRunsTheModulesAsTheCForm) {
  const std::string c = Trace(false);
  const std::string wasm = Trace(true);
  ASSERT_EQ(c.rfind("merged inputs: 0\n", 0), 0u) << c;
  ASSERT_EQ(wasm.rfind("merged inputs: 2\n", 0), 0u) << wasm;
  // Both programs' schedules ran preface functions, some failing.
  EXPECT_GT(Count(c, ": ok;"), 10u) << c;
  EXPECT_GT(Count(c, "Failed to run preface function"), 0u) << c;
  EXPECT_EQ(wasm.substr(wasm.find('\n')), c.substr(c.find('\n')));
}

}  // namespace
}  // namespace kivo::mox_api::test
