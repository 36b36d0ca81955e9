// The generic tests of the generated configuration records, run over every
// record and array of records of the registry the generator writes: the bit
// image, the leaves at the offsets of the data files, the round trip through
// bytes, the fold of any character, the walks, the numbering and registration
// totals and the supported versions.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/tests/records/RecordTesting.h"

namespace qv::spec::testing {
namespace {

class RecordTest : public ::testing::TestWithParam<const RegistryRecord*> {
 protected:
  const RegistryRecord& r() const { return *GetParam(); }
};

TEST_P(RecordTest, DataLeavesTileTheImage) {
  const std::vector<Leaf> leaves = Leaves(r(), "");
  ASSERT_EQ(leaves.size(), r().leaves);
  std::uint32_t next = 0;
  for (const Leaf& leaf : leaves) {
    ASSERT_EQ(leaf.offset, next) << leaf.name;
    next += leaf.width;
  }
  EXPECT_EQ(next, r().bits);
  EXPECT_EQ(r().make()->SizeInBits(), r().bits);
}

// A new record holds its initial values (0 unless the data says otherwise)
// and builds exactly its width.
TEST_P(RecordTest, NewRecordBuildsItsInitialValues) {
  const auto record = r().make();
  constexpr std::int64_t kStart = 13;  // not on a byte or word boundary
  const std::int64_t end = (kStart + r().bits + 64) / 8 * 8;
  ConfigBuilder builder;
  for (std::int64_t filled = 0; filled < end; filled += 64) builder.set(~std::uint64_t{0}, 64);
  builder.advance(kStart - builder.offset());
  record->Build(builder);
  ASSERT_EQ(builder.offset(), kStart + r().bits);
  std::string expected(kStart, '1');
  for (const Leaf& leaf : Leaves(r(), "")) {
    for (std::uint32_t b = leaf.width; b-- > 0;) expected.push_back((leaf.initial >> b) & 1 ? '1' : '0');
  }
  expected.append(end - kStart - r().bits, '1');
  EXPECT_EQ(Image(builder, end), expected);
}

// Each leaf holds all ones or zero as one bit of its number (position + 1)
// says, pass by pass, and again with the bit's complement: 2 x log2(leaves)
// builds where one per leaf would make the test quadratic in a record's
// leaves. Across the passes every bit of the image spells the number of the
// one leaf that sets it, so a leaf at the wrong offset or of the wrong width,
// two leaves on one bit, or a bit no leaf sets, differs in some pass.
TEST_P(RecordTest, EachLeafSetsExactlyItsBits) {
  const std::vector<Leaf> leaves = Leaves(r(), "");
  const auto record = r().make();
  std::size_t visited = 0;
  record->Walk([&](BitsIntegerBase& leaf) {
    if (visited < leaves.size()) {
      EXPECT_EQ(leaf.SizeInBits(), leaves[visited].width) << leaves[visited].name;
    }
    ++visited;
  });
  ASSERT_EQ(visited, leaves.size());

  const std::int64_t end = (r().bits + 7) / 8 * 8;
  int code_bits = 0;
  while ((std::size_t{1} << code_bits) <= leaves.size()) ++code_bits;
  for (int bit = 0; bit < code_bits; ++bit) {
    for (const bool set : {true, false}) {
      const auto ones = [&](std::size_t k) { return (((k + 1) >> bit) & 1) == (set ? 1u : 0u); };
      std::size_t k = 0;
      record->Walk([&](BitsIntegerBase& leaf) {
        if (ones(k++)) {
          leaf = Ones(leaf.SizeInBits());
        } else {
          leaf = 0;
        }
      });
      std::string expected(end, '0');
      for (k = 0; k < leaves.size(); ++k) {
        if (ones(k)) std::fill_n(expected.begin() + leaves[k].offset, leaves[k].width, '1');
      }
      ConfigBuilder builder;
      record->Build(builder);
      const std::string image = Image(builder, end);
      if (image == expected) continue;
      const auto wrong = static_cast<std::uint32_t>(
          std::mismatch(image.begin(), image.end(), expected.begin()).first - image.begin());
      const auto at = std::find_if(leaves.begin(), leaves.end(),
                                   [&](const Leaf& l) { return wrong >= l.offset && wrong < l.offset + l.width; });
      FAIL() << "bit " << wrong << " (leaf " << (at == leaves.end() ? std::string("none") : at->name)
             << ") differs with the leaves whose number has bit " << bit << (set ? " set" : " clear")
             << " holding ones\n  image:    " << image << "\n  expected: " << expected;
    }
  }
}

TEST_P(RecordTest, RandomValuesSurviveBuildBytesAndParse) {
  std::mt19937_64 random(r().bits);
  std::string text(5, 'x');  // parsing starts at position 5
  for (std::uint32_t i = 0; i < r().bits; ++i) text.push_back(static_cast<char>('0' + (random() & 1)));
  text += "11";  // never read
  const auto record = r().make();
  std::size_t pos = 5;
  record->Parse(text, &pos);
  ASSERT_EQ(pos, 5 + r().bits);

  ConfigBuilder builder;
  record->Build(builder);
  const std::string image = Image(builder, (r().bits + 7) / 8 * 8);
  ASSERT_EQ(image.substr(0, r().bits), text.substr(5, r().bits));

  const auto copy = r().make();
  pos = 0;
  copy->Parse(image, &pos);
  std::vector<std::uint64_t> a, b;
  static_cast<const BaseConstruct&>(*record).Walk([&](const BitsIntegerBase& leaf) { a.push_back(leaf.ToNumber()); });
  static_cast<const BaseConstruct&>(*copy).Walk([&](const BitsIntegerBase& leaf) { b.push_back(leaf.ToNumber()); });
  EXPECT_EQ(a, b);
}

// Parse folds the characters of each leaf, and of each packed-array element,
// on their own: value = 2 * value + (character - '0'), the character's code
// read as a signed 8-bit number, kept to the leaf's width. Mostly '0'/'1'
// with other characters here and there, once ending with the record and
// once with more text after it, the texts reach every way a member is read.
TEST_P(RecordTest, ParseFoldsEachLeafOnItsOwn) {
  const char kOther[] = {'2', 'x', ' ', '/', '\x7f', '\x80', '\xff', '\0'};
  std::mt19937_64 random(r().bits + 1);
  const std::vector<Leaf> leaves = Leaves(r(), "");
  for (const std::size_t after : {std::size_t{0}, std::size_t{70}}) {
    SCOPED_TRACE(after);
    std::string text(3, '1');  // parsing starts at position 3
    for (std::uint32_t i = 0; i < r().bits; ++i) {
      text.push_back(random() % 32 == 0 ? kOther[random() % sizeof kOther]
                                        : static_cast<char>('0' + (random() & 1)));
    }
    text.append(after, '1');
    std::vector<std::uint64_t> expected;
    for (const Leaf& leaf : leaves) {
      std::uint64_t value = 0;
      for (std::uint32_t k = 0; k < leaf.width; ++k) {
        const char c = text[3 + leaf.offset + k];
        value = (value << 1) | static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(c)} - '0');
      }
      expected.push_back(value & Ones(leaf.width));
    }
    const auto record = r().make();
    std::size_t pos = 3;
    record->Parse(text, &pos);
    EXPECT_EQ(pos, 3 + r().bits);
    std::vector<std::uint64_t> parsed;
    static_cast<const BaseConstruct&>(*record).Walk(
        [&](const BitsIntegerBase& leaf) { parsed.push_back(leaf.ToNumber()); });
    EXPECT_EQ(parsed, expected);
  }
}

TEST_P(RecordTest, WalksVisitTheStatedLeaves) {
  auto record = r().make();
  std::size_t mutable_visits = 0, const_visits = 0;
  record->Walk([&](BitsIntegerBase&) { ++mutable_visits; });
  static_cast<const BaseConstruct&>(*record).Walk([&](const BitsIntegerBase&) { ++const_visits; });
  EXPECT_EQ(mutable_visits, r().leaves);
  EXPECT_EQ(const_visits, r().leaves);
}

// Numbering and registration take the stated numbers of ids and registers,
// and every leaf lands at its data-file offset under its full name.
TEST_P(RecordTest, NumberingAndRegistrationFollowTheData) {
  BaseConstruct::external_storage_.clear();
  auto record = r().make();
  UniqueId counter = 100;
  record->SetUniqueId(counter);
  EXPECT_EQ(counter, 100 + static_cast<int>(r().ids) - 1);

  constexpr std::uint32_t kFirstRegister = 7;
  constexpr std::size_t kBase = 40;
  std::uint32_t next_register = kFirstRegister;
  record->SetExternalStorage("root", nullptr, kBase, next_register);
  EXPECT_EQ(next_register, kFirstRegister + r().registers);
  EXPECT_EQ(BaseConstruct::external_storage_.size(), r().ids);
  EXPECT_EQ(record->Offset(), kBase);

  std::vector<FieldMetadata> fields;
  record->CollectFields(fields, true, 0);
  std::vector<PatchMetadata> patches;
  record->CollectPatches(patches, 3, {}, {});
  const std::vector<Leaf> leaves = Leaves(r(), "root");
  ASSERT_EQ(fields.size(), r().registers);
  ASSERT_EQ(patches.size(), r().registers);
  std::size_t f = 0;
  for (const Leaf& leaf : leaves) {
    const std::uint32_t low = kBase + leaf.offset + (leaf.width > 32 ? leaf.width - 32 : 0);
    ASSERT_EQ(fields[f].name, leaf.name);
    EXPECT_EQ(fields[f].line * 512 + fields[f].bit, low) << leaf.name;
    EXPECT_EQ(fields[f].width, std::min<std::uint32_t>(leaf.width, 32)) << leaf.name;
    EXPECT_EQ(fields[f].reg, kFirstRegister + f) << leaf.name;
    EXPECT_EQ(patches[f].reg, kFirstRegister + f) << leaf.name;
    f += leaf.width > 32 ? 2 : 1;
  }

  // Registered once: a second registration changes nothing.
  record->SetExternalStorage("other", nullptr, kBase + 1, next_register);
  EXPECT_EQ(next_register, kFirstRegister + r().registers);
  EXPECT_EQ(record->Offset(), kBase);
  BaseConstruct::external_storage_.clear();
}

// What records have and arrays of records do not.
using RecordOnlyTest = RecordTest;

// The dump labels the members as the data file does, in order.
TEST_P(RecordOnlyTest, DumpLabelsTheMembers) {
  std::string dump;
  r().make()->ToString(0, &dump);
  std::size_t at = 0;
  for (std::size_t i = 0; i < r().member_count; ++i) {
    at = dump.find(std::string("\n  ") + r().members[i].label + " = ", at);
    ASSERT_NE(at, std::string::npos) << r().members[i].label;
  }
}

TEST_P(RecordOnlyTest, SupportsExactlyItsGenerationsVersions) {
  const std::vector<int> minors(r().minors, r().minors + r().minor_count);
  for (int minor : minors) EXPECT_TRUE(r().supports(r().major, minor)) << minor;
  for (int minor : {-1, *std::max_element(minors.begin(), minors.end()) + 1}) {
    EXPECT_FALSE(r().supports(r().major, minor)) << minor;
  }
  for (int major : {r().major - 1, r().major + 1, 0}) EXPECT_FALSE(r().supports(major, minors.front())) << major;
}

std::string TestName(const ::testing::TestParamInfo<const RegistryRecord*>& info) {
  std::string name = std::string(info.param->generation) + "_" + info.param->name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Arrays of records have no IsSupportedVersion.
std::vector<const RegistryRecord*> Records() {
  std::vector<const RegistryRecord*> records;
  for (std::size_t i = 0; i < kRegistrySize; ++i) {
    if (kRegistry[i]->supports != nullptr) records.push_back(kRegistry[i]);
  }
  return records;
}

INSTANTIATE_TEST_SUITE_P(Registry, RecordTest, ::testing::ValuesIn(kRegistry, kRegistry + kRegistrySize), TestName);
INSTANTIATE_TEST_SUITE_P(Registry, RecordOnlyTest, ::testing::ValuesIn(Records()), TestName);

}  // namespace
}  // namespace qv::spec::testing
