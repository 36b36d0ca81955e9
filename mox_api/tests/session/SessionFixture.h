// A runtime for the session tests: a one-section program written to a file,
// started in mock mode or on the simulated device and installed as the
// session's runtime. Session state is process-wide: call these only inside
// a child (qv::testing::RunInChild).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "compiler/arch_spec/ArchSpec"
#include "kivo/mox_api/GlobalSession"
#include "runtime/src/lib/KivoRuntime"
#include "testing/dbn_fixtures/DbnFixture.h"
#include "testing/support/ChildProcess.h"

namespace kivo::mox_api::test {

namespace fx = qv::testing::dbn;

// `vsnodes` virtual nodes with one DDR segment each, one symbol on vsnode 0,
// one section call.
inline fx::Program SessionProgram(uint32_t vsnodes = 1) {
  fx::Program p;
  for (uint32_t v = 0; v < vsnodes; ++v) {
    fx::Segment ddr;
    ddr.vaddr = 0x1000000;
    ddr.size = 1 << 20;
    ddr.vsnode_id = v;
    fx::Vsnode node;
    node.ntiles = 4;
    node.segments = {ddr};
    p.vsnodes.push_back(node);
  }
  const fx::Segment& ddr = p.vsnodes[0].segments[0];
  p.sections = {{"s0", {}}};
  fx::Symbol x;
  x.name = "x";
  x.size = 64;
  x.source_annotation = fx::DbnSourceAnnotation::USER_FACING;
  fx::SymbolFormat format;
  format.dims = {16};
  x.device_format = format;
  x.host_format = x.device_format;
  p.symbols = {x};
  for (const char* half : {"lo", "hi"}) {
    fx::Argin argin;
    argin.name = std::string("argin_") + half;
    argin.destinations = {{0, 0, 0}};
    p.argins.push_back(argin);
  }
  fx::SectionCallArg arg;
  arg.address = ddr.vaddr;
  arg.argin_id_lo = 0;
  arg.argin_id_hi = 1;
  p.main_schedule.CallSection({0, {arg}});
  return p;
}

inline void WriteSessionProgram(const std::string& path, uint32_t vsnodes = 1) {
  fx::WriteProgram(SessionProgram(vsnodes), path);
}

// The simulated device library, opened before the runtime opens it by name
// (sanitizer builds hide the binary's run path from dlopen).
inline void LoadSimulatedDevice() {
  if (dlopen("libc_zunta_runtime.so", RTLD_NOW | RTLD_GLOBAL) != nullptr) return;
  if (const char* dir = std::getenv("QV_TEST_BINARY_DIR")) {
    const std::string path = std::string(dir) + "/lib/libc_zunta_runtime.so";
    ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  }
}

// Starts a runtime on the program at `path` and makes it the session's.
inline void InstallRuntime(const std::string& path, bool mock) {
  if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  if (!mock) LoadSimulatedDevice();
  runtime::KivoRuntimeParameters params;
  params.num_queues = 2;
  params.num_worker_threads = 2;
  auto started = runtime::KivoRuntime::initialize(path, global_session.profiler(), mock, params);
  ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
  auto& [allocator, runtime] = *started;
  ASSERT_TRUE(global_session.install_runtime(std::move(allocator), std::move(runtime)).is_ok());
}

// The simulated device with the chip fixed beforehand: the management
// service is pointed at a socket nobody serves, so the memory sizes fall
// back to the chip's defaults (with a warning) without waiting.
inline void UseSimulatedDevice() {
  unsetenv("KIVO_RUNTIME_MOCK");
  unsetenv("TORCH_LVU_JIT_MOCK");
  setenv("QVML_SERVER", "unix:///nonexistent/qvml.sock", 1);
  if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::ArchVersion::parse("qv4"));
  LoadSimulatedDevice();
}

// Mock mode on the chip the session programs are written for.
inline void UseMockMode() {
  unsetenv("TORCH_LVU_JIT_MOCK");
  setenv("KIVO_RUNTIME_MOCK", "qv4", 1);
}

// Runs `body` in a child with fresh session state; the child's test failures
// (and its output) are reported here. Returns what the child wrote.
inline qv::testing::ChildResult ExpectPassesInChild(const std::function<void()>& body) {
  qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    // An exception must not reach the test runner inside the child.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
    if (::testing::Test::HasFailure()) {
      std::fflush(stdout);
      std::_Exit(3);
    }
  });
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "status " << r.exit_code << " signal " << r.signal
                                            << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  return r;
}

// The text of the std::runtime_error that `body` throws, or "" when none.
// Nothing else is caught: the library's thrown failures are runtime errors,
// which is what an embedding program catches.
template <typename Body>
std::string thrown_text(Body&& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace kivo::mox_api::test
