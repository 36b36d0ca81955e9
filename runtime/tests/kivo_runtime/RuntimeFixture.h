// Programs for the runtime tests and a runtime started over them, in mock
// mode or on the simulated device.
#pragma once

#include <dlfcn.h>
#include <cstdlib>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compiler/arch_spec/ArchSpec"
#include "platform/zunta_runtime/zunta_sim_hooks.h"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/utils/Profiler"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/support/ChildProcess.h"

namespace kivo::runtime::test {

namespace fx = qv::testing::dbn;

constexpr uint64_t kDdrBase = 0x1000000;
constexpr uint64_t kHbmBase = 0x8000000;

// One program under construction: vsnode 0 with a DDR segment (id 0) and an
// HBM segment (id 1), argins in lo/hi pairs on vsnode 0.
struct ProgramBuilder {
  fx::Program p;

  ProgramBuilder() {
    fx::Vsnode node;
    node.ntiles = 4;
    fx::Segment ddr;
    ddr.vaddr = kDdrBase;
    ddr.size = 1 << 22;
    ddr.id = 0;
    fx::Segment hbm = ddr;
    hbm.vaddr = kHbmBase;
    hbm.id = 1;
    hbm.mem_location = fx::DbnMemoryLocation::HBM;
    node.segments = {ddr, hbm};
    p.vsnodes = {node};
    p.sections = {{"s0", {}}, {"s1", {}}, {"s2", {}}};
  }

  // A symbol of `dims` fp32 elements at `offset` of segment `segment`.
  uint32_t Symbol(const std::string& name, std::vector<uint64_t> dims, uint64_t offset, bool user = true,
                  uint32_t segment = 0) {
    fx::Symbol s;
    s.name = name;
    s.segment_id = segment;
    s.segment_offset = offset;
    uint64_t elements = 1;
    for (uint64_t d : dims) elements *= d;
    s.size = elements * 4;
    s.source_annotation = user ? fx::DbnSourceAnnotation::USER_FACING : fx::DbnSourceAnnotation::COMPILER_GENERATED;
    fx::SymbolFormat format;
    format.dims = dims;
    s.device_format = format;
    s.host_format = format;
    p.symbols.push_back(s);
    return static_cast<uint32_t>(p.symbols.size() - 1);
  }

  // A fresh lo/hi argin pair on vsnode 0; returns the lo index.
  uint32_t ArginPair() {
    const auto lo = static_cast<uint32_t>(p.argins.size());
    for (const char* half : {"lo", "hi"}) {
      fx::Argin argin;
      argin.name = "argin" + std::to_string(lo) + half;
      argin.destinations = {{0, 0, 0}};
      p.argins.push_back(argin);
    }
    return lo;
  }

  // An argument into `symbol` at `offset` through a fresh argin pair.
  fx::SectionCallArg Arg(uint32_t symbol, uint16_t kind = 0, uint64_t offset = 0) {
    const fx::Symbol& s = p.symbols[symbol];
    fx::SectionCallArg a;
    a.symbol = symbol;
    a.kind = static_cast<fx::DbnArgAccess>(kind);
    a.offset = offset;
    a.address = p.vsnodes[0].segments[s.segment_id].vaddr + s.segment_offset + offset;
    a.argin_id_lo = ArginPair();
    a.argin_id_hi = a.argin_id_lo + 1;
    return a;
  }

  // A named schedule; returns its position in p.schedules.
  fx::Schedule& NewSchedule(const std::string& name) {
    p.schedules.emplace_back();
    p.schedules.back().name = name;
    return p.schedules.back();
  }
};

// The simulated device's test hooks. The library is opened here first (the
// runtime opens the same one by name later), so that the call log can be
// switched on before a runtime starts.
inline ZuntaSimHooks& sim() {
  static ZuntaSimHooks hooks = [] {
    // By name first; sanitizer builds hide the binary's run path from
    // dlopen, so the build's own lib/ is the fallback.
    void* library = dlopen("libc_zunta_runtime.so", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      if (const char* dir = std::getenv("QV_TEST_BINARY_DIR")) {
        const std::string path = std::string(dir) + "/lib/libc_zunta_runtime.so";
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
      }
    }
    EXPECT_NE(library, nullptr) << dlerror();
    ZuntaSimHooks h;
    EXPECT_TRUE(h.find());
    return h;
  }();
  return hooks;
}

inline std::string call_log() {
  std::string log(sim().zunta_sim_call_log(nullptr, 0), '\0');
  sim().zunta_sim_call_log(log.data(), log.size());
  return log;
}

// Runs `body` in a child and checks it ended with status 1 after writing
// exactly `expected_err` (or, with `tail_only`, ending with it), with
// assertion line numbers taken as "N".
inline void ExpectEnds(const std::function<void()>& body, const std::string& expected_err, bool tail_only = false) {
  qv::testing::ChildResult r = qv::testing::RunInChild(body);
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << "\nstderr: " << r.err;
  EXPECT_EQ(r.exit_code, 1);
  std::string err = r.err;
  for (size_t at = err.find(".cpp:"); at != std::string::npos; at = err.find(".cpp:", at + 1)) {
    size_t end = at + 5;
    while (end < err.size() && std::isdigit(static_cast<unsigned char>(err[end]))) ++end;
    err.replace(at + 5, end - at - 5, "N");
  }
  if (tail_only && err.size() > expected_err.size()) err = err.substr(err.size() - expected_err.size());
  EXPECT_EQ(err, expected_err);
}

// Runs `start` (an entry point over a damaged program) in a child, which must
// get an error back, log no error line, and keep running: the child prints the
// error's messages, newest first, one a line, then "still running". Returns
// those messages.
template <typename Start>
std::vector<std::string> StartFailsInChild(Start start) {
  qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    auto started = start();
    if (started.is_ok()) std::exit(3);
    for (const std::string& message : started.error()->messages()) std::printf("%s\n", message.c_str());
    std::printf("still running\n");
    std::fflush(stdout);
  });
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << "\nstderr: " << r.err;
  EXPECT_EQ(r.exit_code, 0) << "3: the start succeeded\nstderr: " << r.err;
  // The error is the report: tearing down what was made logs no error.
  EXPECT_EQ(r.err.find("[error]"), std::string::npos) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_FALSE(lines.empty());
  if (!lines.empty()) {
    EXPECT_EQ(lines.back(), "still running");
    lines.pop_back();
  }
  return lines;
}

inline std::string Assertion(const std::string& file, const std::string& condition, const std::string& message) {
  return "[kivo_runtime] [error]: Assert failed: [" + file + ":N] " + condition + "\n[kivo_runtime] [error]: " +
         message + "\n";
}

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  }

  std::string Write(const fx::Program& program) {
    std::string path = dir_.File("p" + std::to_string(files_++) + ".dbn");
    fx::WriteProgram(program, path);
    return path;
  }

  KivoRuntimeParameters Params() {
    KivoRuntimeParameters params;
    params.num_queues = 2;
    params.num_worker_threads = 2;
    return params;
  }

  // initialize(); fails the test on an error.
  KivoRuntime::Started Start(const fx::Program& program, bool mock, KivoRuntimeParameters params) {
    auto started = KivoRuntime::initialize(Write(program), profiler_, mock, params);
    if (!started.is_ok()) ADD_FAILURE() << qv::format("{}", *started.error());
    return std::move(*started);
  }

  fx::TempDir dir_;
  int files_ = 0;
  utils::Profiler profiler_;
};

}  // namespace kivo::runtime::test
