// What a trap leaves behind in a WebAssembly module: nothing. Random
// sequences of calls, with traps of every kind between them, give through
// WebAssembly what the C form gives; and a table grows no further than
// start-up lets it start.
//
// The sequences run two fixed seeds per module; QV_WASM_TRAP_SEEDS=<n> and
// QV_WASM_TRAP_STEPS=<n> run seeds 1..n and as many steps per seed instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/brel/Compiler.h"
#include "platform/brel/Executor.h"
#include "platform/brel/tests/ExecutorCalls.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/WasmTools.h"

namespace {

using brel_test::Bytes;
using brel_test::Call;
using brel_test::Outcome;
using brel_test::Values;

std::string Printed(const Outcome& o) {
  std::string s = (o.ok ? "ok" : "failed: " + o.error) + " [";
  for (uint64_t v : o.outputs) s += std::to_string(v) + " ";
  return s + "]";
}

// Constants both forms of a module read from its data.
constexpr uint64_t kConst[16] = {3,           17,         0x1234567890ULL, 99991,          1ULL << 40, 5,
                                 0xDEADBEEFULL, 424242,   7,               0x7FFFFFFFFFULL, 12,         65537,
                                 31337,        1ULL << 62, 11,             0xABCDEFULL};

std::string ConstList() {
  std::string s;
  for (uint64_t c : kConst) s += std::to_string(c) + "ull, ";
  return s;
}

// A trap the trapping function of a module is asked for: its inputs and the
// error it must give.
struct TrapKind {
  const char* what;
  Values inputs;
  std::string error;
};

std::string Trapped(const std::string& what) { return "the WebAssembly function trapped: " + what; }

const std::string kOutOfBounds = Trapped("out-of-bounds access to linear memory or a table");
const std::string kPastTime = Trapped("ran past its bound of 1 seconds");

// A module in both forms: the C text, the WebAssembly bytes, its good
// functions (each takes at least three inputs and gives three outputs) and
// the kinds of trap of its trapping function.
struct TrapModule {
  std::string name;
  std::string c;
  std::vector<uint8_t> wasm;
  std::vector<uint32_t> good;
  uint32_t trapping = 0;
  std::vector<TrapKind> traps;
};

// The same C for both forms, compiled by clang for wasm32, where functions
// whose arrays live in memory keep their frames on a stack in linear memory
// behind the mutable global __stack_pointer. preface_3 leaves a 2 KiB frame,
// a changed global and deeper frames behind when it traps.
std::string ClangModuleC(bool wasm) {
  std::string c = "#include <stdint.h>\n";
  c += wasm ? "int64_t append_int(char* buf, int64_t capacity, int64_t pos, int64_t value);\n"
              "#define TRAP() __builtin_trap()\n#define TRUNC(x) __builtin_wasm_trunc_s_i64_f64(x)\n"
            : brel::get_preface_utils_code() +
                  "#define TRAP() (*(volatile int*)0 = 0)\n#define TRUNC(x) ((int64_t)(x))\n";
  c += "static const uint64_t kConst[16] = {" + ConstList() + "};\n";
  c += R"(static uint64_t scale = 3;
typedef uint64_t (*Op)(uint64_t, uint64_t);
__attribute__((noinline)) static uint64_t op_add(uint64_t a, uint64_t b) { return a + b; }
__attribute__((noinline)) static uint64_t op_mul(uint64_t a, uint64_t b) { return a * b; }
__attribute__((noinline)) static uint64_t op_sub(uint64_t a, uint64_t b) { return a - b; }
__attribute__((noinline)) static uint64_t op_xor(uint64_t a, uint64_t b) { return a ^ b; }
static Op const ops[4] = {op_add, op_mul, op_sub, op_xor};

__attribute__((noinline)) static uint64_t framed(const unsigned long long* in, unsigned long long n, uint64_t depth) {
  volatile uint64_t frame[32];
  uint64_t sum = 0;
  for (int k = 0; k < 32; ++k) frame[k] = in[k % n] * (uint64_t)(k + 1) + kConst[k & 15];
  if (depth > 0) sum = framed(in, n, depth - 1);
  for (int k = 0; k < 32; ++k) sum = sum * 31u + frame[k];
  return sum;
}

/* 2 KiB a level: the stack runs down past the data to address 0 and wraps. */
__attribute__((noinline)) static uint64_t smash(uint64_t depth) {
  volatile uint64_t frame[256];
  for (int k = 0; k < 256; ++k) frame[k] = depth * (uint64_t)k;
  return depth == 0 ? frame[7] : smash(depth - 1) + frame[depth & 255];
}

/* 64 bytes a level, deeper than calls may go. */
__attribute__((noinline)) static uint64_t exhaust(uint64_t depth) {
  volatile uint64_t frame[8];
  frame[depth & 7] = depth;
  return depth == 0 ? 0 : exhaust(depth - 1) + frame[depth & 7];
}

int preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  volatile uint64_t frame[256];
  uint64_t acc = 0;
  if (n < 3 || m < 3) return 1;
  if (in[0] == 77) return 7;
  for (unsigned k = 0; k < 256; ++k) frame[k] = in[k % n] + k * scale + kConst[k & 15];
  for (unsigned k = 0; k < 256; ++k) acc = ops[(acc + frame[k]) & 3](acc, frame[k]);
  out[0] = acc;
  out[1] = frame[in[1] & 255] / (in[2] | 1);
  out[2] = scale;
  return 0;
}

int preface_1(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  if (n < 3 || m < 3) return 1;
  out[0] = framed(in, n, in[0] % 20);
  out[1] = kConst[in[1] & 15] * scale;
  return 0;
}

int preface_2(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  char msg[64];
  int64_t len;
  if (n < 3 || m < 3) return 1;
  len = append_int(msg, 64, 0, (int64_t)in[0]);
  len = append_int(msg, 64, len, (int64_t)(in[1] * scale));
  out[0] = (uint64_t)len;
  out[1] = (uint64_t)(uint8_t)msg[0] + 256u * (uint64_t)(uint8_t)msg[len - 1];
  out[2] = kConst[in[2] & 15];
  return 0;
}

int preface_3(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  volatile uint64_t frame[256];
  union { uint64_t bits; double value; } nan;
  for (unsigned k = 0; k < 256; ++k) frame[k] = in[k % n];
  scale = 1000 + in[0];
  switch (in[0]) {
    case 0: out[0] = (uint64_t)((int64_t)in[1] / (int64_t)in[2]); break;
    case 1: out[0] = *(volatile uint64_t*)(uintptr_t)in[1]; break;
    case 2: TRAP(); break;
    case 3: nan.bits = in[1]; out[0] = (uint64_t)TRUNC(nan.value); break;
    case 4: out[0] = ((Op)(uintptr_t)in[1])(1, 2); break;
    case 5: out[0] = exhaust(in[1]); break;
    case 6: out[0] = smash(in[1]); break;
    case 7: while (frame[0] == frame[0]) frame[1] = frame[1] + 1; break;
  }
  out[1] = frame[3];
  return 0;
}
)";
  return c;
}

TrapModule ClangModule() {
  TrapModule m;
  m.name = "clang";
  m.c = ClangModuleC(false);
  m.wasm = Bytes(qv::testing::CToWasm(ClangModuleC(true)));
  m.good = {0, 1, 2};
  m.trapping = 3;
  const uint64_t nan = 0x7FF8000000000001ULL;
  m.traps = {
      {"division by zero", {0, 5, 0}, Trapped("integer division by zero")},
      {"division overflow", {0, 1ULL << 63, ~0ULL}, Trapped("integer overflow in a division or truncation")},
      {"load out of bounds", {1, 0xFFFFFFF8u, 0}, kOutOfBounds},
      {"unreachable", {2, 0, 0}, Trapped("unreachable executed")},
      {"NaN to an integer", {3, nan, 0}, Trapped("conversion of NaN to an integer")},
      {"null function pointer", {4, 0, 0}, Trapped("invalid indirect call")},
      {"function pointer past the table", {4, 100000, 0}, Trapped("invalid indirect call")},
      {"calls too deep", {5, 1000000, 0}, Trapped("call stack exhausted")},
      {"stack run through the data", {6, 200, 0}, kOutOfBounds},
      {"a loop past the clock", {7, 0, 0}, kPastTime},
  };
  return m;
}

// Hand-written: a mutable global read by every good call and a stack
// pointer in a global, a table of functions called indirectly, an externref
// table, constants in memory. preface_1 changes the global and the table
// for its own length and puts them back; preface_2 leaves all of them
// changed, grown or overwritten, then traps as its first input says.
constexpr const char* kWatModule = R"((module
  (type $bin (func (param i64 i64) (result i64)))
  (type $un (func (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $mode (mut i64) (i64.const 3))
  (global $sp (mut i32) (i32.const 4096))
  (table $ops 5 funcref)
  (table $ext 1 externref)
  (elem (table $ops) (i32.const 0) func $add $mul $sub $xor $un)
  (data (i32.const 64) "@CONSTS@")
  (func $add (type $bin) (i64.add (local.get 0) (local.get 1)))
  (func $mul (type $bin) (i64.mul (local.get 0) (local.get 1)))
  (func $sub (type $bin) (i64.sub (local.get 0) (local.get 1)))
  (func $xor (type $bin) (i64.xor (local.get 0) (local.get 1)))
  (func $un (type $un) (local.get 0))
  (func $deep (param i64) (result i64) (i64.add (call $deep (i64.add (local.get 0) (i64.const 1))) (i64.const 1)))
  (func $const (param i64) (result i64)
    (i64.load offset=64 (i32.shl (i32.wrap_i64 (i64.and (local.get 0) (i64.const 15))) (i32.const 3))))
  (func (export "preface_0") (param $in i32) (param $n i64) (param $out i32) (param $m i32) (result i32)
    (local $frame i32)
    (if (i32.or (i64.lt_u (local.get $n) (i64.const 3)) (i32.lt_u (local.get $m) (i32.const 3)))
      (then (return (i32.const 1))))
    (if (i64.eq (i64.load (local.get $in)) (i64.const 77)) (then (return (i32.const 7))))
    (local.set $frame (i32.sub (global.get $sp) (i32.const 32)))
    (global.set $sp (local.get $frame))
    (i64.store (local.get $frame) (i64.load offset=8 (local.get $in)))
    (i64.store (local.get $out)
      (i64.add
        (i64.add
          (call_indirect $ops (type $bin) (i64.load offset=8 (local.get $in)) (global.get $mode)
            (i32.wrap_i64 (i64.and (i64.load (local.get $in)) (i64.const 3))))
          (call $const (i64.load offset=16 (local.get $in))))
        (i64.extend_i32_u (i32.add (i32.mul (table.size $ops) (i32.const 1000))
                                   (i32.mul (table.size $ext) (i32.const 100000))))))
    (i64.store offset=8 (local.get $out) (i64.shl (i64.load (local.get $frame)) (i64.const 1)))
    (global.set $sp (i32.add (local.get $frame) (i32.const 32)))
    (i64.store offset=16 (local.get $out) (i64.extend_i32_u (global.get $sp)))
    (i32.const 0))
  (func (export "preface_1") (param $in i32) (param $n i64) (param $out i32) (param $m i32) (result i32)
    (local $r i64)
    (if (i32.or (i64.lt_u (local.get $n) (i64.const 3)) (i32.lt_u (local.get $m) (i32.const 3)))
      (then (return (i32.const 1))))
    (global.set $mode (i64.load (local.get $in)))
    (table.set $ops (i32.const 0) (ref.func $mul))
    (local.set $r
      (i64.add
        (call_indirect $ops (type $bin) (i64.load offset=16 (local.get $in)) (global.get $mode)
          (i32.wrap_i64 (i64.and (i64.load offset=8 (local.get $in)) (i64.const 3))))
        (call_indirect $ops (type $bin) (i64.load offset=8 (local.get $in)) (i64.load offset=16 (local.get $in))
          (i32.const 0))))
    (table.set $ops (i32.const 0) (ref.func $add))
    (global.set $mode (i64.const 3))
    (i64.store (local.get $out) (local.get $r))
    (i64.store offset=8 (local.get $out) (call $const (local.get $r)))
    (i32.const 0))
  (func (export "preface_2") (param $in i32) (param $n i64) (param $out i32) (param $m i32) (result i32)
    (local $k i64) (local $i i32)
    (local.set $k (i64.load (local.get $in)))
    (global.set $mode (i64.const 99))
    (global.set $sp (i32.sub (global.get $sp) (i32.const 1024)))
    (table.set $ops (i32.const 0) (ref.func $sub))
    (drop (table.grow $ops (ref.null func) (i32.const 7)))
    (drop (table.grow $ext (ref.null extern) (i32.const 5)))
    (drop (memory.grow (i32.const 3)))
    (loop $fill
      (i64.store offset=64 (local.get $i) (i64.const -1))
      (local.set $i (i32.add (local.get $i) (i32.const 8)))
      (br_if $fill (i32.lt_u (local.get $i) (i32.const 128))))
    (if (i64.eq (local.get $k) (i64.const 0)) (then unreachable))
    (if (i64.eq (local.get $k) (i64.const 1))
      (then (i64.store (local.get $out) (i64.div_s (i64.load offset=8 (local.get $in))
                                                   (i64.load offset=16 (local.get $in))))))
    (if (i64.eq (local.get $k) (i64.const 2))
      (then (i64.store (local.get $out) (i64.trunc_f64_s (f64.reinterpret_i64 (i64.load offset=8 (local.get $in)))))))
    (if (i64.eq (local.get $k) (i64.const 3))
      (then (i64.store (local.get $out) (i64.load (i32.wrap_i64 (i64.load offset=8 (local.get $in)))))))
    (if (i64.eq (local.get $k) (i64.const 4))
      (then (drop (table.get $ops (i32.wrap_i64 (i64.load offset=8 (local.get $in)))))))
    (if (i64.eq (local.get $k) (i64.const 5))
      (then (i64.store (local.get $out) (call_indirect $ops (type $bin) (i64.const 1) (i64.const 2)
                                          (i32.wrap_i64 (i64.load offset=8 (local.get $in)))))))
    (if (i64.eq (local.get $k) (i64.const 6)) (then (drop (call $deep (i64.const 0)))))
    (if (i64.eq (local.get $k) (i64.const 7)) (then (loop $forever (br $forever))))
    (i32.const 0))
))";

// The C form of the hand-written module's good functions; its trapping one
// is never called through C.
std::string WatModuleC() {
  return "#include <stdint.h>\nstatic const uint64_t kConst[16] = {" + ConstList() + "};\n" + R"(
static uint64_t op(uint64_t k, uint64_t a, uint64_t b) {
  switch (k & 3) {
    case 0: return a + b;
    case 1: return a * b;
    case 2: return a - b;
    default: return a ^ b;
  }
}

int preface_0(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  if (n < 3 || m < 3) return 1;
  if (in[0] == 77) return 7;
  out[0] = op(in[0], in[1], 3) + kConst[in[2] & 15] + 5 * 1000 + 1 * 100000;
  out[1] = in[1] << 1;
  out[2] = 4096;
  return 0;
}

int preface_1(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  uint64_t k = in[1] & 3, r;
  if (n < 3 || m < 3) return 1;
  r = op(k == 0 ? 1 : k, in[2], in[0]) + op(1, in[1], in[2]);
  out[0] = r;
  out[1] = kConst[r & 15];
  return 0;
}

int preface_2(const unsigned long long* in, unsigned long long n, unsigned long long* out, unsigned int m) {
  return 0;
}
)";
}

std::string WatConsts() {
  std::string s;
  char hex[8];
  for (uint64_t c : kConst) {
    for (int b = 0; b < 8; ++b) {
      std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned>((c >> (8 * b)) & 0xFF));
      s += hex;
    }
  }
  return s;
}

TrapModule WatModule() {
  TrapModule m;
  m.name = "hand-written";
  m.c = WatModuleC();
  std::string wat = kWatModule;
  wat.replace(wat.find("@CONSTS@"), 8, WatConsts());
  m.wasm = Bytes(qv::testing::WatToWasm(wat));
  m.good = {0, 1};
  m.trapping = 2;
  const uint64_t nan = 0x7FF8000000000001ULL;
  m.traps = {
      {"unreachable", {0, 0, 0}, Trapped("unreachable executed")},
      {"division by zero", {1, 5, 0}, Trapped("integer division by zero")},
      {"division overflow", {1, 1ULL << 63, ~0ULL}, Trapped("integer overflow in a division or truncation")},
      {"NaN to an integer", {2, nan, 0}, Trapped("conversion of NaN to an integer")},
      {"load out of bounds", {3, 0xFFFFFFF8u, 0}, kOutOfBounds},
      {"table element out of bounds", {4, 5000, 0}, kOutOfBounds},
      {"null table element", {5, 9, 0}, Trapped("invalid indirect call")},
      {"element of another type", {5, 4, 0}, Trapped("invalid indirect call")},
      {"calls too deep", {6, 0, 0}, Trapped("call stack exhausted")},
      {"a loop past the clock", {7, 0, 0}, kPastTime},
  };
  return m;
}

uint64_t Env(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 10) : fallback;
}

// Inputs of a good call: three to forty values, small and large.
Values GoodInputs(std::mt19937_64& rng) {
  Values inputs(3 + rng() % 38);
  for (uint64_t& v : inputs) {
    switch (rng() % 3) {
      case 0: v = rng() % 100; break;
      case 1: v = rng(); break;
      default: v = static_cast<uint64_t>(-static_cast<int64_t>(rng() % 1000)); break;
    }
  }
  return inputs;
}

struct Counts {
  uint64_t good = 0, traps = 0, clock = 0, differ = 0;
};

// One random sequence: good calls, compared with the C form, between traps
// of every kind (at most one past the clock, which costs its second).
void RunSequence(const TrapModule& m, brel::Executor& c, brel::Executor& wasm, uint64_t seed, uint64_t steps,
                 Counts& counts) {
  std::mt19937_64 rng(seed);
  bool clocked = false;
  for (uint64_t step = 0; step < steps; ++step) {
    if (rng() % 10 < 3) {
      const TrapKind* kind = &m.traps[rng() % m.traps.size()];
      if (kind->error == kPastTime && clocked) kind = &m.traps.front();
      clocked = clocked || kind->error == kPastTime;
      const Outcome got = Call(wasm, m.trapping, kind->inputs, 3);
      counts.traps += 1;
      counts.clock += kind->error == kPastTime ? 1 : 0;
      if (got.ok || got.error != kind->error) {
        counts.differ += 1;
        if (counts.differ <= 5) {
          std::printf("%s seed %" PRIu64 " step %" PRIu64 ": %s gave %s\n", m.name.c_str(), seed, step,
                      kind->what, Printed(got).c_str());
        }
      }
      continue;
    }
    const uint32_t id = m.good[rng() % m.good.size()];
    Values inputs = GoodInputs(rng);
    if (rng() % 20 == 0) inputs[0] = 77;
    if (rng() % 40 == 0) inputs.resize(2);
    const uint32_t outputs = 3 + static_cast<uint32_t>(rng() % 4);
    const Outcome expected = Call(c, id, inputs, outputs);
    const Outcome got = Call(wasm, id, inputs, outputs);
    counts.good += 1;
    if (!(got == expected)) {
      counts.differ += 1;
      if (counts.differ <= 5) {
        std::printf("%s seed %" PRIu64 " step %" PRIu64 ": preface_%u gave %s where C gave %s\n", m.name.c_str(), seed,
                    step, id, Printed(got).c_str(), Printed(expected).c_str());
      }
    }
  }
}

// Every good call equals the C form whatever traps came before it: each
// trap puts back the stack pointer, globals, tables and memory that the
// trapping call had moved, set, grown or overwritten.
TEST(WasmTrapTest, RandomCallSequencesWithTrapsBetweenMatchTheCForm) {
  const std::vector<TrapModule> modules = {ClangModule(), WatModule()};
  const uint64_t seeds = Env("QV_WASM_TRAP_SEEDS", 0);
  const uint64_t steps = Env("QV_WASM_TRAP_STEPS", 300);
  std::vector<uint64_t> seed_list = {20261218, 93};
  if (seeds != 0) {
    seed_list.clear();
    for (uint64_t s = 1; s <= seeds; ++s) seed_list.push_back(s);
  }
  // In a child: the clock's short bound is the process's. A module takes
  // the bound when it compiles, and its compile is held to the same bound,
  // which a loaded machine can pass: the C form, which has no clock,
  // compiles under the default bounds, and a WebAssembly compile stopped by
  // the bound alone is tried again.
  const qv::testing::ChildResult child = qv::testing::RunInChild([&] {
    const brel::CExecutor::Bounds defaults = brel::CExecutor::bounds();
    for (const TrapModule& m : modules) {
      brel::CExecutor::set_bounds_for_testing(defaults);
      brel::CExecutor c(m.c);
      brel::WasmExecutor wasm(m.wasm.data(), m.wasm.size(), nullptr);
      std::string message;
      bool compiled = c.compile(message);
      brel::CExecutor::set_bounds_for_testing({uint64_t{1} << 30, 1});
      if (compiled) {
        compiled = false;
        for (int attempt = 0; !compiled && attempt < 10; ++attempt) {
          message.clear();
          compiled = wasm.compile(message);
          if (message.find("more than its bound") == std::string::npos) break;
        }
      }
      if (!compiled) {
        std::printf("%s: compile: %s\n", m.name.c_str(), message.c_str());
        continue;
      }
      Counts counts;
      for (uint64_t seed : seed_list) RunSequence(m, c, wasm, seed, steps, counts);
      std::printf("%s: %" PRIu64 " good calls, %" PRIu64 " traps (%" PRIu64 " past the clock), %" PRIu64 " differ\n",
                  m.name.c_str(), counts.good, counts.traps, counts.clock, counts.differ);
      std::fflush(stdout);
    }
  });
  ASSERT_TRUE(child.exited) << child.err << child.out;
  std::fprintf(stderr, "%s", child.out.c_str());
  // One summary line per module and nothing else: no call differed.
  std::vector<std::string> lines;
  for (size_t begin = 0, end; (end = child.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(child.out.substr(begin, end - begin));
  }
  ASSERT_EQ(lines.size(), modules.size()) << child.out;
  for (size_t k = 0; k < modules.size(); ++k) {
    const std::string& line = lines[k];
    EXPECT_EQ(line.rfind(modules[k].name + ": ", 0), 0u) << line;
    const std::string tail = ", 0 differ";
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
  }
}

constexpr const char* kGrowingModule = R"((module
  (memory (export "memory") 1)
  (table $t 1 funcref)
  (table $e 1 externref)
  (func (export "preface_0") (param i32 i64 i32 i32) (result i32)
    (i64.store (local.get 2)
      (i64.extend_i32_s (table.grow $t (ref.null func) (i32.wrap_i64 (i64.load (local.get 0))))))
    (i64.store offset=8 (local.get 2) (i64.extend_i32_u (table.size $t)))
    (i32.const 0))
  (func (export "preface_1") (param i32 i64 i32 i32) (result i32)
    (i64.store (local.get 2)
      (i64.extend_i32_s (table.grow $e (ref.null extern) (i32.wrap_i64 (i64.load (local.get 0))))))
    (i64.store offset=8 (local.get 2) (i64.extend_i32_u (table.size $e)))
    (i32.const 0))
  (func (export "preface_2") (param i32 i64 i32 i32) (result i32)
    (drop (table.grow $t (ref.null func) (i32.wrap_i64 (i64.load (local.get 0)))))
    (drop (table.grow $e (ref.null extern) (i32.wrap_i64 (i64.load (local.get 0)))))
    (unreachable))
))";

// table.grow answers -1 past the bound that start-up holds a table to, of
// either reference type, and a grow a trapping call made is undone.
TEST(WasmTrapTest, TablesGrowNoFurtherThanStartUpLetsThemStart) {
  const std::vector<uint8_t> module = Bytes(qv::testing::WatToWasm(kGrowingModule));
  brel::WasmExecutor executor(module.data(), module.size(), nullptr);
  std::string message;
  ASSERT_TRUE(executor.compile(message)) << message;
  const uint64_t refused = ~uint64_t{0};
  struct Step {
    uint32_t id;
    uint64_t grow;
    Outcome expected;
  };
  const std::vector<Step> steps = {
      {2, 1000, {false, "the WebAssembly function trapped: unreachable executed", {0, 0}}},
      {0, 0, {true, "", {1, 1}}},
      {1, 0, {true, "", {1, 1}}},
      {0, 20000000, {true, "", {refused, 1}}},
      {0, 20000000, {true, "", {refused, 1}}},
      {1, 20000000, {true, "", {refused, 1}}},
      {0, 1048575, {true, "", {1, 1048576}}},
      {0, 1, {true, "", {refused, 1048576}}},
      {1, 1048576, {true, "", {refused, 1}}},
      {1, 1048575, {true, "", {1, 1048576}}},
      {0, 0, {true, "", {1048576, 1048576}}},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    const Outcome got = Call(executor, steps[k].id, {steps[k].grow}, 2);
    EXPECT_EQ(got, steps[k].expected) << "step " << k << ": " << Printed(got);
  }
}

}  // namespace
