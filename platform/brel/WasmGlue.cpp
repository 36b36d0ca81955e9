/*
 * Writes the C text that wraps wasm2c's output so that the host can call it, bound it and recover
 * from its traps. The prelude goes in front of each translated module and renames runtime calls to
 * capped versions, while the instrumentation plants counters in the module's functions and loops.
 * The glue is the host side: static state for each module, a shim for each preface export, and the
 * start and stop functions. These texts fit together by name only, through shared macros, globals
 * and symbols, so a rename must reach all of them. Start must run before a shim does.
 */
#include "platform/brel/WasmGlue.h"

#include <cctype>

namespace brel::internal {
namespace {

// The renaming macros act only on units that include this text. The glue does not, so its
// brel_allocate_memory reaches the runtime's real function instead of calling itself. BREL_TICK
// reads the clock once in 65,536 counts, which keeps tight loops cheap. BREL_ENTRY relies on a
// stack that grows downwards: the distance from brel_stack_top to a local's address is the number
// of bytes used since the shim or start function was entered. wasm_rt_trap is named only inside
// macros, so the runtime's header may come later.
constexpr const char* kPrelude = R"(/* Included before each module that wasm2c translated. */
#include <stddef.h>
#include <stdint.h>

/* tcc has none of the bit builtins that wasm2c's output calls (never with 0). */
static inline int brel_clz32(uint32_t x) { int n = 0; while (!(x & 0x80000000u)) { x <<= 1; ++n; } return n; }
static inline int brel_clz64(uint64_t x) { int n = 0; while (!(x & 0x8000000000000000ull)) { x <<= 1; ++n; } return n; }
static inline int brel_ctz32(uint32_t x) { int n = 0; while (!(x & 1u)) { x >>= 1; ++n; } return n; }
static inline int brel_ctz64(uint64_t x) { int n = 0; while (!(x & 1ull)) { x >>= 1; ++n; } return n; }
static inline int brel_popcount32(uint32_t x) { int n = 0; while (x) { x &= x - 1; ++n; } return n; }
static inline int brel_popcount64(uint64_t x) { int n = 0; while (x) { x &= x - 1; ++n; } return n; }
#define __builtin_clz brel_clz32
#define __builtin_clzll brel_clz64
#define __builtin_ctz brel_ctz32
#define __builtin_ctzll brel_ctz64
#define __builtin_popcount brel_popcount32
#define __builtin_popcountll brel_popcount64

/* Memories are capped at the run's memory bound; tables at the bound that
   start-up checks. The host keeps what start-up leaves in each. */
#define wasm_rt_allocate_memory brel_allocate_memory
#define wasm_rt_allocate_funcref_table brel_allocate_funcref_table
#define wasm_rt_allocate_externref_table brel_allocate_externref_table
#define wasm_rt_grow_funcref_table brel_grow_funcref_table
#define wasm_rt_grow_externref_table brel_grow_externref_table

/* Every loop iteration and call counts; a run past its time traps. */
extern uint32_t brel_ticks;
extern uintptr_t brel_stack_top;
void brel_tick_slow(void);
#define BREL_TICK() do { if (++brel_ticks >= 65536u) brel_tick_slow(); } while (0)
#define BREL_ENTRY()                                                              \
  do {                                                                            \
    char brel_probe_;                                                             \
    if (brel_stack_top - (uintptr_t)&brel_probe_ > BREL_STACK_BYTES)              \
      wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);                                      \
    BREL_TICK();                                                                  \
  } while (0)
)";

// brel_put_back must read the live data pointers before it copies the started instance back: the
// copy restores the old sizes, but also old pointers that a grow may have freed. brel_keep drops
// trailing zeros, so a 65,536-byte memory whose last nonzero byte is at offset 999 costs a
// 1,000-byte copy, and putting it back clears the other 64,536 bytes. brel_stage puts 2 inputs and
// 1 output, 24 bytes, in one new page, inputs at base and outputs at base + 16, and keeps that
// page for later calls.
constexpr const char* kGlueHead = R"(/* The host side of a DBN's WebAssembly preface functions. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

@INCLUDES@
#define BREL_TRAP_PAST_TIME @PAST_TIME@
#define BREL_TRAP_NO_ROOM @NO_ROOM@
#define BREL_TRAP_NO_COPY @NO_COPY@
#define BREL_MAX_PAGES @MAX_PAGES@u
#define BREL_MAX_TABLE @MAX_TABLE@u
#define BREL_MAX_VALUES (1u << 26)

uint32_t brel_ticks;
uintptr_t brel_stack_top;
static struct timespec brel_deadline;

void brel_tick_slow(void) {
  struct timespec now;
  brel_ticks = 0;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec > brel_deadline.tv_sec ||
      (now.tv_sec == brel_deadline.tv_sec && now.tv_nsec >= brel_deadline.tv_nsec)) {
    wasm_rt_trap((wasm_rt_trap_t)BREL_TRAP_PAST_TIME);
  }
}

static void brel_begin(uint32_t seconds, char* anchor) {
  clock_gettime(CLOCK_MONOTONIC, &brel_deadline);
  brel_deadline.tv_sec += seconds;
  brel_ticks = 0;
  brel_stack_top = (uintptr_t)anchor;
}

/* Host work in a call (a table's grow) counts against its time as the
   loop iterations it could have been. */
static void brel_count(uint32_t work) {
  brel_ticks += work;
  if (brel_ticks >= 65536u) brel_tick_slow();
}

/* A memory or table of a module, with what start-up left in it. A trap
   unwinds past whatever would have undone the call's changes (the C stack a
   compiled module keeps in its memory behind a global, a global or table set
   for the call's length), so the trapping module is put back as it started
   before the next call; a call that returns pays nothing for it. */
struct brel_kept {
  wasm_rt_memory_t* memory; /* one of the three */
  wasm_rt_funcref_table_t* funcrefs;
  wasm_rt_externref_table_t* externrefs;
  uint8_t* bytes; /* its contents as it started, up to the last byte that is not zero */
  size_t kept;
  uint8_t* live; /* while it is put back */
  struct brel_kept* next;
};

/* The list of the module being instantiated. */
static struct brel_kept** brel_tracking;

static void brel_track(wasm_rt_memory_t* memory, wasm_rt_funcref_table_t* funcrefs,
                       wasm_rt_externref_table_t* externrefs) {
  struct brel_kept* k = (struct brel_kept*)calloc(1, sizeof(struct brel_kept));
  if (k == NULL) wasm_rt_trap((wasm_rt_trap_t)BREL_TRAP_NO_COPY);
  k->memory = memory;
  k->funcrefs = funcrefs;
  k->externrefs = externrefs;
  k->next = *brel_tracking;
  *brel_tracking = k;
}

static uint8_t* brel_kept_data(const struct brel_kept* k, size_t* bytes) {
  if (k->memory != NULL) {
    *bytes = k->memory->size;
    return k->memory->data;
  }
  if (k->funcrefs != NULL) {
    *bytes = (size_t)k->funcrefs->size * sizeof(wasm_rt_funcref_t);
    return (uint8_t*)k->funcrefs->data;
  }
  *bytes = (size_t)k->externrefs->size * sizeof(wasm_rt_externref_t);
  return (uint8_t*)k->externrefs->data;
}

static void brel_set_kept_data(struct brel_kept* k, uint8_t* data) {
  if (k->memory != NULL) {
    k->memory->data = data;
  } else if (k->funcrefs != NULL) {
    k->funcrefs->data = (wasm_rt_funcref_t*)data;
  } else {
    k->externrefs->data = (wasm_rt_externref_t*)data;
  }
}

/* Copies what start-up left; false when there is no room for it. */
static int brel_keep(struct brel_kept* list) {
  for (struct brel_kept* k = list; k != NULL; k = k->next) {
    size_t bytes;
    const uint8_t* data = brel_kept_data(k, &bytes);
    while (bytes != 0 && data[bytes - 1] == 0) --bytes;
    if (bytes == 0) continue;
    k->bytes = (uint8_t*)malloc(bytes);
    if (k->bytes == NULL) return 0;
    memcpy(k->bytes, data, bytes);
    k->kept = bytes;
  }
  return 1;
}

/* Puts the instance back as `started` (copied after start-up) holds it, and
   each memory and table back to its size and contents then. What grew past
   that is released; a block that cannot shrink in place serves as it is. */
static void brel_put_back(void* instance, const void* started, size_t size, struct brel_kept* list) {
  struct brel_kept* k;
  size_t bytes;
  for (k = list; k != NULL; k = k->next) k->live = brel_kept_data(k, &bytes);
  memcpy(instance, started, size);
  for (k = list; k != NULL; k = k->next) {
    uint8_t* data;
    (void)brel_kept_data(k, &bytes);
    data = bytes != 0 ? (uint8_t*)realloc(k->live, bytes) : NULL;
    if (data == NULL) data = k->live;
    if (k->kept != 0) memcpy(data, k->bytes, k->kept);
    if (bytes > k->kept) memset(data + k->kept, 0, bytes - k->kept);
    brel_set_kept_data(k, data);
    k->live = NULL;
  }
}

static void brel_forget(struct brel_kept** list) {
  while (*list != NULL) {
    struct brel_kept* k = *list;
    *list = k->next;
    free(k->bytes);
    free(k);
  }
}

void brel_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial, uint32_t max) {
  if (max > BREL_MAX_PAGES) max = BREL_MAX_PAGES;
  if (initial > max) wasm_rt_trap((wasm_rt_trap_t)BREL_TRAP_NO_ROOM);
  brel_track(memory, NULL, NULL);
  wasm_rt_allocate_memory(memory, initial, max);
  if (memory->data == NULL && initial != 0) wasm_rt_trap((wasm_rt_trap_t)BREL_TRAP_NO_ROOM);
}

void brel_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t max) {
  brel_track(NULL, table, NULL);
  wasm_rt_allocate_funcref_table(table, elements, max);
}

void brel_allocate_externref_table(wasm_rt_externref_table_t* table, uint32_t elements, uint32_t max) {
  brel_track(NULL, NULL, table);
  wasm_rt_allocate_externref_table(table, elements, max);
}

uint32_t brel_grow_funcref_table(wasm_rt_funcref_table_t* table, uint32_t delta, wasm_rt_funcref_t init) {
  uint32_t old;
  if (table->size > BREL_MAX_TABLE || delta > BREL_MAX_TABLE - table->size) return 0xffffffffu;
  old = wasm_rt_grow_funcref_table(table, delta, init);
  brel_count(delta);
  return old;
}

uint32_t brel_grow_externref_table(wasm_rt_externref_table_t* table, uint32_t delta, wasm_rt_externref_t init) {
  uint32_t old;
  if (table->size > BREL_MAX_TABLE || delta > BREL_MAX_TABLE - table->size) return 0xffffffffu;
  old = wasm_rt_grow_externref_table(table, delta, init);
  brel_count(delta);
  return old;
}

/* The utilities a module imports from "env", over its own memory. */
struct Z_env_instance_t {
  wasm_rt_memory_t* memory;
};

static uint8_t* brel_at(struct Z_env_instance_t* env, uint64_t address, uint64_t length) {
  wasm_rt_memory_t* memory = env->memory;
  if (memory == NULL || address > memory->size || length > memory->size - address) wasm_rt_trap(WASM_RT_TRAP_OOB);
  return memory->data + address;
}

uint64_t Z_envZ_append_str(struct Z_env_instance_t* env, uint32_t buf, uint64_t capacity, uint64_t pos, uint32_t text,
                           uint64_t count) {
  int64_t cap = (int64_t)capacity, p = (int64_t)pos;
  uint64_t k = 0;
  (void)count;
  if (p < 0) p = 0;
  while (*brel_at(env, (uint64_t)text + k, 1) != 0 && p + 1 < cap) {
    *brel_at(env, (uint64_t)buf + (uint64_t)p, 1) = *brel_at(env, (uint64_t)text + k, 1);
    ++p;
    ++k;
  }
  if (p < cap) *brel_at(env, (uint64_t)buf + (uint64_t)p, 1) = 0;
  return (uint64_t)p;
}

uint64_t Z_envZ_append_int(struct Z_env_instance_t* env, uint32_t buf, uint64_t capacity, uint64_t pos,
                           uint64_t value) {
  int64_t cap = (int64_t)capacity, p = (int64_t)pos, v = (int64_t)value;
  char digits[24];
  int n = 0;
  uint64_t magnitude = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) digits[n++] = '-';
  while (n > 0 && p + 1 < cap) {
    *brel_at(env, (uint64_t)buf + (uint64_t)p, 1) = (uint8_t)digits[--n];
    ++p;
  }
  if (p < cap && p >= 0) *brel_at(env, (uint64_t)buf + (uint64_t)p, 1) = 0;
  return (uint64_t)p;
}

uint32_t Z_envZ_memmove(struct Z_env_instance_t* env, uint32_t to, uint32_t from, uint32_t n) {
  uint8_t* dst = brel_at(env, to, n);
  memmove(dst, brel_at(env, from, n), n);
  return to;
}

uint32_t Z_envZ_memcpy(struct Z_env_instance_t* env, uint32_t to, uint32_t from, uint32_t n) {
  return Z_envZ_memmove(env, to, from, n);
}

uint32_t Z_envZ_memset(struct Z_env_instance_t* env, uint32_t to, uint32_t value, uint32_t n) {
  memset(brel_at(env, to, n), (int)(uint8_t)value, n);
  return to;
}

/* A call's inputs and zeroed outputs, in pages grown for them past what the
   module had. */
struct brel_scratch {
  uint32_t base, bytes;
};

static int brel_stage(wasm_rt_memory_t* memory, struct brel_scratch* scratch, const uint64_t* inputs, uint64_t n,
                      uint32_t m, uint32_t* trap) {
  uint64_t bytes;
  if (n > BREL_MAX_VALUES || m > BREL_MAX_VALUES) {
    *trap = BREL_TRAP_NO_ROOM;
    return 0;
  }
  bytes = (n + m) * 8;
  if (bytes > scratch->bytes) {
    uint32_t pages = (uint32_t)((bytes + 65535) / 65536);
    uint32_t old = wasm_rt_grow_memory(memory, pages);
    if (old == 0xffffffffu) {
      *trap = BREL_TRAP_NO_ROOM;
      return 0;
    }
    scratch->base = old * 65536u;
    scratch->bytes = pages * 65536u;
  }
  if (n != 0) memcpy(memory->data + scratch->base, inputs, n * 8);
  if (m != 0) memset(memory->data + scratch->base + n * 8, 0, (size_t)m * 8);
  return 1;
}

static void brel_unstage(wasm_rt_memory_t* memory, const struct brel_scratch* scratch, uint64_t n, uint64_t* outputs,
                         uint32_t m) {
  if (m != 0) memcpy(outputs, memory->data + scratch->base + n * 8, (size_t)m * 8);
}
)";

// Linear in the text, which for a module of many functions is large.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  // Searches the input and never the output, so a replacement may contain the text it replaces, as
  // the one for FUNC_PROLOGUE does. The search text must not be empty, or it would match at the
  // same place for ever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  return out;
}

// Emits one module's static state and its shims. The module runs on instance; started is the copy
// taken after start-up, and kept lists its memories and tables with their contents. Being static,
// all of it begins as zeros, and addresses into instance stay valid between calls, which kept and
// env.memory depend on.
std::string module_state(size_t k, const WasmLeafModule& leaf) {
  const std::string name = wasm_module_name(k);
  const std::string s = "brel_" + name;
  std::string text = "\nstatic struct {\n  Z_" + name + "_instance_t instance;\n  Z_" + name +
                     "_instance_t started;\n  struct brel_kept* kept;\n  struct Z_env_instance_t env;\n"
                     "  struct brel_scratch scratch;\n  int live;\n} " + s + ";\n";
  // The scratch pages go with what grew past start-up; the next call grows
  // them again.
  text += "\nstatic void " + s + "_put_back(void) {\n  brel_put_back(&" + s + ".instance, &" + s + ".started, sizeof " +
          s + ".instance, " + s + ".kept);\n  " + s + ".scratch.base = 0;\n  " + s + ".scratch.bytes = 0;\n}\n";
  // Each shim stages the values first, while a failure can still be returned as a plain code, then
  // starts the clock and sets the unwind target. A trap comes back as a second, nonzero return of
  // wasm_rt_impl_try, which has to be called in the shim itself because that stack frame must
  // still exist when the trap jumps. Outputs are copied only on a normal return, so a trapped call
  // leaves the caller's array as it was.
  for (const WasmPrefaceExport& p : leaf.prefaces) {
    // The shim carries the merged number but calls the export by the module's own: id 1 with
    // merged_id 4 in module m1 gives brel_wasm_preface_4, which calls Z_m1Z_preface_1. With n = 2
    // and a scratch base of 131072, the export gets its inputs at 131072 and its outputs at
    // 131088.
    text += "\nint32_t " + wasm_shim_name(p.merged_id) +
            "(const uint64_t* inputs, uint64_t n, uint64_t* outputs, uint32_t m, uint32_t seconds, "
            "uint32_t* trap) {\n"
            "  char anchor;\n  wasm_rt_trap_t caught;\n  uint32_t status;\n"
            "  if (!brel_stage(" + s + ".env.memory, &" + s + ".scratch, inputs, n, m, trap)) return -1;\n"
            "  brel_begin(seconds, &anchor);\n"
            "  caught = (wasm_rt_trap_t)wasm_rt_impl_try();\n"
            "  if (caught != WASM_RT_TRAP_NONE) {\n    " + s + "_put_back();\n    *trap = (uint32_t)caught;\n"
            "    return -1;\n  }\n"
            "  status = Z_" + name + "Z_preface_" + std::to_string(p.id) + "(&" + s + ".instance, " + s +
            ".scratch.base, n, " + s + ".scratch.base + (uint32_t)(n * 8), m);\n"
            "  brel_unstage(" + s + ".env.memory, &" + s + ".scratch, n, outputs, m);\n"
            "  *trap = 0;\n  return (int32_t)status;\n}\n";
  }
  return text;
}

std::string start_text(const WasmPlan& plan) {
  // One unwind target and one deadline cover all modules, so the time bound is for instantiating
  // them together. The first trap ends start-up with 0, and the modules after it stay not live,
  // which tells the stop function to skip freeing them.
  std::string text =
      "\nint brel_wasm_start(uint32_t seconds, uint32_t* trap) {\n"
      "  char anchor;\n  wasm_rt_trap_t caught;\n"
      "  wasm_rt_init();\n  brel_begin(seconds, &anchor);\n"
      "  caught = (wasm_rt_trap_t)wasm_rt_impl_try();\n"
      "  if (caught != WASM_RT_TRAP_NONE) {\n    *trap = (uint32_t)caught;\n    return 0;\n  }\n";
  for (size_t k = 0; k < plan.modules.size(); ++k) {
    const std::string name = wasm_module_name(k);
    const std::string s = "brel_" + name;
    text += "  Z_" + name + "_init_module();\n";
    // Set before instantiation, because a start function may already call the env utilities, which
    // reach the module's memory through this pointer. The accessor gives an address inside the
    // static instance, so the memory need not be allocated yet.
    if (plan.modules[k].exports_memory) {
      text += "  " + s + ".env.memory = Z_" + name + "Z_memory(&" + s + ".instance);\n";
    }
    const std::string env = plan.modules[k].imports_env ? ", &" + s + ".env" : "";
    // Live before instantiating: a start function or data segment that traps
    // leaves the memory and tables already allocated, and only free releases
    // them (it skips what was never allocated: the instance starts zeroed).
    text += "  " + s + ".live = 1;\n  brel_tracking = &" + s + ".kept;\n  Z_" + name + "_instantiate(&" + s +
            ".instance" + env + ");\n";
    // Taken after instantiation, so data segments and the start function's effects belong to the
    // state a trap restores, and before a shim has grown scratch pages, so those do not.
    // brel_tracking has to point at this module's list while it instantiates, or its allocations
    // would not be recorded there.
    text += "  if (!brel_keep(" + s + ".kept)) wasm_rt_trap((wasm_rt_trap_t)BREL_TRAP_NO_COPY);\n  memcpy(&" + s +
            ".started, &" + s + ".instance, sizeof " + s + ".instance);\n";
  }
  text += "  *trap = 0;\n  return 1;\n}\n\nvoid brel_wasm_stop(void) {\n";
  for (size_t k = 0; k < plan.modules.size(); ++k) {
    const std::string name = wasm_module_name(k);
    const std::string s = "brel_" + name;
    // The live flag guards modules that start-up never reached. brel_forget needs no such guard,
    // as it accepts an empty list.
    text += "  if (" + s + ".live) Z_" + name + "_free(&" + s + ".instance);\n  " + s + ".live = 0;\n  brel_forget(&" +
            s + ".kept);\n";
  }
  text += "  wasm_rt_free();\n}\n";
  return text;
}

}  // namespace

// This name is wasm2c's -n argument, the stem of the generated files and a part of the C symbols,
// as in Z_m0_instantiate, so it must remain usable inside a C identifier.
std::string wasm_module_name(size_t k) { return "m" + std::to_string(k); }

std::string wasm_shim_name(uint32_t merged_id) { return "brel_wasm_preface_" + std::to_string(merged_id); }

std::string wasm_prelude_text() {
  return "#define BREL_STACK_BYTES " + std::to_string(kWasmStackBytes) + "u\n" + kPrelude;
}

std::string wasm_unit_text(size_t k) {
  // The prelude has to come first, so that its macros also rename the declarations in the
  // runtime's header, which the module's own header brings in. That is how brel_allocate_memory
  // and the others come to be declared.
  return "#include \"brel_prelude.h\"\n#include \"" + wasm_module_name(k) + ".c\"\n";
}

bool instrument_wasm2c_output(std::string& c) {
  // Without this macro the output is not in the form that the edits below look for. The text is
  // left unchanged in that case.
  if (c.find("#define FUNC_PROLOGUE") == std::string::npos) return false;
  // Uses in function bodies match, with two spaces in front and a semicolon behind; the macro's
  // definition does not. This is what bounds recursion that contains no loop, through the stack
  // check and the tick in BREL_ENTRY.
  c = replace_all(c, "  FUNC_PROLOGUE;\n", "  FUNC_PROLOGUE;\n  BREL_ENTRY();\n");
  // A loop's label starts each of its iterations: "w2c_L<n>: ".
  std::string out;
  out.reserve(c.size() + c.size() / 16);
  size_t from = 0;
  // A shim runs in the host's own process, so a loop without a tick could hold the run past its
  // deadline. The search goes on in c, which stays unchanged while out is built.
  for (size_t at = c.find("w2c_L"); at != std::string::npos; at = c.find("w2c_L", at + 1)) {
    size_t end = at + 5;
    while (end < c.size() && std::isdigit(static_cast<unsigned char>(c[end])) != 0) ++end;
    // Tells the label from jumps to it and from longer names: "w2c_L12:" is accepted, while "goto
    // w2c_L12;" has a semicolon after the digits and "w2c_L12_x" an underscore. The character in
    // front shows that the match is not the tail of another name.
    const bool label = end > at + 5 && end < c.size() && c[end] == ':' && at > 0 &&
                       (c[at - 1] == ' ' || c[at - 1] == '\n');
    if (!label) continue;
    // Copies through the colon and puts the tick behind it, so that each jump back to the label
    // runs it: "w2c_L12: i0 = 1;" becomes "w2c_L12: BREL_TICK(); i0 = 1;".
    out.append(c, from, end + 1 - from);
    out += " BREL_TICK();";
    from = end + 1;
  }
  out.append(c, from, std::string::npos);
  c = std::move(out);
  return true;
}

std::string wasm_glue_text(const WasmPlan& plan) {
  std::string text = kGlueHead;
  // Takes the codes and limits from the C++ constants, so that the codes the glue raises are the
  // ones wasm_trap_text knows. A placeholder left over would not compile, as an at sign has no
  // meaning in C code.
  text = replace_all(text, "@PAST_TIME@", std::to_string(kTrapPastTime));
  text = replace_all(text, "@NO_ROOM@", std::to_string(kTrapNoRoom));
  text = replace_all(text, "@NO_COPY@", std::to_string(kTrapNoCopy));
  text = replace_all(text, "@MAX_PAGES@", std::to_string(kWasmMaxPages));
  text = replace_all(text, "@MAX_TABLE@", std::to_string(kWasmMaxTableElements));
  // wasm-rt-impl.h declares the unwind target that the shims set.
  std::string includes = "#include \"wasm-rt-impl.h\"\n";
  for (size_t k = 0; k < plan.modules.size(); ++k) includes += "#include \"" + wasm_module_name(k) + ".h\"\n";
  text = replace_all(text, "@INCLUDES@\n", includes);
  // State and shims come before the start text, which names the static structs and must find them
  // declared.
  for (size_t k = 0; k < plan.modules.size(); ++k) text += module_state(k, plan.modules[k]);
  return text + start_text(plan);
}

std::string wasm_trap_text(uint32_t trap, uint32_t seconds) {
  // Numbers 1 to 8 follow the runtime's wasm_rt_trap_t, so a runtime that numbers its traps
  // otherwise would get the wrong texts. The kTrap codes must differ from these and from zero,
  // which means no trap.
  switch (trap) {
    case 1: return "out-of-bounds access to linear memory or a table";
    case 2: return "integer overflow in a division or truncation";
    case 3: return "integer division by zero";
    case 4: return "conversion of NaN to an integer";
    case 5: return "unreachable executed";
    case 6: return "invalid indirect call";
    case 7: return "uncaught exception";
    case 8: return "call stack exhausted";
    case kTrapPastTime: return "ran past its bound of " + std::to_string(seconds) + " seconds";
    // Also raised at start-up, when a module's initial memory is over the page limit or cannot be
    // allocated.
    case kTrapNoRoom: return "no room in the module's memory for the call's inputs and outputs";
    case kTrapNoCopy: return "no room for a copy of the module as it started, which a trap puts back";
    default: return "trap " + std::to_string(trap);
  }
}

}  // namespace brel::internal
