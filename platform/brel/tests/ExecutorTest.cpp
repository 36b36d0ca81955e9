#include "platform/brel/Executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <thread>
#include <vector>

#include "testing/support/ChildProcess.h"

namespace {

TEST(ExecutorTest, CompilesCAndFindsPrefaceFunctions) {
  brel::CExecutor executor("#include <stdint.h>\nint64_t preface_3(int64_t x) { return x * 2; }");
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  auto* f = reinterpret_cast<int64_t (*)(int64_t)>(executor.get_function(3, message));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(21), 42);
  EXPECT_EQ(executor.get_function(4, message), nullptr);
  EXPECT_EQ(message, "no function named preface_4");
}

TEST(ExecutorTest, EmptyTextCompilesToNothing) {
  brel::CExecutor executor("  \n");
  std::string message;
  EXPECT_TRUE(executor.compile(message));
  EXPECT_EQ(executor.get_function(0, message), nullptr);
}

TEST(ExecutorTest, CompileErrorsCarryTheCompilersMessage) {
  brel::CExecutor executor("int preface_0( {");
  std::string message;
  EXPECT_FALSE(executor.compile(message));
  EXPECT_NE(message.find("error"), std::string::npos) << message;
}

TEST(ExecutorTest, ConcurrentCompilesEachGetTheirOwnFunctions) {
  std::vector<std::thread> threads;
  std::vector<int> results(4, -1);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &results] {
      brel::CExecutor executor("int preface_0(void) { return " + std::to_string(t) + "; }");
      std::string message;
      if (!executor.compile(message)) return;
      results[t] = reinterpret_cast<int (*)()>(executor.get_function(0, message))();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3}));
}

// A compiler that waits without working (here on a FIFO it includes, that
// no one writes) is stopped at the deadline of the time bound, and the
// compile fails naming the bound. In a child: the bounds are the process's.
TEST(ExecutorTest, ACompilerStillWaitingAtTheDeadlineIsStopped) {
  char dir[] = "/tmp/brel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/header.h";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const qv::testing::ChildResult r = qv::testing::RunInChild([&] {
    ::alarm(30);
    brel::CExecutor::set_bounds_for_testing({uint64_t{1} << 30, 1});
    brel::CExecutor executor("#include \"" + fifo + "\"\nint preface_0(void) { return 0; }\n");
    std::string message;
    const bool compiled = executor.compile(message);
    std::printf("%d %d %s", int{compiled}, int{executor.past_bounds()}, message.c_str());
  });
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.out, "0 1 the C compiler took more than its bound of 1 seconds");
}

TEST(ExecutorTest, WebAssemblyIsRefusedWithAReason) {
  const uint8_t module[] = {0, 'a', 's', 'm'};
  brel::WasmExecutor executor(module, sizeof(module), nullptr);
  std::string message;
  EXPECT_FALSE(executor.compile(message));
  EXPECT_EQ(message,
            "WebAssembly preface functions are not supported: no WebAssembly runtime is available (module of 4 "
            "bytes)");
}

}  // namespace

namespace {

TEST(ExecutorTest, RunFillsOutputsOrReportsTheFunctionsStatus) {
  brel::CExecutor executor(
      "int preface_1(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
      "  if (n != 2 || m != 1) return 7;\n"
      "  out[0] = in[0] * in[1];\n"
      "  return 0;\n"
      "}\n");
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  void* f = executor.get_function(1, message);
  ASSERT_NE(f, nullptr);
  const uint64_t inputs[2] = {6, 7};
  uint64_t output = 0;
  std::string error;
  EXPECT_TRUE(executor.run(error, f, inputs, 2, &output, 1));
  EXPECT_EQ(output, 42u);
  EXPECT_FALSE(executor.run(error, f, inputs, 1, &output, 1));
  EXPECT_EQ(error, "the function returned 7");
  brel::WasmExecutor wasm(nullptr, 0, nullptr);
  EXPECT_FALSE(wasm.run(error, f, inputs, 2, &output, 1));
  EXPECT_EQ(error, "WebAssembly preface functions are not supported");
}

}  // namespace
