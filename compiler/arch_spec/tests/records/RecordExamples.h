// Table-driven checks of the worked examples of the record tests: dumps, field
// records and the misuses that end the process. Records are named as
// Find names them ("jye::pmu_scratchpad_struct").
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/records/RecordTesting.h"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec::testing {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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
  std::size_t next = 0;
  for (const std::string& line : Lines(dump.substr(3))) {
    if (next < c.lines.size() && line == c.lines[next]) ++next;
  }
  EXPECT_EQ(next, c.lines.size()) << "missing or out of order: " << c.lines[std::min(next, c.lines.size() - 1)]
                                  << "\n" << dump;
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

inline void CheckField(const FieldCase& c) {
  SCOPED_TRACE(c.name);
  BaseConstruct::external_storage_.clear();
  auto record = Find(c.record).make();
  UniqueId counter = 0;
  std::uint32_t reg = 0;
  record->SetUniqueId(counter);
  record->SetExternalStorage(c.root, nullptr, c.base, reg);
  std::vector<FieldMetadata> fields;
  const bool flag = c.bit_base == 0;
  record->CollectFields(fields, flag, c.bit_base);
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
  BaseConstruct::external_storage_.clear();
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

}  // namespace qv::spec::testing
