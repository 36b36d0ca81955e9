// Checks of the worked examples of the jy records beyond those of
// RecordExamples.h: whole dumps, the high part of a field wider than 32 bits,
// the ids a walk sees and ranges of bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/tests/records/RecordExamples.h"
#include "compiler/arch_spec/tests/records/RecordTesting.h"

namespace qv::spec::testing {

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
    std::size_t next = 0;
    for (const std::string& line : lines) {
      if (next < c.lines.size() && line == c.lines[next]) ++next;
    }
    EXPECT_EQ(next, c.lines.size()) << "missing or out of order: " << c.lines[std::min(next, c.lines.size() - 1)]
                                    << "\n"
                                    << dump;
  }
  BaseConstruct::external_storage_.clear();
}

// The field record(s) named `name` of a record numbered from 0 and
// registered at `base` with registers from 0: `part` 0 is the first (the low
// 32 bits of a wider leaf), 1 the second (its high bits).
struct FieldPartCase {
  const char* record;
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
  BaseConstruct::external_storage_.clear();
  auto record = Find(c.record).make();
  UniqueId counter = 0;
  std::uint32_t reg = 0;
  record->SetUniqueId(counter);
  record->SetExternalStorage("", nullptr, c.base, reg);
  std::vector<FieldMetadata> fields;
  record->CollectFields(fields, true, c.bit_base);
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
  BaseConstruct::external_storage_.clear();
}

// The ids a const walk of a record numbered from `counter` hands the visitor.
inline std::vector<int> WalkedIds(BaseConstruct& record, UniqueId counter) {
  record.SetUniqueId(counter);
  std::vector<int> ids;
  static_cast<const BaseConstruct&>(record).Walk(
      [&](const BitsIntegerBase& leaf) { ids.push_back(leaf.GetUniqueId()); });
  return ids;
}

inline std::vector<std::uint32_t> BitRange(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> bits;
  for (std::uint32_t b = first; b <= last; ++b) bits.push_back(b);
  return bits;
}

}  // namespace qv::spec::testing
