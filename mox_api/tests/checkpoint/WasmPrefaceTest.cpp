// Preface functions carried as WebAssembly through a session: the checkpoint
// model and the memory-copy program each carry a module compiled from their
// C, the session's merge keeps both (strip_wasm off) in one merged module,
// and every schedule's host attributes give what the C form gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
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

// What a trace sets: the model's preface functions when not its own, and
// the values each attribute takes in turn.
struct TraceCase {
  std::optional<std::string> model_functions;
  std::vector<uint64_t> values = {3, 0, uint64_t{1} << 33, 70000, 3};
};

// The call's error with a trap's words, which differ between the forms,
// left out.
std::string ErrorWithoutTrap(const std::string& error) {
  const size_t at = error.find(" function trapped: ");
  if (at == std::string::npos) return error;
  const size_t form = error.rfind(": the ", at);
  return error.substr(0, form == std::string::npos ? at : form) + ": trapped";
}

// Starts the session on the simulated device, with the preface functions in
// WebAssembly when `wasm`; sets every attribute of every schedule, in name
// order, over the case's values and prints what each call did.
void TraceSession(bool wasm, const TraceCase& trace) {
  fx::TempDir dir;
  mx::CheckpointProgram model = mx::MakeCheckpointProgram({});
  if (trace.model_functions) model.program.c_functions = trace.model_functions;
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
      for (const uint64_t value : trace.values) {
        runtime::HostAttribute a = current;
        a.value = value;
        auto change = s.set_host_attributes({{attribute, a}}, runtime::KivoSchedule::kChangedIdsOnly, false, true, 0,
                                            nullptr);
        std::map<int64_t, uint32_t> argins(s.preface_argin_values().begin(), s.preface_argin_values().end());
        std::string line = name + " " + attribute + "=" + std::to_string(value) + ": " +
                           (change.is_ok() ? "ok" : ErrorWithoutTrap(qv::format("{}", *change.error()))) + ";";
        for (const auto& [index, v] : argins) line += " " + std::to_string(index) + ":" + std::to_string(v);
        std::printf("%s\n", line.c_str());
      }
    }
  }
}

std::string Trace(bool wasm, const TraceCase& trace = {}) {
  const qv::testing::ChildResult child = qv::testing::RunInChild([&] { TraceSession(wasm, trace); });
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

// Preface functions as compilers write them, each with a 2 KiB array that
// clang keeps on the stack in the module's memory: preface_1 divides by its
// mode and traps at 0, and both read constants from the module's data (a
// merge keeps a program's source from its first function on).
constexpr const char* kFramedFunctions = R"(#include <stdint.h>
int8_t preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  static const uint64_t kScale[8] = {4, 9, 25, 49, 121, 169, 289, 361};
  volatile uint64_t frame[256];
  if (n != 1 || m != 1) return 1;
  for (unsigned k = 0; k < 256; ++k) frame[k] = in[0] * kScale[k & 7] + k;
  out[0] = frame[in[0] & 255] & 0xffffffffu;
  return 0;
}
int8_t preface_1(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  static const uint64_t kScale[8] = {5, 11, 23, 47, 113, 167, 283, 359};
  volatile uint64_t frame[256];
  if (n != 1 || m != 1) return 1;
  for (unsigned k = 0; k < 256; ++k) frame[k] = in[0] * kScale[(k + 3) & 7];
  out[0] = (frame[in[0] & 255] + 1000000u / in[0]) & 0xffffffffu;
  return 0;
}
)";

// Through the session, 40 traps of s1 between its good changes: every argin
// a good change gives is the C form's, whatever trapped before.
TEST(WasmPrefaceTest, TrapsThroughTheSessionLeaveTheModuleAsItStarted) {
  TraceCase trace;
  trace.model_functions = kFramedFunctions;
  trace.values = {3};
  for (uint64_t k = 0; k < 40; ++k) trace.values.insert(trace.values.end(), {0, k * 1237 + 5});
  const std::string c = Trace(false, trace);
  const std::string wasm = Trace(true, trace);
  ASSERT_EQ(wasm.rfind("merged inputs: 2\n", 0), 0u) << wasm;
  EXPECT_EQ(Count(c, ": trapped;"), 40u) << c;
  EXPECT_GT(Count(c, ": ok;"), 80u) << c;
  EXPECT_EQ(wasm.substr(wasm.find('\n')), c.substr(c.find('\n')));
}

}  // namespace
}  // namespace kivo::mox_api::test
