/*
 * Compiles C text with tcc into a shared object, loads it and runs its functions by id. The order
 * is compile, then get_function, then run: compile loads the module and takes the hold on the
 * arithmetic trap handler that run relies on. One process-wide mutex serialises compiles,
 * including the loading, and guards the bounds. Failures are reported as false or null with a
 * message.
 */
#include "platform/brel/Executor.h"

#include <dlfcn.h>

#include <fstream>
#include <mutex>

#include "platform/brel/ArithmeticTrap.h"
#include "platform/brel/Child.h"
#include "platform/brel/CompileC.h"

namespace brel {
namespace {

// Why in a child process: the packaged libtcc is a non-PIC archive, which
// cannot be linked into a shared library, while the tcc driver can write a
// shared object that we load ourselves. The child also carries the bounds.
constexpr const char* kCompiler = "tcc";

// Not recursive: compile holds it while calling compile_c_files, so that function must not lock
// it. Other callers get it through compile_mutex().
std::mutex& compiler_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// Use the reference only with compiler_mutex() held.
CExecutor::Bounds& current_bounds() {
  static CExecutor::Bounds bounds;
  return bounds;
}

// Why a compile went past a bound, or empty when it did not: stopped at
// the deadline or by the processor-time limit, or short of memory (the
// compiler says "memory full" when an allocation fails).
std::string past_bound(const child::Outcome& outcome, const CExecutor::Bounds& bounds) {
  // Time is tested first, so a compiler stopped at the deadline is reported as such whatever it
  // had printed.
  if (outcome.past_time) {
    return "the C compiler took more than its bound of " + std::to_string(bounds.seconds) + " seconds";
  }
  if (outcome.output.find("memory full") != std::string::npos) {
    return "the C compiler took more than its bound of " + std::to_string(bounds.memory_bytes) + " bytes of memory";
  }
  return {};
}

}  // namespace

namespace internal {

std::mutex& compile_mutex() { return compiler_mutex(); }

CompileResult compile_c_files(const std::vector<std::string>& sources, const std::vector<std::string>& flags,
                              const std::string& object, const child::Budget& budget) {
  CompileResult result;
  std::vector<std::string> args = {kCompiler, "-shared"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("-o");
  args.push_back(object);
  args.insert(args.end(), sources.begin(), sources.end());
  // The compiler's output goes to a file beside the object, so compile's scratch directory removes
  // it too.
  const child::Outcome outcome = child::run_tool(kCompiler, args, object + ".errors", budget);
  if (!outcome.started) {
    result.message = std::string("cannot start the C compiler tcc: ") + outcome.output;
    return result;
  }
  // Tested before the bounds, so a successful compile is not failed for the words its output
  // contains.
  if (outcome.succeeded) {
    result.compiled = true;
    return result;
  }
  const CExecutor::Bounds bounds{budget.memory_bytes, budget.seconds};
  if (std::string bound = past_bound(outcome, bounds); !bound.empty()) {
    result.past_bounds = true;
    result.message = std::move(bound);
  } else {
    result.message = outcome.output.empty() ? "the C compiler failed" : outcome.output;
  }
  return result;
}

}  // namespace internal

CExecutor::CExecutor(std::string_view source) : source_(source) {}

CExecutor::~CExecutor() {
  // Function pointers taken from this module must not be used after this.
  if (module_ != nullptr) ::dlclose(module_);
}

CExecutor::Bounds CExecutor::bounds() {
  // Waits for a running compile to finish, as that holds the mutex throughout.
  std::lock_guard<std::mutex> lock(compiler_mutex());
  return current_bounds();
}

void CExecutor::set_bounds_for_testing(Bounds bounds) {
  std::lock_guard<std::mutex> lock(compiler_mutex());
  current_bounds() = bounds;
}

bool CExecutor::compile(std::string& message) {
  past_bounds_ = false;
  // Blank text succeeds without loading anything; a module from an earlier compile stays in place.
  if (blank(source_)) return true;
  std::lock_guard<std::mutex> lock(compiler_mutex());
  const Bounds bounds = current_bounds();
  child::ScratchDir dir;
  if (dir.path().empty()) {
    message = "cannot create a directory for the compiler's files";
    return false;
  }
  const std::string source = dir.path() + "/preface.c";
  const std::string object = dir.path() + "/preface.so";
  {
    // The block closes the stream, which flushes the source to disk before tcc reads it.
    std::ofstream out(source, std::ios::binary);
    out << source_;
    if (!out) {
      message = "cannot write the C source for the compiler";
      return false;
    }
  }
  // The deadline starts here, so time spent waiting for the mutex does not count against it.
  const internal::CompileResult result =
      internal::compile_c_files({source}, {}, object, child::start_budget(bounds.memory_bytes, bounds.seconds));
  if (!result.compiled) {
    past_bounds_ = result.past_bounds;
    message = result.message;
    return false;
  }
  // RTLD_NOW makes an unresolved function fail here rather than during a run. RTLD_LOCAL keeps the
  // preface names out of later symbol lookups by other libraries. The mapping outlives the file,
  // which goes with the scratch directory.
  void* module = ::dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    message = ::dlerror();
    return false;
  }
  // The old module goes only once the new one has loaded, so a failed compile keeps it. Pointers
  // from the old one end here.
  if (module_ != nullptr) ::dlclose(module_);
  module_ = module;
  // Taken once and kept across later compiles.
  if (trap_hold_ == nullptr) trap_hold_ = std::make_unique<internal::ArithmeticTrapHold>();
  return true;
}

void* CExecutor::get_function(uint32_t preface_id, std::string& message) {
  const std::string name = "preface_" + std::to_string(preface_id);
  if (module_ == nullptr) {
    message = "no compiled C functions to look up " + name + " in";
    return nullptr;
  }
  void* function = ::dlsym(module_, name.c_str());
  if (function == nullptr) message = "compiled from the C text, which defines no function named " + name;
  return function;
}

bool CExecutor::run(std::string& error, void* function, const uint64_t* inputs, uint64_t num_inputs,
                    uint64_t* outputs, uint32_t num_outputs) {
  // Without a hold the trap handler may not be installed, and a division fault could end the
  // process.
  if (function == nullptr || trap_hold_ == nullptr) {
    error = "no function to run";
    return false;
  }
  // The cast checks nothing: the function must have exactly the PrefaceFunction signature.
  const internal::GuardedCall call = internal::call_catching_arithmetic_traps(
      reinterpret_cast<internal::PrefaceFunction>(function), inputs, num_inputs, outputs, num_outputs);
  // Checked before the status, which is 0 for a trapped call and would read as success. Outputs
  // may be partly written by then.
  if (call.trapped) {
    error = "the C function trapped: " + internal::arithmetic_trap_text(call.code);
    return false;
  }
  if (call.status != 0) {
    error = "the function returned " + std::to_string(call.status);
    return false;
  }
  return true;
}

}  // namespace brel
