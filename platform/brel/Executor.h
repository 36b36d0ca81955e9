// Our stand-in for the kernel compiler library: executors that compile a
// program's preface functions and hand out their addresses.
//
//   brel::CExecutor executor(c_source);
//   std::string message;
//   if (!executor.compile(message)) ...;
//   void* f = executor.get_function(3, message);  // preface_3
//
// An executor keeps its compiled functions alive for as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define BREL_EXPORT __attribute__((visibility("default")))

namespace brel {

namespace internal {
class ArithmeticTrapHold;
}

class BREL_EXPORT Executor {
 public:
  virtual ~Executor() = default;
  // Compiles the program; false with the reason in `message` on failure.
  virtual bool compile(std::string& message) = 0;
  // The address of "preface_<id>", or null with the reason in `message`,
  // worded to follow "functions": "compiled from the C text, which defines
  // no function named preface_3".
  virtual void* get_function(uint32_t preface_id, std::string& message) = 0;
  // Runs a function that get_function handed out: reads `num_inputs` input
  // values and fills `num_outputs` outputs. False with the reason in `error`.
  virtual bool run(std::string& error, void* function, const uint64_t* inputs, uint64_t num_inputs,
                   uint64_t* outputs, uint32_t num_outputs) = 0;
};

// C source text, compiled with the tcc compiler into a private shared object
// that is loaded into the process. Compiles are serialised. Empty text
// compiles to nothing at once. A preface function has the form
//
//   int preface_3(const unsigned long long* inputs, unsigned long long num_inputs,
//                 unsigned long long* outputs, unsigned int num_outputs);
//
// and returns 0 on success; any other value fails the run. So does an
// integer division by zero or one that overflows (INT64_MIN / -1), which
// fails the run with "the C function trapped: ..." and leaves the process
// and the executor usable for the next run. For that, while a compiled C
// executor lives, the process's SIGFPE handler is this library's; it hands
// every SIGFPE that is not a run's to the disposition it replaced. A handler
// installed later that passes a run's trap back (putting this one back and
// raising the signal again, as Python's faulthandler does) fails the run
// the same way.
//
// The compiler runs in a child process with bounds, so that source that
// makes it take without end (macros that double at each level) fails its
// compile instead of taking the machine: at most `memory_bytes` of address
// space, and `seconds` of processor time and of waiting for it. A compile
// past a bound fails with a message that names the bound, and
// `past_bounds()` tells it from an error in the source.
class BREL_EXPORT CExecutor : public Executor {
 public:
  struct Bounds {
    uint64_t memory_bytes = uint64_t{1} << 30;
    uint32_t seconds = 60;
  };

  explicit CExecutor(std::string_view source);
  ~CExecutor() override;

  // The bounds of every compile from now on: the defaults above unless a
  // test set lower ones to reach them quickly.
  static Bounds bounds();
  static void set_bounds_for_testing(Bounds bounds);

  bool compile(std::string& message) override;
  // Whether the last compile failed by going past a bound.
  bool past_bounds() const { return past_bounds_; }
  void* get_function(uint32_t preface_id, std::string& message) override;
  bool run(std::string& error, void* function, const uint64_t* inputs, uint64_t num_inputs, uint64_t* outputs,
           uint32_t num_outputs) override;

 private:
  std::string source_;
  void* module_ = nullptr;  // dlopen handle; null until compiled
  std::unique_ptr<internal::ArithmeticTrapHold> trap_hold_;  // while there are functions to run
  bool past_bounds_ = false;
};

// A WebAssembly module, or a merged module that carries several (Wasm.h),
// whose exports "preface_<id>" are the preface functions (WasmPlan.h says
// what a module must be). Compiling translates each module to C with wasm2c
// and compiles that with tcc as CExecutor does, each tool in a child process
// under CExecutor's bounds, which the tools of one compile share; the object
// is loaded and every module instantiated, with the utilities it imports
// provided by the host. A module the host cannot run is refused at compile.
//
// run() copies the inputs and the zeroed outputs through the module's linear
// memory and calls the export. A trap (an out-of-bounds access, unreachable,
// a division by zero, a call stack deeper than 1 MiB of native stack or 500
// calls) fails the run; so does a run past the seconds of the bounds. After
// a trap the module's memory, globals and tables are as start-up left them.
// Linear memory may grow to 1 GiB, tables to 1,048,576 elements. Runs of one
// executor are serialised.
// The executor keeps the instances and their functions while it lives.
class BREL_EXPORT WasmExecutor : public Executor {
 public:
  WasmExecutor(const uint8_t* data, size_t size, void* output_buffer);
  ~WasmExecutor() override;

  bool compile(std::string& message) override;
  void* get_function(uint32_t preface_id, std::string& message) override;
  bool run(std::string& error, void* function, const uint64_t* inputs, uint64_t num_inputs, uint64_t* outputs,
           uint32_t num_outputs) override;

 private:
  struct Loaded;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<Loaded> loaded_;  // null until compiled
};

}  // namespace brel
