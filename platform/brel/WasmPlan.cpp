/*
 * Turns a WebAssembly binary, which may be a tree of merged modules, into a flat list of plain
 * modules with their preface exports renumbered, or into a sentence saying why the host will not
 * run it. The planner walks the tree; for each plain module it reads the sections into a set of
 * facts, checks those facts, and only then appends the module to the plan. A module the host
 * cannot support yields a refusal string, while malformed bytes throw WasmFormatError, which the
 * entry point turns into a refusal too. Either way the caller gets an empty plan, not a partial
 * one.
 */
#include "platform/brel/WasmPlan.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/brel/Wasm.h"
#include "platform/brel/WasmCursor.h"

namespace brel {
namespace {

// Merged modules inside merged modules: deeper nesting than a chain of
// merges makes is refused rather than followed.
constexpr int kMaxMergeDepth = 16;

// Compared as text with what read_types builds, so the spacing and the arrow must match its output
// exactly. The parameters are the address of the inputs, their count, the address of the outputs
// and their count, as in the shim's signature.
constexpr const char* kPrefaceType = "i32 i64 i32 i32 -> i32";

// Bounds of what instantiating and calling may take in this process.
constexpr uint64_t kMaxTableElements = kWasmMaxTableElements;
// The same size as kWasmStackBytes in WasmGlue.h, but a separate constant: changing one leaves the
// other as it was.
constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 20;

using PlanCursor = internal::WasmCursor;

std::string value_type(uint8_t code) {
  switch (code) {
    case 0x7F: return "i32";
    case 0x7E: return "i64";
    case 0x7D: return "f32";
    case 0x7C: return "f64";
    case 0x7B: return "v128";
    case 0x70: return "funcref";
    case 0x6F: return "externref";
    default: throw WasmFormatError("unknown value type " + std::to_string(code));
  }
}

// Bit 0 of the flags says that a maximum follows the initial size; without it the maximum stays
// empty, meaning that none was declared. check_module looks at the other bits for memories.
struct Limits {
  uint32_t flags = 0;
  uint32_t initial = 0;
  std::optional<uint32_t> maximum;
};

Limits read_limits(PlanCursor& c) {
  Limits limits;
  limits.flags = c.byte();
  if (limits.flags > 7) throw WasmFormatError("unknown limits flags " + std::to_string(limits.flags));
  limits.initial = c.u32();
  if ((limits.flags & 1) != 0) limits.maximum = c.u32();
  return limits;
}

// What the sections of one plain module say about its functions and memory.
struct ModuleFacts {
  // Indexed by type index, in step with type_params, so the two must grow together.
  std::vector<std::string> types;        // "params -> results"
  std::vector<uint32_t> type_params;     // parameter count of each type
  // Holds type indices, and the position is the module's function index. That relies on the import
  // section being read ahead of the function section, as the binary format orders them.
  std::vector<uint32_t> function_types;  // imported functions first
  std::vector<std::string> refusals;     // imports the host does not provide
  bool imports_env = false;
  std::vector<Limits> memories;
  std::vector<Limits> tables;
  bool memory_exported = false;
  std::vector<std::pair<uint64_t, uint64_t>> bodies;  // per defined function: locals, body bytes
  std::map<uint32_t, uint32_t> prefaces;  // id -> function index
};

// "i32 i64", or "()" for none, as a side of a function type in messages.
std::string value_types(PlanCursor& c, uint32_t count) {
  if (count == 0) return "()";
  std::string text;
  for (uint32_t k = count; k > 0; --k) text += (text.empty() ? "" : " ") + value_type(c.byte());
  return text;
}

// The bytes 60 02 7F 7E 01 7F become "i32 i64 -> i32" with a parameter count of 2; a function with
// neither parameters nor results becomes "() -> ()".
void read_types(PlanCursor& c, ModuleFacts& m) {
  for (uint32_t n = c.u32(); n > 0; --n) {
    if (c.byte() != 0x60) throw WasmFormatError("a type that is not a function type");
    const uint32_t params = c.u32();
    std::string text = value_types(c, params) + " -> ";
    m.type_params.push_back(params);
    text += value_types(c, c.u32());
    m.types.push_back(std::move(text));
  }
}

const std::string& type_of(const ModuleFacts& m, uint32_t type) {
  if (type >= m.types.size()) throw WasmFormatError("type index " + std::to_string(type) + " out of range");
  return m.types[type];
}

// An import the host lacks is recorded, not thrown, so the walk goes on and check_module can
// report the first one. Each case must still consume its whole descriptor, or the cursor would
// stand in the wrong place for the next import.
void read_imports(PlanCursor& c, ModuleFacts& m) {
  for (uint32_t n = c.u32(); n > 0; --n) {
    const std::string module = c.name();
    const std::string field = c.name();
    const uint8_t kind = c.byte();
    const std::string what = module + "." + field;
    switch (kind) {
      case 0: {
        const uint32_t type = c.u32();
        // Pushed even when the import is refused below, since every imported function takes up an
        // index.
        m.function_types.push_back(type);
        const std::string& text = type_of(m, type);
        bool provided = false;
        for (const WasmHostImport& import : wasm_host_imports()) {
          // Both the name and the signature must match: "memcpy" imported as "i32 i32 -> i32"
          // counts as not provided.
          provided = provided || (module == "env" && field == import.name && text == import.type);
        }
        if (provided) {
          m.imports_env = true;
        } else {
          m.refusals.push_back("it imports the function " + what + " (" + text +
                               "), which the host does not provide");
        }
        break;
      }
      case 1:
        (void)value_type(c.byte());
        (void)read_limits(c);
        m.refusals.push_back("it imports the table " + what + ", which the host does not provide");
        break;
      case 2:
        (void)read_limits(c);
        m.refusals.push_back("it imports the memory " + what + ", which the host does not provide");
        break;
      case 3:
        (void)value_type(c.byte());
        (void)c.byte();
        m.refusals.push_back("it imports the global " + what + ", which the host does not provide");
        break;
      case 4:
        (void)c.byte();
        (void)c.u32();
        m.refusals.push_back("it imports the tag " + what + ", which the host does not provide");
        break;
      default:
        throw WasmFormatError("unknown import kind " + std::to_string(kind));
    }
  }
}

// "preface_<id>" with the id in decimal without leading zeros.
std::optional<uint32_t> preface_id(const std::string& name) {
  constexpr std::string_view prefix = "preface_";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string digits = name.substr(prefix.size());
  // Ten digits are enough for the largest 32-bit id and keep the 64-bit sum below from
  // overflowing. Refusing leading zeros stops "preface_7" and "preface_07" from naming the same
  // id; "preface_0" itself is accepted.
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t id = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(ch - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not.
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(id);
}

void read_exports(PlanCursor& c, ModuleFacts& m) {
  for (uint32_t n = c.u32(); n > 0; --n) {
    const std::string name = c.name();
    const uint8_t kind = c.byte();
    const uint32_t index = c.u32();
    if (kind == 2 && name == "memory" && index == 0) m.memory_exported = true;
    // The checks on the name apply to functions only; a global called "preface_3" is passed over.
    // The function index is not checked here but in check_module.
    if (kind != 0) continue;
    if (std::optional<uint32_t> id = preface_id(name)) m.prefaces[*id] = index;
  }
}

// Each function body's count of locals and its size, which bound the native
// stack frame of its translation.
void read_bodies(PlanCursor& c, ModuleFacts& m) {
  for (uint32_t n = c.u32(); n > 0; --n) {
    const uint32_t size = c.u32();
    if (size > c.left()) throw WasmFormatError("a function body runs past the end of its section");
    // The body gets a cursor of its own, so its local declarations cannot be read on into the next
    // body, and the outer cursor already stands past it. The instructions are not decoded.
    PlanCursor body(c.take(size), size, "its section");
    uint64_t locals = 0;
    for (uint32_t groups = body.u32(); groups > 0; --groups) {
      locals += body.u32();  // at most 2^32 groups of 2^32: no overflow
      (void)value_type(body.byte());
    }
    m.bodies.emplace_back(locals, size);
  }
}

ModuleFacts read_facts(const WasmBinReader& reader) {
  ModuleFacts m;
  uint32_t seen = 0;
  for (const WasmSection& section : reader.sections()) {
    // Custom sections share id 0 and may repeat, so they must skip the duplicate test.
    if (section.id == 0) continue;
    // The readers append to the same vectors, so a second section of one kind would add to the
    // first and shift the indices that follow.
    if ((seen & (1u << section.id)) != 0) {
      throw WasmFormatError("a second section of id " + std::to_string(section.id));
    }
    seen |= 1u << section.id;
    PlanCursor c(section.payload.data(), section.payload.size(), "its section");
    switch (section.id) {
      case 1: read_types(c, m); break;
      case 2: read_imports(c, m); break;
      case 3:
        for (uint32_t n = c.u32(); n > 0; --n) m.function_types.push_back(c.u32());
        break;
      case 4:
        for (uint32_t n = c.u32(); n > 0; --n) {
          (void)value_type(c.byte());
          m.tables.push_back(read_limits(c));
        }
        break;
      case 5:
        for (uint32_t n = c.u32(); n > 0; --n) m.memories.push_back(read_limits(c));
        break;
      case 10: read_bodies(c, m); break;
      case 7: read_exports(c, m); break;
      default: break;
    }
  }
  return m;
}

// The refusal of a module the host cannot instantiate safely: a table past
// what may be allocated, or a function whose translation could take a native
// stack frame past the bound (every local and operand becomes a C variable
// of up to 16 bytes, at most a few per byte of code), which no check inside
// the function could stop in time. Empty when there is none.
std::string check_resources(const ModuleFacts& m) {
  for (const Limits& table : m.tables) {
    if (table.initial > kMaxTableElements) {
      return "its table starts at " + std::to_string(table.initial) + " elements, over the bound of " +
             std::to_string(kMaxTableElements);
    }
  }
  // Functions without a body are the imported ones: 5 functions and 3 bodies give 2, so body 0 is
  // function 2. The min keeps the subtraction from wrapping when there are more bodies than
  // functions.
  const size_t imported = m.function_types.size() - std::min(m.function_types.size(), m.bodies.size());
  for (size_t k = 0; k < m.bodies.size(); ++k) {
    const auto [locals, size] = m.bodies[k];
    const uint32_t type = k + imported < m.function_types.size() ? m.function_types[k + imported] : 0;
    const uint64_t params = type < m.type_params.size() ? m.type_params[type] : 0;
    // The first two tests come before the sum because a declared count of locals can be near 2^64,
    // and multiplying it by 16 would wrap to a small number. They allow at most 65536 values and
    // 32768 bytes of code; the sum then limits both together. With 1000 parameters and locals,
    // 16000 bytes are spent and at most 32268 bytes of code fit.
    const bool within = params + locals <= kMaxFrameBytes / 16 && size <= kMaxFrameBytes / 32 &&
                        16 * (params + locals) + 32 * size <= kMaxFrameBytes;
    if (!within) {
      return "its function " + std::to_string(k + imported) + " (" + std::to_string(params + locals) +
             " parameters and locals, " + std::to_string(size) + " bytes of code) could take more than " +
             std::to_string(kMaxFrameBytes) + " bytes of native stack";
    }
  }
  return {};
}

// The refusal of a module whose preface functions the host cannot call, or
// empty.
std::string check_module(const ModuleFacts& m) {
  // Imports and resources are checked even for a module without preface functions, because it is
  // instantiated like the others.
  if (!m.refusals.empty()) return m.refusals.front();
  if (std::string refusal = check_resources(m); !refusal.empty()) return refusal;
  for (const auto& [id, index] : m.prefaces) {
    if (index >= m.function_types.size()) throw WasmFormatError("function index out of range");
    const std::string& type = type_of(m, m.function_types[index]);
    if (type != kPrefaceType) {
      return "its export preface_" + std::to_string(id) + " has the type " + type + ", not " + kPrefaceType;
    }
  }
  // With no preface function there are no arguments to pass, so the memory rules below do not
  // apply.
  if (m.prefaces.empty()) return {};
  // Imported memories were refused above, so this list holds all the memories the module has.
  if (m.memories.size() != 1 || !m.memory_exported) {
    return "it exports preface functions but no memory exported as \"memory\" (its only memory), through which "
           "their arguments are passed";
  }
  const Limits& memory = m.memories.front();
  if ((memory.flags & ~uint32_t{1}) != 0) {
    return "its memory is shared or 64-bit (limits flags " + std::to_string(memory.flags) + "), which is not supported";
  }
  if (memory.initial > kWasmMaxPages) {
    return "its memory starts at " + std::to_string(memory.initial) + " pages of 64 KiB, over the bound of " +
           std::to_string(uint64_t{kWasmMaxPages} * kWasmPageBytes) + " bytes";
  }
  // A call's arguments go in pages grown past the module's memory, so a
  // memory already at the bound could run no call.
  if (memory.initial == kWasmMaxPages) {
    return "its memory starts at " + std::to_string(memory.initial) + " pages of 64 KiB, the bound of " +
           std::to_string(uint64_t{kWasmMaxPages} * kWasmPageBytes) +
           " bytes, which leaves no page for a call's inputs and outputs";
  }
  // No declared maximum is accepted. An initial size of 2 pages with a maximum of 2 is refused; a
  // maximum of 3 leaves one page to grow.
  if (memory.maximum && *memory.maximum <= memory.initial) {
    return "its memory cannot grow past its " + std::to_string(memory.initial) +
           " pages, and a call's arguments are passed in pages grown for them";
  }
  return {};
}

// Flattens the tree depth first, so modules enter the plan in the order their inputs appear. One
// planner serves the whole tree, which lets it notice clashing preface numbers between distant
// inputs. After a refusal the plan may hold modules already added, and the caller must clear it.
class Planner {
 public:
  explicit Planner(WasmPlan& plan) : plan_(plan) {}

  // Adds the module at `data` whose preface numbers move by `offset`.
  std::string add(const uint8_t* data, size_t size, int64_t offset, int depth) {
    WasmBinReader reader(data, size);
    reader.load();
    bool merged = false;
    for (const WasmSection& section : reader.sections()) {
      if (section.id == 0 && section.name == kMergedSectionName) merged = true;
    }
    if (!merged) return add_leaf(reader, offset);
    // The outermost module has depth 0, so 16 levels of merged modules are followed, and a plain
    // module at depth 16 is still accepted.
    if (depth >= kMaxMergeDepth) return "its merged modules nest more than " + std::to_string(kMaxMergeDepth) + " deep";
    for (const WasmSection& section : reader.sections()) {
      if (section.id != 0) return "a merged module carries code of its own (a section of id " +
                                 std::to_string(section.id) + ")";
      if (section.name != kMergedSectionName) continue;
      const MergedInput input = parse_merged_input(section.payload);
      // Each offset fits in 32 bits and at most 16 of them add up, so the running 64-bit offset
      // cannot overflow.
      if (input.preface_offset < 0 || input.preface_offset > UINT32_MAX) {
        return "merged input " + std::to_string(input.index) + " has the preface offset " +
               std::to_string(input.preface_offset);
      }
      // Offsets add up on the way down: preface_5 in an input at 100, inside an input at 1000,
      // becomes 1105. Each level puts its input's index in front of a refusal, so the message
      // spells out the path to the module at fault.
      std::string refusal = add(input.module.data(), input.module.size(), offset + input.preface_offset, depth + 1);
      if (!refusal.empty()) return "merged input " + std::to_string(input.index) + ": " + refusal;
    }
    return {};
  }

 private:
  std::string add_leaf(const WasmBinReader& reader, int64_t offset) {
    const ModuleFacts facts = read_facts(reader);
    if (std::string refusal = check_module(facts); !refusal.empty()) return refusal;
    WasmLeafModule leaf;
    // The plan takes its own copy of the bytes, since the input they came from goes away as the
    // walk moves on.
    leaf.bytes.assign(reader.data(), reader.data() + reader.size());
    leaf.imports_env = facts.imports_env;
    leaf.exports_memory = facts.memory_exported && facts.memories.size() == 1;
    for (const auto& [id, index] : facts.prefaces) {
      const int64_t merged = offset + int64_t{id};
      if (merged > UINT32_MAX) return "preface_" + std::to_string(id) + " moves past the preface numbers";
      const auto merged_id = static_cast<uint32_t>(merged);
      // Numbers must be unique after the offsets are applied: preface_5 moved by 10 and preface_3
      // moved by 12 both become 15 and are refused.
      if (!taken_.emplace(merged_id, 0).second) {
        return "two merged modules export preface function " + std::to_string(merged_id);
      }
      // Both numbers are kept: the module still exports the function under its own id, while the
      // shim is named after the merged one.
      leaf.prefaces.push_back({id, merged_id});
    }
    plan_.modules.push_back(std::move(leaf));
    return {};
  }

  WasmPlan& plan_;
  // Merged ids given out so far, over all modules; the mapped value is not used.
  std::map<uint32_t, int> taken_;
};

}  // namespace

// The type texts are compared with those read_types builds, so a new entry must use the same
// spelling. The list is built on the first call and lives until the process ends, so references to
// it stay valid.
const std::vector<WasmHostImport>& wasm_host_imports() {
  // The preface utilities (see Compiler.h) and what a C compiler may call
  // for copies and fills.
  static const std::vector<WasmHostImport> imports = {
      {"append_str", "i32 i64 i64 i32 i64 -> i64"},
      {"append_int", "i32 i64 i64 i64 -> i64"},
      {"memcpy", "i32 i32 i32 -> i32"},
      {"memmove", "i32 i32 i32 -> i32"},
      {"memset", "i32 i32 i32 -> i32"},
  };
  return imports;
}

// Returns true with an empty refusal and a filled plan, or false with a reason and an empty plan.
// Exceptions other than WasmFormatError, such as running out of memory, pass through to the
// caller.
bool plan_wasm_prefaces(const uint8_t* data, size_t size, WasmPlan& plan, std::string& refusal) {
  plan = {};
  try {
    refusal = Planner(plan).add(data, size, 0, 0);
  } catch (const WasmFormatError& error) {
    refusal = std::string("malformed WebAssembly module: ") + error.what();
  }
  if (!refusal.empty()) plan = {};
  return refusal.empty();
}

}  // namespace brel
