// Preface functions through WebAssembly (wasm2c, then tcc) against the same
// functions through C (tcc), the peer. One call: the WebAssembly call copies
// its arrays through linear memory, counts its loop iterations and checks
// its accesses; printed as a ratio. Compile: the growth of the compile of a
// module from 100 to 400 functions and from 400 to 1600 is held to the
// growth of wasm2c alone over the same modules, which is most of it and
// itself grows faster than the functions (wasm2c 1.0.32 copies its table of
// the module's names for every function it writes). The C compile's growth
// is no peer for it: tcc's start and the load take most of a C compile of
// these sizes, so its time barely grows. A call after a trap, which put the
// module back as it started, against a call after a good call.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/RunTimes.h"
#include "bench/common/SummaryReporter.h"
#include "platform/brel/Compiler.h"
#include "platform/brel/Executor.h"
#include "testing/support/WasmTools.h"

namespace {

// Preface function i: a loop over its inputs, a division and a message
// composed with the utilities, as generated code does.
std::string preface(int i) {
  return "int8_t preface_" + std::to_string(i) +
         "(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
         "  if (m != 2) return 1;\n"
         "  uint64_t sum = 0;\n"
         "  for (unsigned long long k = 0; k < n; ++k) sum += in[k] * (k + " + std::to_string(i + 1) + "u);\n"
         "  char msg[32];\n"
         "  int64_t len = append_int(msg, 32, 0, (int64_t)sum);\n"
         "  out[0] = sum / (n + 1);\n"
         "  out[1] = (uint64_t)len;\n"
         "  return 0;\n"
         "}\n";
}

// Preface function i with a frame in the module's memory (the message the
// utility writes) that divides by its first input: a zero traps.
std::string dividing_preface(int i) {
  return "int8_t preface_" + std::to_string(i) +
         "(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
         "  if (n != 2 || m != 2) return 1;\n"
         "  char msg[32];\n"
         "  int64_t len = append_int(msg, 32, 0, (int64_t)in[1]);\n"
         "  out[0] = in[1] / in[0];\n"
         "  out[1] = (uint64_t)len;\n"
         "  return 0;\n"
         "}\n";
}

std::string bodies(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += preface(i);
  return s;
}

std::string c_source(int count) {
  return "#include <stdint.h>\n" + brel::get_preface_utils_code() + bodies(count);
}

std::string wasm_module(int count) {
  return qv::testing::CToWasm("#include <stdint.h>\n"
                              "int64_t append_int(char* buf, int64_t capacity, int64_t pos, int64_t value);\n" +
                              bodies(count));
}

struct Sources {
  std::map<int, std::string> c;
  std::map<int, std::vector<uint8_t>> wasm;
  std::vector<uint8_t> dividing;  // preface_0 and a dividing preface_1
  std::string dir;                // the modules as files, "<dir>/m<count>.wasm", for wasm2c alone
};

Sources& sources() {
  static Sources s;
  return s;
}

std::string module_file(int count) { return sources().dir + "/m" + std::to_string(count) + ".wasm"; }

void prepare() {
  char dir[] = "/tmp/wasm_preface_bench-XXXXXX";
  if (::mkdtemp(dir) != nullptr) sources().dir = dir;
  for (int count : {1, 100, 400, 1600}) {
    sources().c[count] = c_source(count);
    const std::string module = wasm_module(count);
    sources().wasm[count] = std::vector<uint8_t>(module.begin(), module.end());
    std::ofstream(module_file(count), std::ios::binary) << module;
  }
  const std::string dividing =
      qv::testing::CToWasm("#include <stdint.h>\n"
                           "int64_t append_int(char* buf, int64_t capacity, int64_t pos, int64_t value);\n" +
                           bodies(1) + dividing_preface(1));
  sources().dividing.assign(dividing.begin(), dividing.end());
}

void remove_files() {
  if (sources().dir.empty()) return;
  for (const auto& [count, module] : sources().wasm) ::unlink(module_file(count).c_str());
  ::unlink((sources().dir + "/out.c").c_str());
  ::unlink((sources().dir + "/out.h").c_str());
  ::rmdir(sources().dir.c_str());
}

std::unique_ptr<brel::Executor> compiled(bool wasm, int count, benchmark::State& state) {
  std::unique_ptr<brel::Executor> executor;
  if (wasm) {
    const std::vector<uint8_t>& m = sources().wasm.at(count);
    executor = std::make_unique<brel::WasmExecutor>(m.data(), m.size(), nullptr);
  } else {
    executor = std::make_unique<brel::CExecutor>(sources().c.at(count));
  }
  std::string message;
  if (!executor->compile(message)) {
    state.SkipWithError(message.c_str());
    return nullptr;
  }
  return executor;
}

void Call(benchmark::State& state, bool wasm) {
  std::unique_ptr<brel::Executor> executor = compiled(wasm, 1, state);
  if (executor == nullptr) return;
  std::string message;
  void* f = executor->get_function(0, message);
  const std::vector<uint64_t> inputs = {3, 5, 7, 11};
  uint64_t outputs[2];
  for (auto _ : state) {
    std::string error;
    outputs[0] = outputs[1] = 0;
    if (!executor->run(error, f, inputs.data(), inputs.size(), outputs, 2)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(outputs[0]);
  }
}

// A dividing call that traps (or, as the peer, does not), then a call of
// preface_0: the trap puts the module back as it started, and the next call
// grows its pages for inputs and outputs again.
void CallAfter(benchmark::State& state, bool trap) {
  const std::vector<uint8_t>& m = sources().dividing;
  brel::WasmExecutor executor(m.data(), m.size(), nullptr);
  std::string message;
  if (!executor.compile(message)) {
    state.SkipWithError(message.c_str());
    return;
  }
  void* f = executor.get_function(0, message);
  void* divide = executor.get_function(1, message);
  const std::vector<uint64_t> inputs = {3, 5, 7, 11};
  const std::vector<uint64_t> divided = {trap ? 0u : 1u, 12345};
  uint64_t outputs[2];
  for (auto _ : state) {
    std::string error;
    if (executor.run(error, divide, divided.data(), divided.size(), outputs, 2) == trap) {
      state.SkipWithError(trap ? "the division did not trap" : error.c_str());
      return;
    }
    outputs[0] = outputs[1] = 0;
    if (!executor.run(error, f, inputs.data(), inputs.size(), outputs, 2)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(outputs[0]);
  }
}

void Compile(benchmark::State& state, bool wasm) {
  for (auto _ : state) {
    std::unique_ptr<brel::Executor> executor = compiled(wasm, static_cast<int>(state.range(0)), state);
    if (executor == nullptr) return;
    benchmark::DoNotOptimize(executor.get());
  }
}

// wasm2c alone on the module, as the compile runs it.
void BM_Wasm2c(benchmark::State& state) {
  const std::string module = module_file(static_cast<int>(state.range(0)));
  const std::string output = sources().dir + "/out.c";
  std::vector<std::string> args = {"wasm2c", "-n", "m0", module, "-o", output};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "wasm2c", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("wasm2c failed");
      return;
    }
  }
}

void BM_CallC(benchmark::State& state) { Call(state, false); }
void BM_CallWasm(benchmark::State& state) { Call(state, true); }
void BM_CallWasmAfterTrap(benchmark::State& state) { CallAfter(state, true); }
void BM_CallWasmAfterGoodCall(benchmark::State& state) { CallAfter(state, false); }
void BM_CompileC(benchmark::State& state) { Compile(state, false); }
void BM_CompileWasm(benchmark::State& state) { Compile(state, true); }

BENCHMARK(BM_CallC);
BENCHMARK(BM_CallWasm);
BENCHMARK(BM_CallWasmAfterTrap);
BENCHMARK(BM_CallWasmAfterGoodCall);
BENCHMARK(BM_CompileC)->Arg(100)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileWasm)->Arg(100)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wasm2c)->Arg(100)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond);

class RatioReporter : public qv::bench::SummaryReporter {
 public:
  RatioReporter() : SummaryReporter(qv::bench::RunTimes::by_full_name()) {}

  void Summary() const override {
    std::printf("\nWebAssembly preface functions against C:\n");
    qv::bench::print_information(
        times_, 44,
        {{"one call, WebAssembly vs C", "BM_CallWasm", "BM_CallC",
          "copies its arrays, counts its loops and checks its accesses"},
         // Each case times the call before too: the trap's putting back is in it.
         {"call after a trap vs after a good call", "BM_CallWasmAfterTrap", "BM_CallWasmAfterGoodCall",
          "a trap puts the module's memory and tables back as they started"},
         {"compile of 100 functions, WebAssembly vs C", "BM_CompileWasm/100", "BM_CompileC/100",
          "runs wasm2c and compiles its runtime too"}});
    qv::bench::print_growths(times_, 44,
                             {{"WebAssembly compile, 400 vs 100 functions", "BM_CompileWasm/400", "BM_CompileWasm/100",
                               "wasm2c alone", "BM_Wasm2c/400", "BM_Wasm2c/100"},
                              {"WebAssembly compile, 1600 vs 400 functions", "BM_CompileWasm/1600",
                               "BM_CompileWasm/400", "wasm2c alone", "BM_Wasm2c/1600", "BM_Wasm2c/400"}});
    qv::bench::print_information(times_, 44,
                                 {{"C compile, 400 vs 100 functions", "BM_CompileC/400", "BM_CompileC/100",
                                   "mostly tcc's start and the load"},
                                  {"C compile, 1600 vs 400 functions", "BM_CompileC/1600", "BM_CompileC/400",
                                   "mostly tcc's start and the load"}});
    // The C compile's fixed cost (one tcc process) hides its growth at these
    // sizes; the cost of one more function shows what each path adds.
    auto per_function = [&](const char* more, const char* less) -> std::optional<double> {
      const std::optional<double> a = times_.time(more), b = times_.time(less);  // in ms
      if (!a || !b) return std::nullopt;
      return (*a - *b) / 1200.0 * 1e3;
    };
    const auto wasm = per_function("BM_CompileWasm/1600", "BM_CompileWasm/400");
    const auto c = per_function("BM_CompileC/1600", "BM_CompileC/400");
    if (wasm && c) {
      std::printf("  %-44s %6.0f us vs C %.0f us: %.1fx  (information: what each path adds per function)\n",
                  "one more function (1600 vs 400)", *wasm, *c, *wasm / *c);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  const int status = qv::bench::RunWithSummary(argc, argv, prepare, reporter);
  remove_files();
  return status;
}
