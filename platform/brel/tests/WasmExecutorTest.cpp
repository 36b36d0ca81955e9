// The WebAssembly executor against the C one: the same preface functions in
// both forms give the same outputs; traps, refusals and merged modules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/brel/Compiler.h"
#include "platform/brel/Executor.h"
#include "platform/brel/tests/ExecutorCalls.h"
#include "platform/brel/Wasm.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/WasmTools.h"

namespace {

using brel_test::Bytes;
using brel_test::Call;
using brel_test::Outcome;
using brel_test::Values;

// Preface function `i` as compiled programs write it: two inputs, three
// outputs; it composes a message with the utilities, divides, and fails
// with 1 on other counts and 2 on a zero divisor.
std::string PrefaceC(uint32_t i) {
  // The factor i + 1 sets the functions apart, so a call that reached the wrong one shows in its
  // outputs. With i = 1 and inputs {5, 2}: the message is "value 8" (5 * 2 - 2), out[0] is 5 / 2 *
  // 2 = 4, out[1] is the length 7, and out[2] is 5 + '8' + 'v' = 5 + 56 + 118 = 179. The products
  // are taken unsigned, so large inputs wrap alike in both forms instead of overflowing a signed
  // type.
  const std::string k = std::to_string(i + 1);
  return "int8_t preface_" + std::to_string(i) +
         "(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
         "  if (n != 2 || m != 3) return 1;\n"
         "  int64_t a = (int64_t)in[0], b = (int64_t)in[1];\n"
         "  if (b == 0) return 2;\n"
         "  char msg[64];\n"
         "  int64_t len = append_str(msg, 64, 0, (char*)\"value \", 6);\n"
         "  len = append_int(msg, 64, len, (int64_t)((uint64_t)a * " + k + "u - (uint64_t)b));\n"
         "  out[0] = (uint64_t)(a / b) * " + k + "u;\n"
         "  out[1] = (uint64_t)len;\n"
         "  out[2] = (uint64_t)(a % 7) + (uint64_t)msg[len - 1] + (uint64_t)msg[0];\n"
         "  return 0;\n"
         "}\n";
}

// Numbers the functions 0 to count - 1, so `count` itself is the first number with no function.
std::string Prefaces(uint32_t count) {
  std::string body;
  for (uint32_t i = 0; i < count; ++i) body += PrefaceC(i);
  return body;
}

// The C form carries the utilities; the WebAssembly form imports them.
std::string CForm(uint32_t count) {
  // The utilities come first because the preface functions call them and C needs them declared by
  // then.
  return "#include <stdint.h>\n" + brel::get_preface_utils_code() + Prefaces(count);
}
std::string WasmForm(uint32_t count) {
  // Prototypes without bodies, so the calls become imports. Their types must agree with what the
  // host provides: in wasm32 a char* is an i32 and an int64_t an i64, which makes append_str i32
  // i64 i64 i32 i64 -> i64.
  return "#include <stdint.h>\n"
         "int64_t append_str(char* buf, int64_t capacity, int64_t pos, char* text, int64_t count);\n"
         "int64_t append_int(char* buf, int64_t capacity, int64_t pos, int64_t value);\n" +
         Prefaces(count);
}

// Shows outputs as signed, so a wrapped value reads as the negative number it stands for. A call
// that failed before writing shows the zeros Call put there: "failed: the function returned 2 [0 0
// 0 ]".
std::string Print(const Outcome& o) {
  std::string s = (o.ok ? "ok" : "failed: " + o.error) + " [";
  for (uint64_t v : o.outputs) s += std::to_string(static_cast<int64_t>(v)) + " ";
  return s + "]";
}

// Hundreds of functions: every one, over a table of inputs, gives the same
// status and outputs through WebAssembly as through C.
TEST(WasmExecutorTest, HundredsOfFunctionsMatchTheirCForm) {
  constexpr uint32_t kCount = 300;
  brel::CExecutor c(CForm(kCount));
  const std::vector<uint8_t> module = Bytes(qv::testing::CToWasm(WasmForm(kCount)));
  brel::WasmExecutor wasm(module.data(), module.size(), nullptr);
  std::string message;
  ASSERT_TRUE(c.compile(message)) << message;
  ASSERT_TRUE(wasm.compile(message)) << message;
  const int64_t big = int64_t{1} << 40;
  // Mixes the signs of dividend and divisor, since both forms must truncate toward zero: -7 / 3
  // gives -2 with remainder -1. The values around 2^40 need more than 32 bits, so a form that
  // narrowed an input would differ.
  const std::vector<Values> table = {
      {0, 1}, {5, 2}, {static_cast<uint64_t>(-7), 3}, {123456789, static_cast<uint64_t>(-4)},
      {static_cast<uint64_t>(big), 7}, {static_cast<uint64_t>(-big), static_cast<uint64_t>(-3)},
      {9, 0},  // fails with 2
      {9},     // fails with 1
  };
  int compared = 0;
  // Calls ids 0 to 9, then each seventh from 10 to 297: 52 functions by 8 input rows make 416
  // comparisons, which the check for more than 300 below relies on.
  for (uint32_t id = 0; id < kCount; id += (id < 10 ? 1 : 7)) {
    for (const Values& inputs : table) {
      const Outcome expected = Call(c, id, inputs, 3);
      const Outcome got = Call(wasm, id, inputs, 3);
      // Outcome's equality takes in the error text as well as the outputs, so both executors have
      // to word a nonzero status the same way.
      EXPECT_EQ(got, expected) << "preface_" << id << " with " << inputs.size() << " inputs: " << Print(got)
                               << " against " << Print(expected);
      ++compared;
    }
  }
  EXPECT_GT(compared, 300);
  EXPECT_EQ(Call(wasm, 2, {9, 0}, 3).error, "the function returned 2");
  EXPECT_EQ(wasm.get_function(kCount, message), nullptr);
  EXPECT_EQ(message, "compiled from the WebAssembly module, which exports no function named preface_300");
}

// One way to fail per function, in a module with a single page of memory. The load at -16 is taken
// as the unsigned address 4294967280, far past 65536 bytes. preface_2 reads its operands at
// offsets 0 and 8 of the inputs and stores the quotient at the outputs pointer, so it succeeds or
// traps by its inputs. $deep calls itself without an end, preface_4 loops forever, and preface_5
// returns a nonzero status without trapping.
constexpr const char* kTrappingModule = R"((module
  (memory (export "memory") 1)
  (func $deep (param i64) (result i64) (call $deep (i64.add (local.get 0) (i64.const 1))))
  (func (export "preface_0") (param i32 i64 i32 i32) (result i32)
    (drop (i64.load (i32.const -16))) (i32.const 0))
  (func (export "preface_1") (param i32 i64 i32 i32) (result i32) (unreachable))
  (func (export "preface_2") (param i32 i64 i32 i32) (result i32)
    (i64.store (local.get 2) (i64.div_s (i64.load (local.get 0)) (i64.load offset=8 (local.get 0)))) (i32.const 0))
  (func (export "preface_3") (param i32 i64 i32 i32) (result i32) (drop (call $deep (i64.const 0))) (i32.const 0))
  (func (export "preface_4") (param i32 i64 i32 i32) (result i32) (loop $l (br $l)) (i32.const 0))
  (func (export "preface_5") (param i32 i64 i32 i32) (result i32) (i32.const 7))
))";

// A trap is the run's error, and the executor runs on after it.
TEST(WasmExecutorTest, TrapsFailTheRunAndTheExecutorRunsOn) {
  const std::vector<uint8_t> module = Bytes(qv::testing::WatToWasm(kTrappingModule));
  brel::WasmExecutor executor(module.data(), module.size(), nullptr);
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  struct Case {
    uint32_t id;
    Values inputs;
    std::string error;
  };
  // Division has two traps: a zero divisor, and INT64_MIN / -1, whose result 2^63 does not fit an
  // i64. The looping preface_4 is left to the time bound test, as here it would run until the
  // bound in force.
  const std::vector<Case> cases = {
      {0, {}, "the WebAssembly function trapped: out-of-bounds access to linear memory or a table"},
      {1, {}, "the WebAssembly function trapped: unreachable executed"},
      {2, {6, 0}, "the WebAssembly function trapped: integer division by zero"},
      {2, {static_cast<uint64_t>(INT64_MIN), static_cast<uint64_t>(-1)},
       "the WebAssembly function trapped: integer overflow in a division or truncation"},
      {3, {}, "the WebAssembly function trapped: call stack exhausted"},
      {5, {}, "the function returned 7"},
  };
  // The second round repeats each case on an executor that has already trapped in all these ways,
  // and each round ends with a division that must still succeed.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(Call(executor, c.id, c.inputs, 1).error, c.error) << c.id;
    const Outcome divided = Call(executor, 2, {84, static_cast<uint64_t>(-2)}, 1);
    EXPECT_TRUE(divided.ok) << divided.error;
    // Braces make a list of one value, 84 / -2 = -42; parentheses would make a vector of that many
    // zeros.
    EXPECT_EQ(divided.outputs, Values{static_cast<uint64_t>(-42)});
  }
}

// A function that never returns is stopped at the bound of the compile's
// seconds (lowered here, in a child, as the bounds are the process's). The
// compile is held to the same second, which a loaded machine can pass: a
// compile stopped by the bound alone is tried again.
TEST(WasmExecutorTest, AFunctionThatNeverReturnsStopsAtTheTimeBound) {
  const std::vector<uint8_t> module = Bytes(qv::testing::WatToWasm(kTrappingModule));
  const qv::testing::ChildResult child = qv::testing::RunInChild([&] {
    // The first bound is memory in bytes, 1 GiB, and the second is seconds; that 1 reappears in
    // the expected "bound of 1 seconds".
    brel::CExecutor::set_bounds_for_testing({uint64_t{1} << 30, 1});
    brel::WasmExecutor executor(module.data(), module.size(), nullptr);
    std::string message;
    bool compiled = false;
    // Leaves the loop on success or on a message that does not speak of a bound, so a real compile
    // error is reported at once and not tried ten times. The message is cleared each time so that
    // the test below reads this attempt's text.
    for (int attempt = 0; !compiled && attempt < 10; ++attempt) {
      message.clear();
      compiled = executor.compile(message);
      if (message.find("more than its bound") == std::string::npos) break;
    }
    // Printed to the child's output, where it fails the comparison at the end and shows the reason
    // there.
    if (!compiled) {
      std::printf("compile: %s\n", message.c_str());
      return;
    }
    std::printf("%s\n", Call(executor, 4, {}, 0).error.c_str());
    // Run after the stopped function on the same executor: the status 7 shows that the stop ended
    // one run and not the executor.
    std::printf("%s\n", Call(executor, 5, {}, 0).error.c_str());
  });
  EXPECT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.out, "the WebAssembly function trapped: ran past its bound of 1 seconds\nthe function returned 7\n");
}

// Runs of one executor from several threads each get their own outputs.
TEST(WasmExecutorTest, ConcurrentRunsGetTheirOwnOutputs) {
  const std::vector<uint8_t> module = Bytes(qv::testing::CToWasm(WasmForm(4)));
  brel::WasmExecutor executor(module.data(), module.size(), nullptr);
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  // One counter per thread, so no two threads write the same element and no lock is needed; they
  // are read after the joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t k = 1; k < 2000; ++k) {
        const Outcome o = Call(executor, static_cast<uint32_t>(t), {k * 12, 3}, 3);
        // Each thread calls the function of its own number, whose factor is t + 1, so outputs
        // mixed up between threads differ. For t = 2 and k = 5: 60 / 3 * 3 = 60, which is 5 * 4 *
        // 3. The status is tested first, as a failed run's outputs mean nothing here.
        if (!o.ok || o.outputs[0] != k * 4 * static_cast<uint64_t>(t + 1)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, (std::vector<int>{0, 0, 0, 0}));
}

// Modules the host cannot run are refused at compile, saying why.
TEST(WasmExecutorTest, ModulesTheHostCannotRunAreRefusedAtCompile) {
  // The smallest function of the accepted type. A module built around it is refused for what its
  // case adds or leaves out, not for the function itself.
  const std::string preface = "(func (export \"preface_0\") (param i32 i64 i32 i32) (result i32) (i32.const 0))";
  std::string many_locals;
  // 70000 locals of 8 bytes are 560000 bytes, under the stack bound of 1048576, so the refusal
  // expected below depends on the check allowing for more than a local's bare width. Lowering the
  // count can make that case pass the check.
  for (int k = 0; k < 70000; ++k) many_locals += "i64 ";
  struct Case {
    const char* what;
    std::string module;
    std::string message;
  };
  // The truncated bytes need their length, 10, as a string built without it would end at the
  // leading NUL; they declare a section of 16 bytes and then stop. Memory is limited to 16384
  // pages, 2^30 / 65536, and exactly that many is refused too, for want of a page for arguments.
  // The data segment puts 2 bytes at 65535, one past the end of a page. The last two modules get
  // through the host's own checks, so their messages come from running wasm2c; "--no-check" lets
  // the ill-typed one be assembled at all.
  const std::vector<Case> cases = {
      {"truncated", std::string("\0asm\1\0\0\0\1\x10", 10),
       "the WebAssembly module is refused: malformed WebAssembly module: length 16 runs past the end of the module"},
      {"no memory", qv::testing::WatToWasm("(module " + preface + ")"),
       "the WebAssembly module is refused: it exports preface functions but no memory exported as \"memory\" (its "
       "only memory), through which their arguments are passed"},
      {"memory not exported", qv::testing::WatToWasm("(module (memory 1) " + preface + ")"),
       "the WebAssembly module is refused: it exports preface functions but no memory exported as \"memory\" (its "
       "only memory), through which their arguments are passed"},
      {"an import the host lacks",
       qv::testing::WatToWasm("(module (import \"env\" \"printf\" (func (param i32) (result i32))) "
                              "(memory (export \"memory\") 1) " + preface + ")"),
       "the WebAssembly module is refused: it imports the function env.printf (i32 -> i32), which the host does not "
       "provide"},
      {"an import without parameters or results",
       qv::testing::WatToWasm("(module (import \"env\" \"abort\" (func)) (memory (export \"memory\") 1) " + preface +
                              ")"),
       "the WebAssembly module is refused: it imports the function env.abort (() -> ()), which the host does not "
       "provide"},
      {"an imported memory", qv::testing::WatToWasm("(module (import \"env\" \"memory\" (memory 1)) " + preface + ")"),
       "the WebAssembly module is refused: it imports the memory env.memory, which the host does not provide"},
      {"another type",
       qv::testing::WatToWasm("(module (memory (export \"memory\") 1) "
                              "(func (export \"preface_0\") (param i64) (result i64) (local.get 0)))"),
       "the WebAssembly module is refused: its export preface_0 has the type i64 -> i64, not i32 i64 i32 i32 -> i32"},
      {"memory past the bound", qv::testing::WatToWasm("(module (memory (export \"memory\") 20000) " + preface + ")"),
       "the WebAssembly module is refused: its memory starts at 20000 pages of 64 KiB, over the bound of 1073741824 "
       "bytes"},
      {"memory at the bound", qv::testing::WatToWasm("(module (memory (export \"memory\") 16384) " + preface + ")"),
       "the WebAssembly module is refused: its memory starts at 16384 pages of 64 KiB, the bound of 1073741824 bytes, "
       "which leaves no page for a call's inputs and outputs"},
      {"memory that cannot grow", qv::testing::WatToWasm("(module (memory (export \"memory\") 2 2) " + preface + ")"),
       "the WebAssembly module is refused: its memory cannot grow past its 2 pages, and a call's arguments are passed "
       "in pages grown for them"},
      {"a table past the bound",
       qv::testing::WatToWasm("(module (memory (export \"memory\") 1) (table 2000000 funcref) " + preface + ")"),
       "the WebAssembly module is refused: its table starts at 2000000 elements, over the bound of 1048576"},
      {"a frame past the bound", qv::testing::WatToWasm("(module (memory (export \"memory\") 1) " + preface +
                                                        " (func (local " + many_locals + ")))"),
       "the WebAssembly module is refused: its function 1 (70000 parameters and locals, 6 bytes of code) could take "
       "more than 1048576 bytes of native stack"},
      {"a start function that traps",
       qv::testing::WatToWasm("(module (memory (export \"memory\") 1) " + preface +
                              " (func $start unreachable) (start $start))"),
       "instantiating the module trapped: unreachable executed"},
      {"a data segment past its memory",
       qv::testing::WatToWasm("(module (memory (export \"memory\") 1) " + preface +
                              " (data (i32.const 65535) \"ab\"))"),
       "instantiating the module trapped: out-of-bounds access to linear memory or a table"},
      {"invalid code", qv::testing::WatToWasm("(module (memory (export \"memory\") 1) "
                                              "(func (export \"preface_0\") (param i32 i64 i32 i32) (result i32) "
                                              "(i64.const 0)))",
                                              "--no-check"),
       "wasm2c refused the module: "},
      // wasm2c 1.0.32 aborts on SIMD instructions, saying nothing.
      {"code wasm2c crashes on",
       qv::testing::WatToWasm("(module (memory (export \"memory\") 1) "
                              "(func (export \"preface_0\") (param i32 i64 i32 i32) (result i32) "
                              "(v128.store (local.get 2) (v128.const i64x2 1 2)) (i32.const 0)))"),
       "wasm2c crashed on the module: it was ended by signal 6 (Aborted)"},
  };
  for (const Case& c : cases) {
    brel::WasmExecutor executor(reinterpret_cast<const uint8_t*>(c.module.data()), c.module.size(), nullptr);
    std::string message;
    EXPECT_FALSE(executor.compile(message)) << c.what;
    // Compares just the expected length, because after "wasm2c refused the module: " comes the
    // tool's own wording. An expected message is thus a prefix, and text added after it goes
    // unnoticed.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what << ": " << message;
    // A refused compile must leave no function to call, even though most of these modules do
    // export a preface_0.
    EXPECT_EQ(executor.get_function(0, message), nullptr);
  }
}

// A merged module runs each input's functions under their merged numbers,
// through merges of merges; two inputs claiming one number are refused.
TEST(WasmExecutorTest, MergedModulesAnswerUnderTheirMergedNumbers) {
  // Builds a module whose preface_0 adds `add` and preface_1 adds 10 more, so one result names
  // both module and function: on input 1, adder(200) gives 201 and 211.
  auto adder = [](uint64_t add) {
    std::string c = "#include <stdint.h>\n";
    for (int i = 0; i < 2; ++i) {
      c += "int8_t preface_" + std::to_string(i) +
           "(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {\n"
           "  out[0] = in[0] + " + std::to_string(add + 10 * static_cast<uint64_t>(i)) + "u;\n  return 0;\n}\n";
    }
    return Bytes(qv::testing::CToWasm(c));
  };
  // Each pair is a module's bytes and the offset added to its preface numbers. A reader must be
  // loaded before it is merged, and the bytes are taken from the writer after the last input.
  auto merge = [](const std::vector<std::pair<std::vector<uint8_t>, int64_t>>& inputs) {
    brel::WasmBinWriter writer;
    brel::WasmBinMerger merger(writer);
    for (size_t i = 0; i < inputs.size(); ++i) {
      brel::WasmBinReader reader(inputs[i].first.data(), inputs[i].first.size());
      reader.load();
      merger.merge_wasm(reader, static_cast<int64_t>(i), 0, inputs[i].second);
    }
    std::vector<uint8_t> out;
    writer.to_bytes(out);
    return out;
  };
  const std::vector<uint8_t> a = adder(100), b = adder(200), c = adder(300);
  const std::vector<uint8_t> ab = merge({{a, 0}, {b, 2}});
  // ab already holds numbers 0 to 3, two from a and two from b at offset 2, so c starts at 4. Its
  // preface_1 becomes number 5 and gives 1 + 310 = 311.
  const std::vector<uint8_t> abc = merge({{ab, 0}, {c, 4}});
  brel::WasmExecutor executor(abc.data(), abc.size(), nullptr);
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  // Indexed by merged number; the order a, b, c shows that the inner merge's offsets still hold
  // inside the outer one.
  const Values expected = {101, 111, 201, 211, 301, 311};
  for (uint32_t id = 0; id < expected.size(); ++id) {
    const Outcome o = Call(executor, id, {1}, 1);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.outputs, Values{expected[id]}) << id;
  }
  EXPECT_EQ(Call(executor, 6, {1}, 1).error,
            "compiled from the WebAssembly module, which exports no function named preface_6");

  // At offset 1, b's preface_0 takes number 1, which a's preface_1 already has. The message names
  // b by its place among the inputs, counted from 0.
  const std::vector<uint8_t> clash = merge({{a, 0}, {b, 1}});
  brel::WasmExecutor refused(clash.data(), clash.size(), nullptr);
  EXPECT_FALSE(refused.compile(message));
  EXPECT_EQ(message, "the WebAssembly module is refused: merged input 1: two merged modules export preface function 1");
}

// Where `tool` is on PATH, or empty.
std::string ToolPath(const std::string& tool) {
  // An unset PATH is treated as an empty one, since a string cannot be built from a null pointer.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // find returns npos after the last colon and min turns that into the end of the text, so the
  // last entry is tried and begin then passes the size. For "/a:/b" the entries are [0, 2) and [3,
  // 5), and begin = 6 ends the loop. Empty entries are skipped.
  for (size_t begin = 0; begin <= path.size();) {
    const size_t end = std::min(path.find(':', begin), path.size());
    const std::string candidate = path.substr(begin, end - begin) + "/" + tool;
    if (end > begin && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return {};
}

// wasm2c exits 0 when it cannot write its output; the compile says so and
// why. The tool here is a script on PATH that runs the real one where its
// output cannot go (in a child, as PATH is the process's).
TEST(WasmExecutorTest, OutputThatWasm2cCannotWriteFailsTheCompileSayingWhy) {
  // Looked up before a child changes PATH. The scripts run the tool by this full path; by its bare
  // name they would find themselves again.
  const std::string real = ToolPath("wasm2c");
  ASSERT_FALSE(real.empty());
  // The script's last "-o" wins over the executor's.
  const std::string output = "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n";
  struct Case {
    const char* what;
    std::string script;
    std::string message;
  };
  // The first script adds a second "-o" after the executor's arguments. The second finds the path
  // that follows "-o" and puts a link to /dev/full there, where writes fail for lack of space. The
  // third succeeds without writing, so the failure appears when the executor opens the file it
  // expects.
  const std::vector<Case> cases = {
      {"a directory that is not there", "exec " + real + " \"$@\" -o /nonexistent-brel-dir/m0.c\n",
       "wasm2c could not write its output: No such file or directory"},
      {"a full disk", output + "ln -sf /dev/full \"$out\"\nexec " + real + " \"$@\"\n",
       "wasm2c could not write its output: No space left on device"},
      {"no output at all", "exit 0\n", "cannot read the C that wasm2c wrote: No such file or directory"},
  };
  // Made before PATH changes, from a function that compiles, which leaves the tool's output as the
  // one thing that can fail.
  const std::vector<uint8_t> module = Bytes(qv::testing::CToWasm(WasmForm(1)));
  for (const Case& c : cases) {
    const qv::testing::ChildResult child = qv::testing::RunInChild([&] {
      char dir[] = "/tmp/brel-tool-XXXXXX";
      if (::mkdtemp(dir) == nullptr) return;
      // Has to bear the tool's name, because the executor is to find it on PATH ahead of the real
      // one.
      const std::string tool = std::string(dir) + "/wasm2c";
      if (FILE* f = std::fopen(tool.c_str(), "w")) {
        std::fprintf(f, "#!/bin/sh\n%s", c.script.c_str());
        // Closing writes out the buffered text, and Linux will not execute a file that is still
        // open for writing.
        std::fclose(f);
      }
      ::chmod(tool.c_str(), 0755);
      ::setenv("PATH", (std::string(dir) + ":" + std::getenv("PATH")).c_str(), 1);
      // Created after PATH is set, so that the lookup of wasm2c meets the script's directory
      // first.
      brel::WasmExecutor executor(module.data(), module.size(), nullptr);
      std::string message;
      const bool compiled = executor.compile(message);
      std::printf("%d %s\n", int{compiled}, message.c_str());
      ::unlink(tool.c_str());
      ::rmdir(dir);
    });
    // The leading 0 is the failed compile. A child that could not make its directory prints
    // nothing, so it fails here as well.
    EXPECT_EQ(child.out, "0 " + c.message + "\n") << c.what << ": " << child.err;
  }
}

}  // namespace
