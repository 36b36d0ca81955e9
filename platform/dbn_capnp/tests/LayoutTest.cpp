// Checks the compiled DBN schema against the layout that every reader and
// writer of DBN files relies on: struct sizes, the position, width, type and
// default of every field that code reaches by position, and the structural
// rules of the schema (no unions or groups, declaration order equal to
// ordinal order, every data bit and pointer slot declared).
//
// The table below is the contract. A change of the schema that moves a field
// breaks existing files and must fail here.

#include "dbn_capnp/dbn.capnp.h"

#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Which = capnp::schema::Type::Which;
// Shares its value with the plain ~0u that the table gives for data fields at an open bit offset.
// Either way only the position check is skipped; type, width, default and struct names are still
// compared.
constexpr uint32_t kAnyPtr = ~0u;  // pointer field whose slot the format leaves open

// One field as the format fixes it.
struct FieldSpec {
  std::string name;
  bool is_pointer;
  // The schema counts a data field's offset in units of the field's own width, while this number
  // is in bits. A 32-bit field at schema offset 7 is therefore listed as 224.
  uint32_t position;  // data: bit offset; pointer: slot (kAnyPtr = any slot)
  uint32_t bits;      // data width in bits; 0 for pointers
  Which type;
  // For struct fields and lists of structs: the struct's name.
  std::string struct_name = {};
  // For lists: the element type.
  Which element = Which::VOID;
  // Raw bits, zero-extended to 64. A row that gives no default requires the schema's default to be
  // zero, because the comparison runs for each listed data field.
  uint64_t default_value = 0;  // data fields only
};

// Base of the data-field helpers. Rows call it directly when the offset is open, since they then
// pass ~0u and state the width themselves.
FieldSpec Data(std::string name, uint32_t bit, uint32_t bits, Which type, uint64_t dflt = 0) {
  return {std::move(name), false, bit, bits, type, {}, Which::VOID, dflt};
}
FieldSpec U8(std::string name, uint32_t bit) { return Data(std::move(name), bit, 8, Which::UINT8); }
FieldSpec U16(std::string name, uint32_t bit) { return Data(std::move(name), bit, 16, Which::UINT16); }
FieldSpec U32(std::string name, uint32_t bit, uint64_t dflt = 0) {
  return Data(std::move(name), bit, 32, Which::UINT32, dflt);
}
FieldSpec U64(std::string name, uint32_t bit, uint64_t dflt = 0) {
  return Data(std::move(name), bit, 64, Which::UINT64, dflt);
}
// Cap'n Proto stores an enum as a 16-bit number, hence the fixed width. Which enum type the field
// uses is not part of the row.
FieldSpec Enum(std::string name, uint32_t bit) { return Data(std::move(name), bit, 16, Which::ENUM); }
FieldSpec Bool(std::string name, uint32_t bit) { return Data(std::move(name), bit, 1, Which::BOOL); }
FieldSpec Text(std::string name, uint32_t slot) { return {std::move(name), true, slot, 0, Which::TEXT}; }
FieldSpec Blob(std::string name, uint32_t slot) { return {std::move(name), true, slot, 0, Which::DATA}; }
FieldSpec Struct(std::string name, uint32_t slot, std::string type) {
  return {std::move(name), true, slot, 0, Which::STRUCT, std::move(type)};
}
// The type of the third argument picks the overload: a struct name makes a list of structs, a
// `Which` value makes a list of that element kind.
FieldSpec ListOf(std::string name, uint32_t slot, std::string type) {
  return {std::move(name), true, slot, 0, Which::LIST, std::move(type), Which::STRUCT};
}
FieldSpec ListOf(std::string name, uint32_t slot, Which element) {
  return {std::move(name), true, slot, 0, Which::LIST, {}, element};
}

// `fields` may list just some of the struct's fields, and is empty where only the sizes are fixed,
// as for DbnAuxInfo. Slots that no row names are still covered by the test that counts the owners
// of each bit and pointer.
struct StructSpec {
  std::string name;
  uint32_t data_words;
  uint32_t pointers;
  std::vector<FieldSpec> fields;
};

// Built on the first call and shared by the tests through a reference. Sizes and positions have to
// agree within a row: DbnTopoInfo has 6 data words, so bits 0 to 383, and hbmInterleaveMode at bit
// 320 starts the last word.
const std::vector<StructSpec>& Spec() {
  static const std::vector<StructSpec> spec = {
      {"DbnMain", 1, 5,
       {Bool("bitfilesCompressed", 0), Struct("identHeader", 0, "DbnIdentHeader"),
        Struct("topologies", 1, "DbnTopologiesInfo"), ListOf("topoInfo", 2, "DbnTopoInfo"),
        ListOf("tileInfo", 3, "DbnVstileInfo"), ListOf("tileInfoDefect", 4, Which::LIST)}},
      {"DbnIdentHeader", 0, 2, {Struct("version", 1, "DbnVersion")}},
      {"DbnVersion", 2, 0, {U32("major", 0), U32("minor", 32), U32("patch", 64)}},
      {"DbnTopologiesInfo", 1, 0, {Enum("target", 0)}},
      {"DbnTopoInfo", 6, 25,
       {U32("nvsnodes", 0),
        U32("nbitfiles", 32),
        U8("pmuInitDone", 64),
        Bool("deviceProgramControl", 80),
        U64("bitfileLength", 128),
        Data("graphTimeoutSec", ~0u, 64, Which::UINT64),
        Enum("hbmInterleaveMode", 320),
        ListOf("symbols", 0, "DbnSymbolInfo"),
        ListOf("p2pStreams", kAnyPtr, "DbnP2pStream"),
        ListOf("hostFunctions", kAnyPtr, "DbnFunction"),
        Struct("auxInfo", 5, "DbnAuxInfo"),
        ListOf("argins", 6, "DbnArginInfo"),
        ListOf("sections", 7, "DbnSectionInfo"),
        Struct("cFunctions", 8, "DbnCFunctions"),
        ListOf("metadata", 9, "DbnMetadataEntry"),
        Struct("mainSchedule", 10, "DbnSchedule"),
        ListOf("replicaTables", 11, "DbnReplicaTable"),
        ListOf("vsnodeInfo", 12, "DbnVsnodeInfo"),
        ListOf("schedules", 13, "DbnSchedule"),
        ListOf("allReduceSectionNumOperands", 14, "DbnAllReduceSectionNumOperands"),
        ListOf("hostTokens", kAnyPtr, "DbnHostToken"),
        ListOf("symInitData", kAnyPtr, "DbnSymInitData"),
        ListOf("symbolDimensionNames", 17, Which::TEXT),
        ListOf("symbolGroupingTables", 18, "DbnSymbolGroupingTable"),
        ListOf("perSectionCounters", 19, "DbnSectionCounters"),
        ListOf("hostAttrs", 21, "DbnHostAttr"),
        ListOf("prefaceFuncParamInfo", 22, "DbnPrefaceFuncParamInfo"),
        ListOf("wasmModules", 23, "DbnWasmModule"),
        ListOf("hostFifos", 24, "DbnFifoInfo")}},
      {"DbnAuxInfo", 1, 1, {}},
      {"DbnSymbolInfo", 5, 7,
       {U64("segmentOffset", 0), U64("size", 64), U32("vsnodeId", 128), U32("segmentId", 160),
        Data("vectorTransposeVag", ~0u, 8, Which::UINT8), Data("mode", ~0u, 16, Which::UINT16),
        U32("initFuncId", 224), Enum("symbolType", 256), U16("annotation", 272),
        Enum("sourceAnnotation", 288), Data("weightAnnotation", ~0u, 16, Which::ENUM),
        Text("name", 0), ListOf("hostOffset", 1, Which::UINT64),
        Struct("hostFormat", 2, "DbnSymbolFormat"), Struct("deviceFormat", 3, "DbnSymbolFormat"),
        ListOf("sectionUses", 5, "AgcuPatchOp"), ListOf("dynamicHostOffset", 6, Which::UINT64)}},
      {"DbnSymbolFormat", 1, 3,
       {Enum("dtype", 0), Enum("memoryLayout", 16), Data("padding", ~0u, 16, Which::UINT16),
        ListOf("dims", 0, Which::UINT64), ListOf("dimsOrder", kAnyPtr, Which::UINT64),
        ListOf("dynamicDims", 2, Which::UINT64)}},
      {"AgcuPatchOp", 4, 2,
       {U32("section", 0), U32("vsnode", 32), U8("tile", 64), U32("componentId", 96),
        U32("regIdLo", 128), U32("regIdHi", 160), U64("offset", 192),
        ListOf("defectiveRegIdsLo", 0, Which::UINT32), ListOf("defectiveRegIdsHi", 1, Which::UINT32)}},
      {"DbnSymbolGroupingTable", 1, 1,
       {U32("groupSymbolId", 0), ListOf("subSymbolIds", 0, Which::UINT32)}},
      {"DbnReplicaTable", 1, 1,
       {U32("primarySymbolId", 0), ListOf("secondarySymbolIds", 0, Which::UINT32)}},
      {"DbnVsnodeInfo", 1, 1, {U8("ntiles", 16), ListOf("segments", 0, "DbnSegmentInfo")}},
      {"DbnSegmentInfo", 6, 1,
       {U64("vaddr", 0), U64("size", 64), U32("vsnodeId", 128), U32("id", 160),
        U32("remoteVsnodeId", 192), U32("remoteSegmentId", 224),
        Data("agcuMask", ~0u, 64, Which::UINT64), Enum("memLocation", 320),
        Data("memType", ~0u, 16, Which::ENUM), U8("poolId", 352),
        ListOf("sectionAgcuInfo", kAnyPtr, "DbnSectionAgcuInfo")}},
      {"DbnSectionAgcuInfo", 0, 1, {ListOf("agcus", kAnyPtr, Which::UINT8)}},
      {"DbnVstileInfo", 1, 2,
       {ListOf("bitfile", 0, Which::DATA), ListOf("artifacts", kAnyPtr, "DbnArtifactInfo")}},
      {"DbnArtifactInfo", 1, 0, {Enum("location", 0), U8("hbmPool", 16), U16("flags", 32)}},
      {"DbnSectionInfo", 1, 2, {ListOf("symbolIds", 1, Which::UINT32)}},
      {"DbnSchedule", 1, 6,
       {U32("prefaceFuncId", 0, 0xFFFFFFFFu), ListOf("instructions", 0, "DbnScheduleInstruction"),
        ListOf("sectionCalls", 1, "DbnSectionCall"), ListOf("hostCalls", 2, "DbnHostCall"),
        Text("name", 4), ListOf("scheduleCalls", 5, "DbnScheduleCall")}},
      {"DbnScheduleInstruction", 1, 0, {Enum("type", 0), U32("index", 32)}},
      {"DbnScheduleCall", 1, 0, {U32("scheduleIndex", 0)}},
      {"DbnHostCall", 0, 3, {}},
      {"DbnSectionCall", 1, 1,
       {U32("sectionIndex", 0), ListOf("args", 0, "DbnSectionCallArg")}},
      {"DbnSectionCallArg", 5, 0,
       {U32("symbolIndex", 0), Enum("kind", 32), U64("address", 64), U32("arginIdLo", 128),
        U32("arginIdHi", 160), U64("offset", 192),
        U64("dimensionNameIndex", 256, 0xFFFFFFFFFFFFFFFFull)}},
      {"DbnAllReduceSectionNumOperands", 1, 0, {U32("sectionIndex", 0)}},
      {"DbnP2pStream", 3, 0, {U32("sectionIndex", 128)}},
      {"DbnHostToken", 2, 0, {U32("sectionIndex", 64)}},
      {"DbnArginInfo", 2, 2,
       {Enum("objectType", 0), Enum("annotation", 16), U64("data", 64), Text("name", 0),
        ListOf("destinations", 1, "DbnArginDestination")}},
      {"DbnArginDestination", 3, 1,
       {U32("arginFuncId", 0), U32("vsnodeId", 96), U32("sectionIndex", 160)}},
      {"DbnFunction", 0, 2, {Text("name", 0), ListOf("fifo", 1, "DbnFifoInfo")}},
      {"DbnFifoInfo", 4, 3,
       {U8("agcu", 0), U8("byte1", 8), U8("byte2", 16), U32("word4", 32), U32("sectionIndex", 64),
        U32("word12", 96), U64("word16", 128), Enum("kind", 192),
        Struct("symbol", 0, "DbnSymbolInfo")}},
      {"DbnCFunctions", 1, 1, {U32("sourceSize", 0), Text("source", 0)}},
      {"DbnWasmModule", 1, 1, {U16("format", 0), Blob("bytes", 0)}},
      {"DbnMetadataEntry", 1, 1, {U32("keyLength", 0), U32("valueLength", 32), Blob("bytes", 0)}},
      {"DbnSectionCounters", 1, 5,
       {U32("sectionId", 0), ListOf("counterRefs", 0, "DbnCounterRef"),
        ListOf("instrCounters", 1, "DbnCounter"), ListOf("startDoneCounters", 2, "DbnStartDoneCounter"),
        ListOf("metapipeCounters", 3, "DbnMetapipeCounter"),
        ListOf("bandwidthCounters", 4, "DbnBandwidthCounter")}},
      {"DbnCounterRef", 1, 0, {U16("code", 0), U32("index", 32)}},
      {"DbnCounter", 2, 2,
       {U32("id", 0), U16("vsnode", 32), U8("vstile", 48), U8("row", 56), U16("unitType", 64),
        U8("col", 80), Text("name", 0), Text("extraText", 1)}},
      {"DbnStartDoneCounter", 1, 1, {Struct("counter", 0, "DbnCounter")}},
      {"DbnMetapipeCounter", 5, 3,
       {U64("dimensionNameIndex", 256, 0xFFFFFFFFFFFFFFFFull), Struct("counter", 0, "DbnCounter")}},
      {"DbnBandwidthCounter", 1, 1, {Struct("counter", 0, "DbnCounter")}},
      {"DbnHostAttr", 2, 1, {Enum("dataType", 0), U64("default", 64), Text("name", 0)}},
      {"DbnPrefaceFuncParamInfo", 0, 2,
       {ListOf("inputs", 0, "DbnPrefaceInput"), ListOf("outputs", 1, "DbnPrefaceOutput")}},
      {"DbnPrefaceInput", 1, 0, {U32("hostAttrIndex", 0)}},
      {"DbnPrefaceOutput", 1, 0, {Enum("type", 0), U32("index", 32)}},
  };
  return spec;
}

// Serves both as the unit of a data field's offset and as the number of bits it occupies. VOID
// gives 0, so such a field claims no bits in the ownership test.
uint32_t BitsOf(Which type) {
  switch (type) {
    case Which::VOID: return 0;
    case Which::BOOL: return 1;
    case Which::INT8: case Which::UINT8: return 8;
    case Which::INT16: case Which::UINT16: case Which::ENUM: return 16;
    case Which::INT32: case Which::UINT32: case Which::FLOAT32: return 32;
    case Which::INT64: case Which::UINT64: case Which::FLOAT64: return 64;
    default: return 0;  // pointer types
  }
}

// Decides what a slot offset means: an index into the pointer section for these types, a multiple
// of the field's width in the data section for the others.
bool IsPointer(Which type) {
  switch (type) {
    case Which::TEXT: case Which::DATA: case Which::LIST: case Which::STRUCT:
    case Which::INTERFACE: case Which::ANY_POINTER:
      return true;
    default:
      return false;
  }
}

// Brings defaults of different types to one form that can be compared with `default_value`. Signed
// values pass through the unsigned type of the same width, so an 8-bit -1 becomes 0xFF and not
// sixty-four one bits. Kinds without a case give 0.
uint64_t DefaultBits(capnp::schema::Value::Reader v) {
  switch (v.which()) {
    case capnp::schema::Value::BOOL: return v.getBool();
    case capnp::schema::Value::UINT8: return v.getUint8();
    case capnp::schema::Value::UINT16: return v.getUint16();
    case capnp::schema::Value::UINT32: return v.getUint32();
    case capnp::schema::Value::UINT64: return v.getUint64();
    case capnp::schema::Value::INT8: return static_cast<uint8_t>(v.getInt8());
    case capnp::schema::Value::INT16: return static_cast<uint16_t>(v.getInt16());
    case capnp::schema::Value::INT32: return static_cast<uint32_t>(v.getInt32());
    case capnp::schema::Value::INT64: return static_cast<uint64_t>(v.getInt64());
    case capnp::schema::Value::ENUM: return v.getEnum();
    default: return 0;
  }
}

// The short name leaves out the file and enclosing scope, which lets the table use bare struct
// names. `AllStructs` uses it as its key, so reachable structs need distinct short names.
std::string Name(capnp::Schema schema) { return std::string(schema.getShortDisplayName()); }

// Every struct reachable from the root, by name.
std::map<std::string, capnp::StructSchema> AllStructs() {
  // Walks the type graph with an explicit work list, starting from the root's compiled-in schema.
  // No message is needed, because only types are followed.
  std::map<std::string, capnp::StructSchema> out;
  std::vector<capnp::StructSchema> todo = {capnp::Schema::from<dbn2_0_0::DbnMain>()};
  while (!todo.empty()) {
    capnp::StructSchema s = todo.back();
    todo.pop_back();
    // A name already in the map is not expanded again. DbnSymbolInfo, for one, is reached both
    // from the `symbols` list and from the `symbol` field of DbnFifoInfo. The check also ends the
    // walk if structs refer to each other in a cycle.
    if (!out.emplace(Name(s), s).second) continue;
    for (auto field : s.getFields()) {
      // Nested lists are peeled down to their innermost element, since a struct may sit below more
      // than one list level; `tileInfoDefect`, for example, is a list of lists.
      capnp::Type t = field.getType();
      while (t.isList()) t = t.asList().getElementType();
      if (t.isStruct()) todo.push_back(t.asStruct());
    }
  }
  return out;
}

// GoogleTest creates a new fixture object for each test, so each one walks the schema afresh and
// no state passes between them.
class DbnSchemaLayout : public ::testing::Test {
 protected:
  std::map<std::string, capnp::StructSchema> structs_ = AllStructs();
};

// Reports a table struct that was renamed or is no longer referenced. The size and field tests
// skip names they can't find, so without this check such a struct would drop out of the contract
// silently. The check runs one way: a reachable struct without a table row is not an error here.
TEST_F(DbnSchemaLayout, EveryStructOfTheTableIsReachableFromTheRoot) {
  for (const auto& spec : Spec()) {
    EXPECT_TRUE(structs_.count(spec.name)) << spec.name;
  }
}

// Sizes are compared exactly, so even a field appended at the end fails here once it needs another
// word or pointer. DbnVersion shows the rounding: three 32-bit numbers take 96 bits, which makes 2
// words.
TEST_F(DbnSchemaLayout, StructSizes) {
  for (const auto& spec : Spec()) {
    auto it = structs_.find(spec.name);
    // The reachability test already reports the missing name; skipping it here keeps the remaining
    // structs checked.
    if (it == structs_.end()) continue;
    auto proto = it->second.getProto().getStruct();
    EXPECT_EQ(proto.getDataWordCount(), spec.data_words) << spec.name;
    EXPECT_EQ(proto.getPointerCount(), spec.pointers) << spec.name;
  }
}

TEST_F(DbnSchemaLayout, FieldPositionsTypesAndDefaults) {
  for (const auto& spec : Spec()) {
    auto it = structs_.find(spec.name);
    if (it == structs_.end()) continue;
    capnp::StructSchema s = it->second;
    for (const auto& f : spec.fields) {
      // Adds the struct and field name to any failure below, as the assertions themselves print
      // just numbers.
      SCOPED_TRACE(spec.name + "::" + f.name);
      KJ_IF_MAYBE(field, s.findFieldByName(f.name)) {
        auto proto = field->getProto();
        // Fatal because `getSlot` is valid only for a slot field, not for a group. A fatal failure
        // leaves the whole test function, so later fields and structs stay unchecked until this
        // one is corrected.
        ASSERT_EQ(proto.which(), capnp::schema::Field::SLOT);
        auto slot = proto.getSlot();
        Which type = slot.getType().which();
        // Also fatal: the code below calls `asStruct` or `asList` according to the expected type,
        // and those calls need the actual type to match.
        ASSERT_EQ(type, f.type);
        if (f.is_pointer) {
          if (f.position != kAnyPtr) {
            EXPECT_EQ(slot.getOffset(), f.position);
          }
          // The raw slot type names a struct only by its id. The type taken from the field
          // resolves to a schema, which can give the name.
          capnp::Type t = field->getType();
          if (f.type == Which::STRUCT) {
            EXPECT_EQ(Name(t.asStruct()), f.struct_name);
          }
          if (f.type == Which::LIST) {
            // Looks one list level down. For `tileInfoDefect` it confirms that the elements are
            // lists and goes no deeper.
            capnp::Type e = t.asList().getElementType();
            EXPECT_EQ(e.which(), f.element);
            if (f.element == Which::STRUCT) {
              EXPECT_EQ(Name(e.asStruct()), f.struct_name);
            }
          }
        } else {
          // The types are already known to match, so this checks the table row itself: the width
          // written there must be the width of its type.
          EXPECT_EQ(BitsOf(type), f.bits);
          if (f.position != ~0u) {
            // Converts the schema's unit to bits. `ntiles` in DbnVsnodeInfo is 8 bits wide and
            // listed at bit 16, so its schema offset must be 2.
            EXPECT_EQ(slot.getOffset() * BitsOf(type), f.position);
          }
          // Compared even when the position is open. Cap'n Proto stores data fields XORed with
          // their default, so changing a default would change the value read from existing bytes
          // without moving anything.
          EXPECT_EQ(DefaultBits(slot.getDefaultValue()), f.default_value);
        }
      } else {
        ADD_FAILURE() << "missing field";
      }
    }
  }
}

// The merge walks every struct generically: no unions or groups, fields in
// ordinal order, declaration order equal to ordinal order.
TEST_F(DbnSchemaLayout, StructsAreFlatAndDeclaredInOrdinalOrder) {
  // Runs over the reachable structs and not over the table, so a struct newly added below the root
  // must follow these rules as well.
  for (const auto& [name, s] : structs_) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.getProto().getStruct().getDiscriminantCount(), 0u);
    EXPECT_EQ(s.getUnionFields().size(), 0u);
    // The schema lists fields by ordinal, while the code order gives the place in the source.
    // Requiring both to equal a running index rules out gaps and fields declared out of order: the
    // third field must be @2 and stand third.
    uint32_t index = 0;
    for (auto field : s.getFields()) {
      auto proto = field.getProto();
      EXPECT_EQ(proto.which(), capnp::schema::Field::SLOT) << proto.getName().cStr();
      EXPECT_EQ(proto.getCodeOrder(), index) << proto.getName().cStr();
      EXPECT_EQ(proto.getOrdinal().getExplicit(), index) << proto.getName().cStr();
      // An interface pointer refers to a capability held outside the message's segments, so it
      // could not be restored from a file.
      EXPECT_NE(proto.getSlot().getType().which(), Which::INTERFACE);
      ++index;
    }
  }
}

// Unknown slots are declared as reserved fields, so a field-by-field copy
// keeps every bit and every pointer of a record.
TEST_F(DbnSchemaLayout, EveryDataBitAndPointerSlotIsDeclaredOnce) {
  for (const auto& [name, s] : structs_) {
    SCOPED_TRACE(name);
    auto sizes = s.getProto().getStruct();
    // One counter per data bit and one per pointer slot. Each field increments what it occupies,
    // and the loops at the end require each counter to be exactly 1.
    std::vector<int> bit_owner(sizes.getDataWordCount() * 64, 0);
    std::vector<int> ptr_owner(sizes.getPointerCount(), 0);
    for (auto field : s.getFields()) {
      auto slot = field.getProto().getSlot();
      Which type = slot.getType().which();
      if (IsPointer(type)) {
        // Must stay fatal, because the offset is used as an index on the next line. The same holds
        // for the bit check below.
        ASSERT_LT(slot.getOffset(), ptr_owner.size());
        ++ptr_owner[slot.getOffset()];
      } else {
        uint32_t bits = BitsOf(type);
        for (uint32_t b = 0; b < bits; ++b) {
          // Widened to 64 bits before multiplying, so that a large offset can't wrap round and
          // pass the range check. An 8-bit field at offset 10 claims bits 80 to 87.
          uint64_t bit = uint64_t{slot.getOffset()} * bits + b;
          ASSERT_LT(bit, bit_owner.size());
          ++bit_owner[bit];
        }
      }
    }
    // A count of 0 is a bit that a field-by-field copy would lose; 2 means that fields overlap. In
    // DbnVersion the three numbers cover bits 0 to 95 of 128, so further fields must declare bits
    // 96 to 127.
    for (size_t b = 0; b < bit_owner.size(); ++b) EXPECT_EQ(bit_owner[b], 1) << "data bit " << b;
    // Applies to slots the table leaves out too: DbnIdentHeader has two pointers and the table
    // names only slot 1, so another field has to declare slot 0.
    for (size_t p = 0; p < ptr_owner.size(); ++p) EXPECT_EQ(ptr_owner[p], 1) << "pointer " << p;
  }
}

// A file stores an enum value as its number, so inserting or reordering enumerants would give
// existing data other meanings. Selected codes are pinned by name and the total by count, which
// also makes an enumerant appended at the end fail until the table is updated.
TEST_F(DbnSchemaLayout, EnumerationsHoldTheFormatsCodes) {
  struct EnumSpec {
    capnp::EnumSchema schema;
    // Codes left out of the map are not checked by name; the map may be empty, leaving the count
    // alone to be tested.
    std::map<uint16_t, std::string> named;  // code -> enumerant the code must have
    size_t count;
  };
  const std::vector<EnumSpec> enums = {
      {capnp::Schema::from<dbn2_0_0::DbnTargetDev>(), {{0, "vo"}, {5, "wz"}}, 6},
      {capnp::Schema::from<dbn2_0_0::DbnMemoryLocation>(),
       {{0, "host"}, {1, "ddr"}, {2, "remote"}, {3, "hbm"}}, 4},
      {capnp::Schema::from<dbn2_0_0::DbnMemoryType>(), {{0, "input"}, {1, "nonInput"}}, 2},
      {capnp::Schema::from<dbn2_0_0::DbnSymbolObjType>(),
       {{0, "uint32"}, {2, "uint8"}, {10, "fp32"}, {12, "bf16"}, {18, "fp8E4m3fn"}, {19, "fp8E5m2"}},
       20},
      {capnp::Schema::from<dbn2_0_0::DbnMemoryLayout>(),
       {{1, "cm"}, {2, "rm"}, {10, "dvdm"}, {14, "colPwcvrm"}}, 15},
      {capnp::Schema::from<dbn2_0_0::DbnInstructionType>(),
       {{0, "sectionCall"}, {2, "scheduleCall"}}, 3},
      {capnp::Schema::from<dbn2_0_0::DbnPrefaceOutputType>(),
       {{0, "dynamicDimension"}, {1, "argin"}}, 2},
      {capnp::Schema::from<dbn2_0_0::DbnSourceAnnotation>(),
       {{0, "userFacing"}, {1, "compilerGenerated"}}, 2},
      {capnp::Schema::from<dbn2_0_0::DbnHostAttrDataType>(), {{4, "boolean"}}, 5},
      // Fewer than ten enumerants: an objectType of 9 has no name.
      {capnp::Schema::from<dbn2_0_0::DbnArginObjectType>(), {}, 6},
      {capnp::Schema::from<dbn2_0_0::DbnArginAnnotation>(),
       {{7, "hypersectionLo"}, {8, "hypersectionHi"}, {10, "rngSeedFixed"}}, 13},
  };
  for (const auto& e : enums) {
    SCOPED_TRACE(Name(e.schema));
    EXPECT_EQ(e.schema.getEnumerants().size(), e.count);
    for (const auto& [code, name] : e.named) {
      // Guards the indexing below. The enumerant list is in ordinal order, so its index is the
      // stored code: in a list of 20 the highest valid code is 19.
      ASSERT_LT(code, e.schema.getEnumerants().size());
      EXPECT_EQ(std::string(e.schema.getEnumerants()[code].getProto().getName()), name);
    }
  }
}

// Defaults read back through the generated accessors as the format wants.
TEST(DbnSchemaDefaults, AbsentRecordsReadTheirDefaults) {
  // A default-constructed reader stands for a record with no data at all, so each getter falls
  // back to the schema's default. The same happens when a record is too short to contain the
  // field. These three fields have all bits set as their default, which keeps an absent value
  // distinct from index 0.
  dbn2_0_0::DbnSchedule::Reader schedule;
  EXPECT_EQ(schedule.getPrefaceFuncId(), 0xFFFFFFFFu);
  dbn2_0_0::DbnSectionCallArg::Reader arg;
  EXPECT_EQ(arg.getDimensionNameIndex(), 0xFFFFFFFFFFFFFFFFull);
  dbn2_0_0::DbnMetapipeCounter::Reader counter;
  EXPECT_EQ(counter.getDimensionNameIndex(), 0xFFFFFFFFFFFFFFFFull);
}

}  // namespace
