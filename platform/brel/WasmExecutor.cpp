/*
 * Turns WebAssembly bytes into callable native functions by way of C. Compiling plans the modules,
 * has wasm2c translate them in a scratch directory, patches the C, builds it with generated glue
 * into a shared object, loads that and runs its start function; only then does the executor take
 * the object over. Lookups find a generated shim by preface number, and a run calls it under a
 * lock, because the object keeps its memories, deadline and unwind target in globals. Lookups and
 * runs therefore need a successful compile first.
 */
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/brel/Child.h"
#include "platform/brel/CompileC.h"
#include "platform/brel/Executor.h"
#include "platform/brel/WasmGlue.h"
#include "platform/brel/WasmPlan.h"

namespace brel {

namespace {

using Shim = int32_t (*)(const uint64_t*, uint64_t, uint64_t*, uint32_t, uint32_t, uint32_t*);
using Start = int (*)(uint32_t, uint32_t*);
using Stop = void (*)();

// Where Debian's wabt puts the C source of wasm2c's runtime.
const std::string& runtime_dir() {
  // Searched once per process, on first use. An empty result is remembered too, so a runtime
  // installed later is seen only after a restart.
  static const std::string dir = [] {
    for (const char* candidate : {"/usr/src/wasm2c", "/usr/share/wabt/wasm2c"}) {
      const std::string d = candidate;
      if (child::exists(d + "/wasm-rt-impl.c") && child::exists(d + "/wasm-rt.h")) return d;
    }
    return std::string();
  }();
  return dir;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  text = s.str();
  return static_cast<bool>(in);
}

// Why wasm2c failed, in the words of the bound it went past when it did.
std::string wasm2c_failure(const child::Outcome& outcome, const child::Budget& budget) {
  if (!outcome.started) return "cannot start wasm2c: " + outcome.output;
  if (outcome.past_time) return "wasm2c took more than its bound of " + std::to_string(budget.seconds) + " seconds";
  // Looked for before the signal, because an uncaught std::bad_alloc ends in abort and would
  // otherwise be reported as a crash.
  if (outcome.output.find("bad_alloc") != std::string::npos) {
    return "wasm2c took more than its bound of " + std::to_string(budget.memory_bytes) + " bytes of memory";
  }
  // It aborts on what it cannot translate (SIMD instructions among them),
  // often without a word.
  if (outcome.signal != 0) {
    const char* name = ::strsignal(outcome.signal);
    std::string text = "wasm2c crashed on the module: it was ended by signal " + std::to_string(outcome.signal) +
                       " (" + (name != nullptr ? name : "unknown") + ")";
    return outcome.output.empty() ? text : text + ": " + outcome.output;
  }
  return "wasm2c refused the module: " + (outcome.output.empty() ? std::string("it failed") : outcome.output);
}

// Why wasm2c could not write its output, or empty when nothing says so. It
// exits 0 when it cannot open or write its files (a missing directory, a
// full disk); its stream layer then reports each failed call on the error
// output with the errno ("fopen name=... failed, errno=2", "fwrite size=...
// failed, errno=28").
std::string unwritten_output(const std::string& output) {
  constexpr std::string_view kFailed = "failed, errno=";
  const size_t at = output.find(kFailed);
  if (at == std::string::npos) return {};
  // The first reported failure decides: "failed, errno=28" gives 28 and then strerror's text for a
  // full disk. When no positive number follows, the whole output serves as the reason, so a match
  // never yields an empty string.
  const int code = std::atoi(output.c_str() + at + kFailed.size());
  return code > 0 ? std::strerror(code) : output;
}

// Translates every module of the plan into `dir` and writes the units that
// compile them; the list of C files to compile, or empty with `message`.
std::vector<std::string> translate(const WasmPlan& plan, const std::string& dir, const child::Budget& budget,
                                   std::string& message) {
  // The runtime is compiled as a source of its own, without the prelude, so its functions keep the
  // names the glue calls. Since it is in the list from the start, an empty list can only mean
  // failure. Two modules give four sources: the runtime, m0_unit.c, m1_unit.c and the glue.
  std::vector<std::string> sources = {runtime_dir() + "/wasm-rt-impl.c"};
  if (!write_file(dir + "/brel_prelude.h", internal::wasm_prelude_text())) {
    message = "cannot write the C source for the compiler";
    return {};
  }
  for (size_t k = 0; k < plan.modules.size(); ++k) {
    const std::string name = internal::wasm_module_name(k);
    const std::string wasm = dir + "/" + name + ".wasm";
    const std::string c = dir + "/" + name + ".c";
    const WasmLeafModule& leaf = plan.modules[k];
    if (!write_file(wasm, std::string(leaf.bytes.begin(), leaf.bytes.end()))) {
      message = "cannot write the module for wasm2c";
      return {};
    }
    const child::Outcome outcome =
        child::run_tool("wasm2c", {"wasm2c", "-n", name, wasm, "-o", c}, dir + "/" + name + ".errors", budget);
    const std::string module = plan.modules.size() > 1 ? "module " + std::to_string(k) + ": " : std::string();
    if (!outcome.succeeded) {
      message = module + wasm2c_failure(outcome, budget);
      return {};
    }
    if (const std::string reason = unwritten_output(outcome.output); !reason.empty()) {
      message = module + "wasm2c could not write its output: " + reason;
      return {};
    }
    std::string text;
    if (!read_file(c, text)) {
      message = module + "cannot read the C that wasm2c wrote: " + std::strerror(errno);
      return {};
    }
    // Adds the time and stack checks to the C in place. C without the expected prologue macro is
    // refused, because it would run without them.
    if (!internal::instrument_wasm2c_output(text)) {
      message = module + "wasm2c wrote C of a form this host does not know";
      return {};
    }
    if (!write_file(c, text)) {
      message = "cannot write the C source for the compiler";
      return {};
    }
    const std::string unit = dir + "/" + name + "_unit.c";
    if (!write_file(unit, internal::wasm_unit_text(k))) {
      message = "cannot write the C source for the compiler";
      return {};
    }
    // The unit includes the module's C file, so m0.c itself must stay off the list or its
    // functions would be defined twice.
    sources.push_back(unit);
  }
  const std::string glue = dir + "/brel_glue.c";
  if (!write_file(glue, internal::wasm_glue_text(plan))) {
    message = "cannot write the C source for the compiler";
    return {};
  }
  sources.push_back(glue);
  return sources;
}

}  // namespace

struct WasmExecutor::Loaded {
  void* handle = nullptr;
  Stop stop = nullptr;
  uint32_t seconds = 0;
  std::set<uint32_t> ids;
  std::mutex run_mutex;  // the object's runtime state (unwind target, counters) is one per object

  ~Loaded() {
    // Must come before dlclose, as the stop function's code lies in the object. It also runs when
    // start trapped halfway, and then releases what had been allocated.
    if (stop != nullptr) stop();
    if (handle != nullptr) ::dlclose(handle);
  }
};

WasmExecutor::WasmExecutor(const uint8_t* data, size_t size, void* /*output_buffer*/) : bytes_(data, data + size) {}

WasmExecutor::~WasmExecutor() = default;

bool WasmExecutor::compile(std::string& message) {
  WasmPlan plan;
  std::string refusal;
  if (!plan_wasm_prefaces(bytes_.data(), bytes_.size(), plan, refusal)) {
    message = "the WebAssembly module is refused: " + refusal;
    return false;
  }
  if (runtime_dir().empty()) {
    message = "the C source of wasm2c's runtime (wasm-rt-impl.c, package wabt) is not installed";
    return false;
  }
  const CExecutor::Bounds bounds = CExecutor::bounds();
  std::lock_guard<std::mutex> lock(internal::compile_mutex());
  // Started once the lock is held, so waiting for another compile does not use up this one's time.
  // The wasm2c runs and the C compiler draw on this same budget.
  const child::Budget budget = child::start_budget(bounds.memory_bytes, bounds.seconds);
  child::ScratchDir dir;
  if (dir.path().empty()) {
    message = "cannot create a directory for the compiler's files";
    return false;
  }
  const std::vector<std::string> sources = translate(plan, dir.path(), budget, message);
  if (sources.empty()) return false;
  const std::string object = dir.path() + "/preface.so";
  // With the signal handler off, the runtime checks linear memory bounds in code instead of
  // relying on page faults, and keeps the memory on the heap, where the glue can realloc it.
  const internal::CompileResult result = internal::compile_c_files(
      sources, {"-I" + runtime_dir(), "-I" + dir.path(), "-DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0", "-DNDEBUG", "-lm"},
      object, budget);
  if (!result.compiled) {
    message = "the C translation of the module did not compile: " + result.message;
    return false;
  }
  auto loaded = std::make_unique<Loaded>();
  // RTLD_NOW makes an unresolved symbol fail here rather than during a run. RTLD_LOCAL keeps the
  // object's symbols out of later objects' lookups, which matters because each executor's object
  // defines the same names, such as brel_ticks.
  loaded->handle = ::dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded->handle == nullptr) {
    message = ::dlerror();
    return false;
  }
  auto start = reinterpret_cast<Start>(::dlsym(loaded->handle, "brel_wasm_start"));
  auto stop = reinterpret_cast<Stop>(::dlsym(loaded->handle, "brel_wasm_stop"));
  if (start == nullptr || stop == nullptr) {
    message = "the compiled module lacks its start and stop functions";
    return false;
  }
  // Set before start is called, so that the failure return below still frees a half-instantiated
  // module.
  loaded->stop = stop;
  loaded->seconds = bounds.seconds;
  uint32_t trap = 0;
  if (start(bounds.seconds, &trap) == 0) {
    message = "instantiating the module trapped: " + internal::wasm_trap_text(trap, bounds.seconds);
    return false;
  }
  for (const WasmLeafModule& leaf : plan.modules) {
    for (const WasmPrefaceExport& p : leaf.prefaces) loaded->ids.insert(p.merged_id);
  }
  // Replaces an earlier compile only after everything succeeded: a failed compile leaves the old
  // functions callable, while a successful one unloads them and makes their addresses invalid.
  loaded_ = std::move(loaded);
  return true;
}

void* WasmExecutor::get_function(uint32_t preface_id, std::string& message) {
  const std::string name = "preface_" + std::to_string(preface_id);
  if (loaded_ == nullptr) {
    message = "no compiled WebAssembly functions to look up " + name + " in";
    return nullptr;
  }
  if (loaded_->ids.count(preface_id) == 0) {
    message = "compiled from the WebAssembly module, which exports no function named " + name;
    return nullptr;
  }
  void* function = ::dlsym(loaded_->handle, internal::wasm_shim_name(preface_id).c_str());
  if (function == nullptr) message = "compiled from the WebAssembly module, whose object lacks the call of " + name;
  return function;
}

bool WasmExecutor::run(std::string& error, void* function, const uint64_t* inputs, uint64_t num_inputs,
                       uint64_t* outputs, uint32_t num_outputs) {
  if (function == nullptr || loaded_ == nullptr) {
    error = "no function to run";
    return false;
  }
  uint32_t trap = 0;
  int32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(loaded_->run_mutex);
    // The pointer is cast unchecked, so it must come from this executor's get_function since its
    // last successful compile. Another executor's function would run under the wrong lock.
    status = reinterpret_cast<Shim>(function)(inputs, num_inputs, outputs, num_outputs, loaded_->seconds, &trap);
  }
  // Tested before the status, because the shim also returns -1 when it reports a trap or has no
  // room for the values.
  if (trap != 0) {
    error = "the WebAssembly function trapped: " + internal::wasm_trap_text(trap, loaded_->seconds);
    return false;
  }
  if (status != 0) {
    error = "the function returned " + std::to_string(status);
    return false;
  }
  return true;
}

}  // namespace brel
