// Table-driven checks of the worked examples of the record tests: dumps, field
// records, ids, offsets and the misuses that end the process. Records are
// named as Find names them ("jye::pmu_scratchpad_struct").
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The dump of a construct at `indent`, as text and as lines.
inline std::string Dump(const BaseConstruct& record, std::size_t indent = 0) {
  std::string dump;
  record.ToString(indent, &dump);
  return dump;
}

inline std::vector<std::string> DumpLines(const BaseConstruct& record, std::size_t indent = 0) {
  return Lines(Dump(record, indent));
}

// `expected` appear in `lines` in this order, others between them allowed;
// `context` follows the message of a failure.
inline void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                          const std::string& context = "") {
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < expected.size() && line == expected[next]) ++next;
  }
  if (context.empty()) {
    EXPECT_EQ(next, expected.size()) << "missing or out of order: "
                                     << expected[std::min(next, expected.size() - 1)];
  } else {
    EXPECT_EQ(next, expected.size()) << "missing or out of order: "
                                     << expected[std::min(next, expected.size() - 1)] << "\n" << context;
  }
}

// Numbers `record` from `counter`, registers it as the root `name` at
// `offset` with registers from `reg` in a cleared external storage, and
// returns the register counter.
inline std::uint32_t NumberAndRegister(BaseConstruct& record, UniqueId counter, const std::string& name,
                                       std::size_t offset, std::uint32_t reg = 0) {
  BaseConstruct::external_storage_.clear();
  record.SetUniqueId(counter);
  record.SetExternalStorage(name, nullptr, offset, reg);
  return reg;
}

// A construct of a numbered and registered record with its expected id or
// offset.
struct ConstructValue {
  const char* what;
  const BaseConstruct& construct;
  int value;
};
using IdCase = ConstructValue;
using OffsetCase = ConstructValue;

// Each construct's unique id after numbering its root.
inline void ExpectIds(const std::vector<IdCase>& cases) {
  for (const IdCase& c : cases) EXPECT_EQ(c.construct.GetUniqueId(), c.value) << c.what;
}

// Each construct's offset after registering its root.
inline void ExpectOffsets(const std::vector<OffsetCase>& cases) {
  for (const OffsetCase& c : cases) EXPECT_EQ(c.construct.Offset(), c.value) << c.what;
}

// A dump at `indent`, after numbering from 0 and registration at 0 with
// registers from 0 when `registered`: the expected lines in order, among
// others.
struct DumpCase {
  const char* record;
  Values values;
  bool registered;
  std::size_t indent;
  std::vector<const char*> lines;
};

inline void CheckDump(const DumpCase& c) {
  SCOPED_TRACE(std::string(c.record) + (c.registered ? " registered" : ""));
  const RegistryRecord& r = Find(c.record);
  auto record = r.make();
  SetLeaves(*record, r, c.values);
  BaseConstruct::external_storage_.clear();
  if (c.registered) (void)Register(*record, r, 0, 0, 0);
  std::string dump = "abc";  // the dump is appended behind it
  record->ToString(c.indent, &dump);
  const char open = r.array != nullptr ? '[' : '{';
  ASSERT_EQ(dump.substr(0, 4), std::string("abc") + open);
  ASSERT_EQ(dump.back(), '\n');
  ExpectInOrder(Lines(dump.substr(3)), {c.lines.begin(), c.lines.end()}, dump);
  BaseConstruct::external_storage_.clear();
}

// The field record of the leaf `name` of a record registered under `root` at
// `base` (numbered from 0, registers from 0), collected with `bit_base`.
struct FieldCase {
  const char* record;
  const char* root;
  std::size_t base;
  std::int32_t bit_base;
  const char* name;
  std::uint32_t chunk;
  std::uint32_t bit;
  std::uint16_t width;
  int reg;  // -1: not stated
};

// The field records of `record` numbered from 0 and registered under `root`
// at `base` with registers from 0, collected with `flag` and `bit_base`.
inline std::vector<FieldMetadata> NumberedFields(const char* record, const char* root, std::size_t base,
                                                 bool flag, std::int32_t bit_base) {
  BaseConstruct::external_storage_.clear();
  auto made = Find(record).make();
  UniqueId counter = 0;
  std::uint32_t reg = 0;
  made->SetUniqueId(counter);
  made->SetExternalStorage(root, nullptr, base, reg);
  std::vector<FieldMetadata> fields;
  made->CollectFields(fields, flag, bit_base);
  BaseConstruct::external_storage_.clear();
  return fields;
}

inline void CheckField(const FieldCase& c) {
  SCOPED_TRACE(c.name);
  const bool flag = c.bit_base == 0;
  const std::vector<FieldMetadata> fields = NumberedFields(c.record, c.root, c.base, flag, c.bit_base);
  ASSERT_EQ(fields.size(), Find(c.record).registers);
  auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldMetadata& f) { return f.name == c.name; });
  ASSERT_NE(it, fields.end());
  EXPECT_EQ(it->line, c.chunk);
  EXPECT_EQ(it->bit, c.bit);
  EXPECT_EQ(it->width, c.width);
  EXPECT_EQ(it->flag, flag);
  EXPECT_FALSE(it->register_flag);
  if (c.reg >= 0) {
    EXPECT_EQ(it->reg, static_cast<std::uint32_t>(c.reg));
  }
}

// A record in `stage` (0 new, 1 numbered) given `call` (registration at
// `offset`): the process ends with this check failure.
struct DeathCase {
  const char* record;
  int stage;
  enum Call { kRegister, kPatches, kFields, kOffset } call;
  std::size_t offset;
  const char* message;
};

inline void CheckDeath(const DeathCase& c) {
  SCOPED_TRACE(std::string(c.record) + " " + c.message);
  const Death death = RunToDeath([&] {
    BaseConstruct::external_storage_.clear();
    auto record = Find(c.record).make();
    UniqueId counter = 0;
    std::uint32_t reg = 0;
    if (c.stage >= 1) record->SetUniqueId(counter);
    std::vector<PatchMetadata> patches;
    std::vector<FieldMetadata> fields;
    switch (c.call) {
      case DeathCase::kRegister: record->SetExternalStorage("", nullptr, c.offset, reg); break;
      case DeathCase::kPatches: record->CollectPatches(patches, 0, {}, {}); break;
      case DeathCase::kFields: record->CollectFields(fields, false, 0); break;
      case DeathCase::kOffset: (void)record->Offset(); break;
    }
  });
  ExpectCheckFail(death, c.message);
}

// Numbered from 0 and registered at `offset`, the record registers every
// leaf: the register counter ends at its stated total.
inline void ExpectRegistersCompletely(const char* name, std::size_t offset) {
  SCOPED_TRACE(name);
  BaseConstruct::external_storage_.clear();
  auto record = Find(name).make();
  UniqueId counter = 0;
  std::uint32_t reg = 0;
  record->SetUniqueId(counter);
  record->SetExternalStorage("", nullptr, offset, reg);
  EXPECT_EQ(reg, Find(name).registers);
  BaseConstruct::external_storage_.clear();
}

// A dump, after numbering from 0 and registration at 0 with registers from 0
// when `registered`: exactly `lines` when `whole`, else `lines` among others,
// in order.
struct DumpLinesCase {
  const char* record;
  Values values;
  bool registered;
  std::size_t indent;
  bool whole;
  std::vector<const char*> lines;
};

inline void CheckDumpLines(const DumpLinesCase& c) {
  SCOPED_TRACE(c.record);
  const RegistryRecord& r = Find(c.record);
  auto record = r.make();
  SetLeaves(*record, r, c.values);
  BaseConstruct::external_storage_.clear();
  if (c.registered) (void)Register(*record, r, 0, 0, 0);
  std::string dump;
  record->ToString(c.indent, &dump);
  const std::vector<std::string> lines = Lines(dump);
  if (c.whole) {
    EXPECT_EQ(lines, std::vector<std::string>(c.lines.begin(), c.lines.end()));
  } else {
    ExpectInOrder(lines, {c.lines.begin(), c.lines.end()}, dump);
  }
  BaseConstruct::external_storage_.clear();
}

// The field record(s) named `name` of a record numbered from 0 and
// registered under `root` at `base` with registers from 0, collected flagged
// with `bit_base`: `part` 0 is the first (the low 32 bits of a wider leaf), 1
// the second (its high bits).
struct FieldPartCase {
  const char* record;
  const char* root;
  std::size_t base;
  std::int32_t bit_base;
  const char* name;
  int part;
  std::uint32_t line;
  std::uint32_t bit;
  std::uint16_t width;
  int reg;  // -1: not stated
};

inline void CheckFieldPart(const FieldPartCase& c) {
  SCOPED_TRACE(std::string(c.record) + " " + c.name);
  const std::vector<FieldMetadata> fields = NumberedFields(c.record, c.root, c.base, true, c.bit_base);
  auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldMetadata& f) { return f.name == c.name; });
  ASSERT_NE(it, fields.end());
  it += c.part;
  ASSERT_LT(it, fields.end());
  EXPECT_EQ(it->name, c.name);
  EXPECT_EQ(it->line, c.line);
  EXPECT_EQ(it->bit, c.bit);
  EXPECT_EQ(it->width, c.width);
  if (c.reg >= 0) {
    EXPECT_EQ(it->reg, static_cast<std::uint32_t>(c.reg));
  }
  EXPECT_TRUE(it->flag);
}

// The ids a const walk of a record numbered from `counter` hands the visitor.
inline std::vector<int> WalkedIds(BaseConstruct& record, UniqueId counter) {
  record.SetUniqueId(counter);
  std::vector<int> ids;
  static_cast<const BaseConstruct&>(record).Walk(
      [&](const BitsIntegerBase& leaf) { ids.push_back(leaf.GetUniqueId()); });
  return ids;
}

}  // namespace qv::spec::testing
