#include "platform/brel/Executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <atomic>
#include <thread>
#include <utility>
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
  EXPECT_EQ(message, "compiled from the C text, which defines no function named preface_4");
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

// Compiles `source` under `bounds` in a child (the bounds are the
// process's) and returns what it wrote: whether it compiled, whether it went
// past a bound, and the message. The child ends itself after a while rather
// than hang the test.
std::string CompileInChild(const std::string& source, brel::CExecutor::Bounds bounds) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(60);
    brel::CExecutor::set_bounds_for_testing(bounds);
    brel::CExecutor executor(source);
    std::string message;
    const bool compiled = executor.compile(message);
    const std::string text = std::to_string(int{compiled}) + " " + std::to_string(int{executor.past_bounds()}) + " " +
                             message;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += " (the child ended with status " + std::to_string(status) + ")";
  }
  return text;
}

// Source past the bounds fails its compile naming the bound: a static array
// past a lowered memory bound; macros that double at each of 30 levels, past
// a time bound of a second of processor time; an include of a FIFO that no
// one writes, where the compiler waits without working until the deadline.
TEST(ExecutorTest, CompilesPastTheirBoundsFailNamingTheBound) {
  char dir[] = "/tmp/brel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/header.h";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string doubling = "#define M0(x) x\n";
  for (int level = 1; level <= 30; ++level) {
    doubling += "#define M" + std::to_string(level) + "(x) M" + std::to_string(level - 1) + "(x) M" +
                std::to_string(level - 1) + "(x)\n";
  }
  doubling += "int preface_0(void) { int a = 0; M30(a++;) return a; }\n";
  struct Case {
    const char* what;
    std::string source;
    brel::CExecutor::Bounds bounds;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"memory", "static char big[536870912] = {1};\nint preface_0(void) { return big[1]; }\n",
       {uint64_t{256} << 20, 60}, "0 1 the C compiler took more than its bound of 268435456 bytes of memory"},
      {"processor time", doubling, {uint64_t{1} << 30, 1}, "0 1 the C compiler took more than its bound of 1 seconds"},
      {"waiting", "#include \"" + fifo + "\"\nint preface_0(void) { return 0; }\n", {uint64_t{1} << 30, 1},
       "0 1 the C compiler took more than its bound of 1 seconds"},
      {"within the bounds", "int preface_0(void) { return 0; }\n", {uint64_t{256} << 20, 1}, "1 0 "},
  };
  for (const Case& c : cases) EXPECT_EQ(CompileInChild(c.source, c.bounds), c.expected) << c.what;
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

TEST(ExecutorTest, AModuleCutShortIsRefusedWithAReason) {
  const uint8_t module[] = {0, 'a', 's', 'm'};
  brel::WasmExecutor executor(module, sizeof(module), nullptr);
  std::string message;
  EXPECT_FALSE(executor.compile(message));
  EXPECT_EQ(message,
            "the WebAssembly module is refused: malformed WebAssembly module: length 8 runs past the end of the "
            "module");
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
  EXPECT_FALSE(wasm.run(error, f, inputs, 2, &output, 1));  // nothing compiled: nothing of its own to run
  EXPECT_EQ(error, "no function to run");
}

}  // namespace

namespace {

// Divides its two inputs; both quotient and remainder, as a compiled
// program's dimension arithmetic would.
constexpr const char* kDivider =
    "int preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
    "  long long a = (long long)in[0], b = (long long)in[1];\n"
    "  out[0] = (unsigned long long)(a / b);\n"
    "  out[1] = (unsigned long long)(a % b);\n"
    "  return 0;\n"
    "}\n";

std::string Divide(brel::Executor& executor, void* f, uint64_t a, uint64_t b) {
  const uint64_t inputs[2] = {a, b};
  uint64_t outputs[2] = {0, 0};
  std::string error;
  if (!executor.run(error, f, inputs, 2, outputs, 2)) return error;
  return "ok " + std::to_string(static_cast<int64_t>(outputs[0])) + " " +
         std::to_string(static_cast<int64_t>(outputs[1]));
}

constexpr uint64_t kMin = uint64_t{1} << 63;
constexpr uint64_t kMinusOne = ~uint64_t{0};
constexpr const char* kTrapped = "the C function trapped: integer division by zero or overflow in a division";

// A division that traps fails its run, again and again, and the runs
// between them and after them give their quotients. In a child: without
// the guard the trap ends the process, and the guard changes the process's
// SIGFPE disposition, which must be as before once no executor is left.
TEST(ExecutorTest, ADivisionThatTrapsFailsTheRunAndTheProcessGoesOn) {
  const qv::testing::ChildResult child = qv::testing::RunInChild([] {
    struct sigaction before {};
    ::sigaction(SIGFPE, nullptr, &before);
    {
      brel::CExecutor executor(kDivider);
      std::string message;
      if (!executor.compile(message)) {
        std::printf("compile: %s\n", message.c_str());
        return;
      }
      void* f = executor.get_function(0, message);
      const std::vector<std::pair<uint64_t, uint64_t>> cases = {
          {84, 2}, {1, 0}, {7, 3}, {kMin, kMinusOne}, {kMin, 0}, {0, 0}, {kMinusOne, 2}, {kMin, 2}};
      for (int round = 0; round < 2; ++round) {
        for (const auto& [a, b] : cases) std::printf("%s\n", Divide(executor, f, a, b).c_str());
      }
    }
    struct sigaction after {};
    ::sigaction(SIGFPE, nullptr, &after);
    const bool same = after.sa_handler == before.sa_handler &&
                      (after.sa_flags & SA_SIGINFO) == (before.sa_flags & SA_SIGINFO);
    std::printf("restored %d\n", int{same});
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal << " " << child.err;
  std::string round = "ok 42 0\n" + std::string(kTrapped) + "\nok 2 1\n" + kTrapped + "\n" + kTrapped + "\n" +
                      kTrapped + "\nok 0 -1\nok -4611686018427387904 0\n";
  EXPECT_EQ(child.out, round + round + "restored 1\n");
}

// A division that traps outside a run, while an executor lives, still ends
// the process as the SIGFPE disposition found says: by default with the
// signal; a sanitizer's handler reports it and exits.
TEST(ExecutorTest, ADivisionThatTrapsOutsideARunStillEndsTheProcess) {
  const qv::testing::ChildResult child = qv::testing::RunInChild([] {
    brel::CExecutor executor(kDivider);
    std::string message;
    if (!executor.compile(message)) return;
    void* f = executor.get_function(0, message);
    std::printf("%s\n", Divide(executor, f, 1, 0).c_str());
    std::fflush(stdout);
    // The same function called directly: a fault of the thread, not a run's.
    const uint64_t inputs[2] = {1, 0};
    uint64_t outputs[2] = {0, 0};
    using Preface = int (*)(const uint64_t*, uint64_t, uint64_t*, uint32_t);
    std::printf("returned %d\n", reinterpret_cast<Preface>(f)(inputs, 2, outputs, 2));
  });
  EXPECT_TRUE(child.exited ? child.exit_code != 0 : child.signal == SIGFPE)
      << child.exit_code << " " << child.signal;
  EXPECT_EQ(child.out, std::string(kTrapped) + "\n");
}

// Threads that divide at once each get their own quotients and their own
// traps, while another thread's SIGFPE still reaches the handler that was
// there before the executor (here one that counts sent signals, and ends
// the process at a fault, which it cannot step over).
std::atomic<int> g_counted_sigfpe{0};
void CountSigfpe(int, siginfo_t* info, void*) {
  if (info->si_code > 0) ::_exit(3);
  g_counted_sigfpe.fetch_add(1);
}

TEST(ExecutorTest, ConcurrentDivisionsTrapOnTheirOwnThreadOnly) {
  const qv::testing::ChildResult child = qv::testing::RunInChild([] {
    struct sigaction counting {};
    counting.sa_sigaction = CountSigfpe;
    counting.sa_flags = SA_SIGINFO;
    ::sigemptyset(&counting.sa_mask);
    ::sigaction(SIGFPE, &counting, nullptr);
    brel::CExecutor executor(kDivider);
    std::string message;
    if (!executor.compile(message)) return;
    void* f = executor.get_function(0, message);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t k = 1; k < 3000; ++k) {
          const uint64_t divisor = (k + static_cast<uint64_t>(t)) % 3;
          const std::string expected =
              divisor == 0 ? kTrapped : "ok " + std::to_string(k * 6 / divisor) + " 0";
          if (Divide(executor, f, k * 6, divisor) != expected) ++wrong[t];
        }
      });
    }
    for (int k = 0; k < 5; ++k) ::raise(SIGFPE);  // sent, not a trap: handed on
    for (auto& thread : threads) thread.join();
    std::printf("wrong %d %d %d %d, counted %d\n", wrong[0], wrong[1], wrong[2], wrong[3], g_counted_sigfpe.load());
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal << " " << child.err;
  EXPECT_EQ(child.out, "wrong 0 0 0 0, counted 5\n");
}

// A SIGFPE handler installed after the executor's that passes a fault on as
// Python's faulthandler does: it puts back the handler it found and raises
// the signal again, from inside itself.
struct sigaction g_found_by_later {};
std::atomic<int> g_later_calls{0};
void PassOnLikeFaulthandler(int signal) {
  g_later_calls.fetch_add(1);
  ::sigaction(SIGFPE, &g_found_by_later, nullptr);
  ::raise(signal);
}

// A trap under such a handler still fails only its run, whether the handler
// defers SIGFPE while it runs or not; the runs after it divide as usual.
TEST(ExecutorTest, ADivisionThatTrapsUnderAHandlerInstalledLaterFailsOnlyItsRun) {
  const std::string again = std::string("the C function trapped: ") +
                            "an arithmetic trap, raised again by a SIGFPE handler installed after the runtime "
                            "started (such as Python's faulthandler), which does not pass on its kind";
  for (const int flags : {SA_NODEFER, 0}) {
    const qv::testing::ChildResult child = qv::testing::RunInChild([flags] {
      brel::CExecutor executor(kDivider);
      std::string message;
      if (!executor.compile(message)) return;
      void* f = executor.get_function(0, message);
      struct sigaction later {};
      later.sa_handler = PassOnLikeFaulthandler;
      later.sa_flags = flags;
      ::sigemptyset(&later.sa_mask);
      for (int round = 0; round < 2; ++round) {
        ::sigaction(SIGFPE, &later, &g_found_by_later);
        for (const auto& [a, b] : {std::pair<uint64_t, uint64_t>{1, 0}, {84, 2}, {kMin, kMinusOne}, {7, 0}}) {
          std::printf("%s\n", Divide(executor, f, a, b).c_str());
        }
      }
      std::printf("passed on %d\n", g_later_calls.load());
    });
    ASSERT_TRUE(child.exited) << flags << ": signal " << child.signal << " " << child.err;
    const std::string round = again + "\nok 42 0\n" + kTrapped + "\n" + kTrapped + "\n";
    EXPECT_EQ(child.out, round + round + "passed on 2\n") << flags;
  }
}

}  // namespace
