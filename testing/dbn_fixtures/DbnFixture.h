// Writes DBN files for tests and benchmarks.
//
// Four layers:
//  * a typed description of one program (`Program` and its parts, plain data
//    holding the schema's own enums) and `Build`, which turns it into a
//    message through the generated schema types;
//  * Cap'n Proto text: a struct literal such as
//      (topoInfo = [(hostAttrs = [(dataType = boolean, default = 1)])])
//    parsed into a message or into any builder, for tests that need a few
//    fields of a record the typed layer leaves out, or read best as data;
//  * a raw layer (`raw::`) that replaces a pointer slot with structs of any
//    size, for records shorter than the current schema (files written by older
//    tools) and for malformed files;
//  * helpers that write a message to a file, optionally spread over many
//    message segments, and a generator of large synthetic programs.
//
// Nothing here validates: a description may name indexes that do not exist,
// which is how tests build malformed files.
#pragma once

#include "dbn_capnp/dbn.capnp.h"

#include <capnp/any.h>
#include <capnp/dynamic.h>
#include <capnp/message.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing::dbn {

// The generated schema. Its enums are named here as well, so a test writes
// `fx::DbnSymbolObjType::BF16`; a code outside an enum (a file of a newer
// tool, a damaged file) is `static_cast<fx::DbnSymbolObjType>(20)`.
namespace schema = ::dbn2_0_0;
using schema::DbnArgAccess;
using schema::DbnArginAnnotation;
using schema::DbnArginObjectType;
using schema::DbnFifoKind;
using schema::DbnHbmInterleaveMode;
using schema::DbnHostAttrDataType;
using schema::DbnInstructionType;
using schema::DbnMemoryLayout;
using schema::DbnMemoryLocation;
using schema::DbnMemoryType;
using schema::DbnPrefaceOutputType;
using schema::DbnSourceAnnotation;
using schema::DbnSymbolObjType;
using schema::DbnSymbolType;
using schema::DbnTargetDev;
using schema::DbnWeightAnnotation;

// ---------------------------------------------------------------------------
// Typed layer.

struct SymbolFormat {
  DbnSymbolObjType dtype = DbnSymbolObjType::FP32;
  DbnMemoryLayout memory_layout = DbnMemoryLayout::RM;
  std::vector<uint64_t> dims;
  std::vector<uint64_t> dims_order;
  std::vector<uint64_t> dynamic_dims;
  uint16_t padding = 0;
};

struct AgcuPatch {
  uint32_t section = 0;
  uint32_t vsnode = 0;
  uint8_t tile = 0;
  uint32_t component_id = 0;
  uint32_t reg_id_lo = 0;
  uint32_t reg_id_hi = 0;
  uint64_t offset = 0;
  std::vector<uint32_t> defective_reg_ids_lo;
  std::vector<uint32_t> defective_reg_ids_hi;
};

// The symbol annotation that marks a FIFO base pointer.
constexpr uint16_t kFifoBasePointer = 4;

struct Symbol {
  std::string name;
  uint64_t segment_offset = 0;
  uint64_t size = 0;
  uint32_t vsnode_id = 0;
  uint32_t segment_id = 0;
  uint32_t init_func_id = 0;
  uint8_t vector_transpose_vag = 0;
  uint16_t mode = 0;
  DbnSymbolType symbol_type = DbnSymbolType::REGULAR;
  uint16_t annotation = 0;  // a plain number in the format; see kFifoBasePointer
  DbnSourceAnnotation source_annotation = DbnSourceAnnotation::USER_FACING;
  DbnWeightAnnotation weight_annotation = DbnWeightAnnotation::NONE;
  std::optional<SymbolFormat> host_format;
  std::optional<SymbolFormat> device_format;
  std::vector<uint64_t> host_offset;
  std::vector<uint64_t> dynamic_host_offset;
  std::vector<AgcuPatch> section_uses;
};

struct Segment {
  uint64_t vaddr = 0;
  uint64_t size = 0;
  uint32_t vsnode_id = 0;
  uint32_t id = 0;
  uint32_t remote_vsnode_id = 0;
  uint32_t remote_segment_id = 0;
  uint64_t agcu_mask = 0;
  DbnMemoryLocation mem_location = DbnMemoryLocation::DDR;
  DbnMemoryType mem_type = DbnMemoryType::NON_INPUT;
  uint8_t pool_id = 0;
  std::vector<std::vector<uint8_t>> section_agcus;
};

struct Vsnode {
  uint8_t ntiles = 0;
  std::vector<Segment> segments;
};

struct SectionCallArg {
  uint32_t symbol = 0;
  DbnArgAccess kind = DbnArgAccess::READ;
  uint64_t address = 0;
  uint32_t argin_id_lo = 0;
  uint32_t argin_id_hi = 0;
  uint64_t offset = 0;
  std::optional<uint64_t> dimension_name_index;
};

struct SectionCall {
  uint32_t section = 0;
  std::vector<SectionCallArg> args;
};

struct Instruction {
  DbnInstructionType type = DbnInstructionType::SECTION_CALL;
  uint32_t index = 0;
};

struct Schedule {
  std::string name;
  std::optional<uint32_t> preface_func_id;
  std::vector<Instruction> instructions;
  std::vector<SectionCall> section_calls;
  std::vector<uint32_t> schedule_calls;  // called schedules' positions in `schedules`

  // Appends the call and the instruction that runs it.
  Schedule& CallSection(SectionCall call);
  Schedule& CallSchedule(uint32_t schedule_index);
};

struct ArginDestination {
  uint32_t argin_func_id = 0;
  uint32_t vsnode_id = 0;
  uint32_t section = 0;
};

struct Argin {
  std::string name;
  DbnArginObjectType object_type = DbnArginObjectType::UINT32;
  DbnArginAnnotation annotation = DbnArginAnnotation::NONE;
  uint64_t data = 0;
  std::vector<ArginDestination> destinations;
};

struct Section {
  std::string name;
  std::vector<uint32_t> symbols;
};

struct Group {
  uint32_t group_symbol = 0;
  std::vector<uint32_t> sub_symbols;
};

struct ReplicaTable {
  uint32_t primary = 0;
  std::vector<uint32_t> secondaries;
};

struct Fifo {
  uint8_t agcu = 0;
  uint8_t byte1 = 0;
  uint8_t byte2 = 0;
  uint32_t word4 = 0;
  uint32_t section = 0;
  uint32_t word12 = 0;
  uint64_t word16 = 0;
  DbnFifoKind kind = DbnFifoKind::CONSUMER;
  std::string symbol_name;
};

struct Counter {
  uint32_t id = 0;
  uint16_t vsnode = 0;
  uint8_t vstile = 0;
  uint8_t row = 0;
  uint8_t col = 0;
  uint16_t unit_type = 0;
  std::string name;
  std::string extra_text;
};

struct CounterRef {
  uint16_t code = 0;  // 1 start/done, 4 and 5 metapipe, 6 bandwidth, else instruction
  uint32_t index = 0;
};

struct SectionCounters {
  uint32_t section_id = 0;
  std::vector<CounterRef> refs;
  std::vector<Counter> instr;
  std::vector<Counter> start_done;
  std::vector<Counter> metapipe;
  std::vector<Counter> bandwidth;
};

struct HostAttr {
  DbnHostAttrDataType data_type = DbnHostAttrDataType::INT64;
  uint64_t value = 0;
  std::string name;
};

struct PrefaceOutput {
  DbnPrefaceOutputType type = DbnPrefaceOutputType::DYNAMIC_DIMENSION;
  uint32_t index = 0;
};

struct PrefaceFunc {
  std::vector<uint32_t> inputs;  // positions in host_attrs
  std::vector<PrefaceOutput> outputs;
};

struct MetadataEntry {
  uint32_t key_length = 0;
  uint32_t value_length = 0;
  std::optional<std::string> bytes;  // absent: no blob at all

  static MetadataEntry KeyValue(const std::string& key, const std::string& value);
};

struct Tile {
  std::vector<std::string> bitfiles;  // one per section
};

struct Program {
  DbnTargetDev target = DbnTargetDev::JYE;
  std::optional<std::array<uint32_t, 3>> version = std::array<uint32_t, 3>{2, 30, 0};
  bool bitfiles_compressed = false;

  // false: `topoInfo` is written as an empty list and nothing below is written.
  bool has_topo_info = true;
  std::optional<uint32_t> nvsnodes;   // default: vsnodes.size()
  std::optional<uint32_t> nbitfiles;  // default: sections.size()
  bool device_program_control = false;
  DbnHbmInterleaveMode hbm_interleave_mode = DbnHbmInterleaveMode::NONE;
  uint64_t bitfile_length = 0;
  uint64_t graph_timeout_sec = 0;

  std::vector<Symbol> symbols;
  std::vector<Vsnode> vsnodes;
  std::vector<Argin> argins;
  std::vector<Section> sections;
  std::optional<std::string> c_functions;
  std::vector<MetadataEntry> metadata;
  Schedule main_schedule;
  std::vector<Schedule> schedules;
  std::vector<uint32_t> all_reduce_sections;
  std::vector<std::string> dimension_names;
  std::vector<Group> groups;
  std::vector<ReplicaTable> replica_tables;
  std::vector<SectionCounters> counters;
  std::vector<HostAttr> host_attrs;
  std::vector<PrefaceFunc> preface_funcs;
  std::vector<std::string> wasm_modules;
  std::vector<Fifo> host_fifos;
  std::vector<Tile> tiles;

  // Cap'n Proto text set on the root and on the topology record after the
  // typed layer (see SetFromText), for fields it leaves out.
  std::string text;
  std::string topo_text;

  // Runs last, after the text; the place for raw edits.
  std::function<void(schema::DbnMain::Builder)> raw_edit;
};

// Writes `program` under `root`.
void Build(const Program& program, schema::DbnMain::Builder root);

// ---------------------------------------------------------------------------
// Cap'n Proto text.

// Sets the fields named by `text`, a struct literal of the builder's type such
// as `(name = "w", hostOffset = [0, 8], hostFormat = (dtype = bf16))`; other
// fields keep their values, and a list named in the text replaces the whole
// list. Enumerants are the schema's names (`fp32`, `hbm`, `producer`); Data
// is written as a string or as 0x"0a1b". Throws std::invalid_argument with
// the parser's message on text that does not parse or names no such field.
void SetFromText(std::string_view text, capnp::DynamicStruct::Builder builder);

template <typename Builder>
void SetFromText(std::string_view text, Builder builder) {
  SetFromText(text, capnp::DynamicStruct::Builder(capnp::toDynamic(builder)));
}

// ---------------------------------------------------------------------------
// Raw layer: structs of any size in any pointer slot.

namespace raw {

capnp::List<capnp::AnyStruct>::Builder AnyStructList(capnp::AnyStruct::Builder parent, uint32_t slot,
                                                     uint16_t data_words, uint16_t pointers, uint32_t count);
capnp::AnyStruct::Builder AnyStruct(capnp::AnyStruct::Builder parent, uint32_t slot, uint16_t data_words,
                                    uint16_t pointers);

// Replaces pointer `slot` of `parent` (any struct builder) with `count`
// structs of the given size.
template <typename StructBuilder>
capnp::List<capnp::AnyStruct>::Builder StructList(StructBuilder parent, uint32_t slot, uint16_t data_words,
                                                  uint16_t pointers, uint32_t count) {
  return AnyStructList(capnp::AnyStruct::Builder(std::move(parent)), slot, data_words, pointers, count);
}

// Replaces pointer `slot` of `parent` (any struct builder) with one struct of
// the given size.
template <typename StructBuilder>
capnp::AnyStruct::Builder Struct(StructBuilder parent, uint32_t slot, uint16_t data_words, uint16_t pointers) {
  return AnyStruct(capnp::AnyStruct::Builder(std::move(parent)), slot, data_words, pointers);
}

// Stores `value` little-endian at `byte_offset` of the struct's data section.
template <typename T>
void Put(capnp::AnyStruct::Builder s, size_t byte_offset, T value) {
  auto data = s.getDataSection();
  if (byte_offset + sizeof(T) > data.size()) throw std::out_of_range("raw::Put past the data section");
  std::memcpy(data.begin() + byte_offset, &value, sizeof(T));
}

// Pointer slots of the records the tests reach into.
namespace slot {
constexpr uint32_t kTopoSymbols = 0;
constexpr uint32_t kTopoArgins = 6;
constexpr uint32_t kTopoSections = 7;
constexpr uint32_t kTopoMetadata = 9;
constexpr uint32_t kTopoMainSchedule = 10;
constexpr uint32_t kTopoVsnodeInfo = 12;
constexpr uint32_t kTopoSchedules = 13;
constexpr uint32_t kTopoPerSectionCounters = 19;
constexpr uint32_t kTopoHostFifos = 24;
constexpr uint32_t kScheduleInstructions = 0;
constexpr uint32_t kScheduleSectionCalls = 1;
constexpr uint32_t kVsnodeSegments = 0;
constexpr uint32_t kCountersInstr = 1;
}  // namespace slot

}  // namespace raw

// ---------------------------------------------------------------------------
// Messages and files.

struct MessageOptions {
  // Spread the message over many small segments of this many words (far
  // pointers everywhere); 0 keeps Cap'n Proto's growing segments. The stream
  // reader refuses messages of more than 512 segments.
  uint32_t segment_words = 0;
};

std::unique_ptr<capnp::MallocMessageBuilder> NewMessage(MessageOptions options = {});
void WriteMessage(capnp::MessageBuilder& message, const std::string& path);
void WriteProgram(const Program& program, const std::string& path, MessageOptions options = {});

// A message whose root DbnMain is the struct literal `text`, such as
//   (topologies = (target = jy),
//    topoInfo = [(nvsnodes = 1, vsnodeInfo = [(ntiles = 4)])])
// Unlike `Program`, nothing is written that the text does not name.
std::unique_ptr<capnp::MallocMessageBuilder> MessageFromText(std::string_view text, MessageOptions options = {});
void WriteText(std::string_view text, const std::string& path, MessageOptions options = {});

// A private directory under /tmp, removed with its files when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// The bytes of the message in the file at `path` as written: the file less
// its segment table (one word for the segment count and the first size, then
// the other sizes padded to whole words).
int64_t MessageBytes(const std::string& path);

// ---------------------------------------------------------------------------
// Large synthetic programs.

struct SyntheticSpec {
  uint32_t symbols = 100000;
  uint32_t section_calls = 5000;
  uint32_t vsnodes = 64;
  uint32_t segments_per_vsnode = 4;
  uint32_t sections = 500;
  uint32_t args_per_call = 4;
  uint32_t schedules = 50;
};

// A consistent program: every argument's argins lie on its symbol's vsnode and
// its address matches the symbol's place, so every reader check passes.
Program MakeSyntheticProgram(const SyntheticSpec& spec);

}  // namespace qv::testing::dbn
