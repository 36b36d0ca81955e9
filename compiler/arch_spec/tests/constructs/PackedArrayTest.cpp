/*
 * Checks arrays whose elements are packed into words, both PackedArray and an ArrayLE of packed
 * arrays. Elements and Fill reach the storage directly through PackedLayout, so Build, Parse and
 * Walk are tested against the stored bits and not against each other. Index 0 sits in the lowest
 * bits, while the image, the ids, the registers and the walk start from the highest index. As with
 * a leaf, SetUniqueId comes before SetExternalStorage, and the entries land in the static map
 * BaseConstruct::external_storage_.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/Constructs"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec {
namespace {

using testing::ExpectCheckFail;
using testing::RunToDeath;

class PackedArrayTest : public ::testing::Test {
 protected:
  // The map is static and would carry entries over from an earlier test. ExpectEntries also
  // compares its total size, so it has to start empty.
  void SetUp() override { BaseConstruct::external_storage_.clear(); }
};

// Element values as the array holds them, index 0 first.
template <std::size_t M, typename Array>
std::vector<std::uint64_t> Elements(const Array& array) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t e = 0; e < array.GetSize(); ++e) {
    // M is given by the caller and must equal the element width of the array; otherwise the layout
    // computes other bit positions.
    values.push_back(spec_internal::PackedLayout<M>::get(array.GetData(), e));
  }
  return values;
}

template <std::size_t M, typename Array>
void Fill(Array& array, const std::vector<std::uint64_t>& values) {
  // Writes from index 0 upwards and leaves later elements alone. There is no bounds check here, so
  // values must not be longer than the array.
  for (std::size_t e = 0; e < values.size(); ++e) spec_internal::PackedLayout<M>::put(array.GetData(), e, values[e]);
}

// The image positions [from, from + count) as '0'/'1' text.
std::string Positions(const ConfigBuilder& image, std::size_t from, std::size_t count) {
  // Works on a copy, so the cursor of the caller's image does not move.
  ConfigBuilder copy = image;
  // Rounds up to a whole byte for to_bytes: from offset 22 it advances (8 - 6) % 8 = 2. The outer
  // remainder turns 8 into 0 when the cursor is already aligned.
  copy.advance((8 - copy.offset() % 8) % 8);
  std::string text;
  bytes2bits(copy.to_bytes(), &text);
  return text.substr(from, count);
}

TEST_F(PackedArrayTest, StorageLayout) {
  PackedArray<3, 5> three;
  Fill<5>(three, {6, 17, 25});
  ASSERT_EQ(sizeof(*three.GetData()), 2u);
  // Three elements of five bits share one 16-bit word, with element 1 shifted by 5 and element 2
  // by 10. The top bit belongs to no element.
  EXPECT_EQ(three.GetData()[0], (25u << 10) | (17u << 5) | 6u);

  PackedArray<4, 3> four;
  Fill<3>(four, {5, 2, 7, 1});
  ASSERT_EQ(sizeof(*four.GetData()), 1u);
  // A byte holds two three-bit elements and leaves two bits over: 2 * 8 + 5 = 0x15 here, and 1 * 8
  // + 7 = 0x0F in the next byte.
  EXPECT_EQ(four.GetData()[0], 0x15);
  EXPECT_EQ(four.GetData()[1], 0x0F);

  // In ArrayLE<3, PackedArray<52, 1>> inner array 1 starts at bit 4 of word 6.
  ArrayLE<3, PackedArray<52, 1>> rows;
  // 52 = 6 * 8 + 4. The inner arrays follow each other without padding, so the element index
  // simply runs on from one to the next.
  spec_internal::PackedLayout<1>::put(rows.GetData(), 52, 1);
  EXPECT_EQ(rows.GetData()[6], 0x10);
  EXPECT_EQ(rows.GetSize(), 156u);
  EXPECT_EQ(rows.SizeInBits(), 156u);
}

// SizeInBits counts element bits and not storage: 8 * 8 * 58 = 3712, although 64 words of 64 bits
// take 4096. For an array of arrays GetSize counts the elements of all inner arrays, 12 * 6 = 72.
TEST_F(PackedArrayTest, SizesOfTheShapes) {
  EXPECT_EQ((PackedArray<24, 1>().SizeInBits()), 24u);
  EXPECT_EQ((PackedArray<24, 1>().GetSize()), 24u);
  EXPECT_EQ((PackedArray<2, 48>().SizeInBits()), 96u);
  EXPECT_EQ((PackedArray<2, 48>().GetSize()), 2u);
  EXPECT_EQ((ArrayLE<12, PackedArray<6, 3>>().GetSize()), 72u);
  EXPECT_EQ((ArrayLE<8, PackedArray<8, 58>>().SizeInBits()), 3712u);
  static_assert(std::is_same_v<decltype(PackedArray<2, 2>().GetSize()), std::uint64_t>);
}

TEST_F(PackedArrayTest, BuildPlacesTheHighestIndexFirst) {
  PackedArray<3, 5> array;
  Fill<5>(array, {6, 17, 25});
  ConfigBuilder image;
  // Seven bits in front make the array start off a byte boundary, so it covers positions 7 to 21.
  image.set(0x7F, 7);
  array.Build(image);
  EXPECT_EQ(image.offset(), 22);
  EXPECT_EQ(Positions(image, 7, 15), "11001" "10001" "00110");
  // Read as one binary number, the image equals the storage word of StorageLayout: the highest
  // index is the most significant part.
  EXPECT_EQ(std::stoul(Positions(image, 7, 15), nullptr, 2), 25u * 1024 + 17 * 32 + 6);
}

TEST_F(PackedArrayTest, BuildOverwritesOnesAndLeavesNeighbours) {
  ConfigBuilder image;
  image.set(~0ull, 64);
  // Puts the cursor at 4. The 56 zero bits then cover positions 4 to 59, and the four ones on
  // either side show whether Build touches anything outside its own range.
  image.advance(-60);
  PackedArray<8, 7>().Build(image);
  EXPECT_EQ(image.offset(), 60);
  image.advance(4);
  EXPECT_EQ(Positions(image, 0, 64), "1111" + std::string(56, '0') + "1111");
}

TEST_F(PackedArrayTest, ArrayOfPackedArraysBuildsInnerArraysInReverse) {
  ArrayLE<3, PackedArray<52, 1>> rows;
  spec_internal::PackedLayout<1>::put(rows.GetData(), 52, 1);  // inner array 1, element 0
  spec_internal::PackedLayout<1>::put(rows.GetData(), 155, 1);  // inner array 2, element 51
  ConfigBuilder image;
  rows.Build(image);
  image.set(0, 4);
  std::string expected(156, '0');
  // Element e of 156 lands at position 155 - e, so element 155 comes first and element 52 goes to
  // 155 - 52 = 103.
  expected[0] = '1';
  expected[103] = '1';
  EXPECT_EQ(Positions(image, 0, 156), expected);
}

TEST_F(PackedArrayTest, ParseClearsTheWholeStorage) {
  PackedArray<2, 5> array;
  // Also sets the six bits above the two five-bit elements. Parse must clear those too, unlike the
  // changing Walk, which keeps them.
  array.GetData()[0] = 0xFFFF;
  std::size_t pos = 0;
  array.Parse(std::string(10, '0'), &pos);
  EXPECT_EQ(array.GetData()[0], 0);
  EXPECT_EQ(pos, 10u);
}

TEST_F(PackedArrayTest, ParseFoldsOtherCharactersPerElement) {
  PackedArray<4, 1> bits;
  std::size_t pos = 0;
  // '3' and 'a' have odd codes relative to '0' and give 1; '2' and the blank give 0.
  bits.Parse("3a2 ", &pos);  // elements 3, 2, 1, 0
  EXPECT_EQ(Elements<1>(bits), (std::vector<std::uint64_t>{0, 0, 1, 1}));
  PackedArray<2, 2> pairs;
  pos = 0;
  // The first two characters belong to element 1: 2 * 2 + 1 = 5, of which two bits keep 1. The
  // last two give 3 for element 0.
  pairs.Parse("2111", &pos);
  EXPECT_EQ(Elements<2>(pairs), (std::vector<std::uint64_t>{3, 1}));
  // A stray character in a long run stays within its own element.
  PackedArray<134, 1> run;
  std::string text(134, '1');
  // A blank counts as -16, whose upper bits are all ones. Without a mask per element they would
  // spill into the neighbours; here only element 133 - 70 = 63 may change, to 0.
  text[70] = ' ';
  pos = 0;
  run.Parse(text, &pos);
  std::vector<std::uint64_t> expected(134, 1);
  expected[133 - 70] = 0;
  EXPECT_EQ(Elements<1>(run), expected);
  PackedArray<12, 5> fives;
  text = std::string(60, '0');
  // Position 4 is the last character of element 11, and position 9 the last of element 10, so
  // neither value is shifted any further.
  text[4] = '9';  // 9 - '0' = 9
  text[9] = ' ';  // -16: low five bits 10000
  pos = 0;
  fives.Parse(text, &pos);
  EXPECT_EQ(Elements<5>(fives)[11], 9u);
  EXPECT_EQ(Elements<5>(fives)[10], 16u);
}

TEST_F(PackedArrayTest, ParseRefusesATextTooShort) {
  ExpectCheckFail(RunToDeath([] {
                    ArrayLE<2, PackedArray<8, 32>> array;
                    std::size_t pos = 3;
                    // 2 * 8 * 32 = 512 characters are needed, but only 514 - 3 = 511 follow the
                    // start position.
                    array.Parse(std::string(514, '0'), &pos);
                  }),
                  "Bit text too short: 512 characters needed at position 3, but the text has 514");
}

// A packed array whose count is 0, which no record has but the base serves.
class EmptyArray : public PackedArrayBase<3> {
 public:
  std::size_t SizeInBits() const override { return 0; }
  // Points at a real word even though the count is 0, so the base class gets a valid pointer.
  Word* GetData() override { return &word_; }
  const Word* GetData() const override { return &word_; }
  std::uint64_t GetSize() const override { return 0; }
  Word word_ = 0x3F;
};

// The array has no id and no entry, yet Offset returns 0 and CollectPatches succeeds, because
// there is no element to look up. Parse accepts position 5 in an empty text for a similar reason:
// it needs no characters.
TEST_F(PackedArrayTest, AnEmptyArrayDoesNothing) {
  EmptyArray empty;
  ConfigBuilder image;
  empty.Build(image);
  EXPECT_EQ(image.offset(), 0);
  std::size_t pos = 5;
  empty.Parse("", &pos);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(empty.Offset(), 0);
  std::string out = "x";
  empty.ToString(1, &out);
  EXPECT_EQ(out, "x[\n  ]/0\n");
  empty.Walk(BaseConstruct::Visitor());  // no elements: the empty visitor is never called
  std::vector<PatchMetadata> patches;
  empty.CollectPatches(patches, 0, {}, {});
  EXPECT_TRUE(patches.empty());
}

// Ids come back in walk order, highest element index first. The array must be numbered, since
// GetUniqueId fails on a view without an id.
std::vector<UniqueId> ViewIds(BaseConstruct& array) {
  std::vector<UniqueId> ids;
  array.Walk([&](BitsIntegerBase& view) { ids.push_back(view.GetUniqueId()); });
  return ids;
}

TEST_F(PackedArrayTest, NumberingReservesTheElementIds) {
  PackedArray<4, 7> four;
  UniqueId counter = 100;
  four.SetUniqueId(counter);
  EXPECT_EQ(four.GetUniqueId(), 100);
  // The array takes 100 itself and its elements 101 to 104. The counter is left on the last id
  // used, not on the next free one, so a caller must increment it before numbering something else.
  EXPECT_EQ(counter, 104);
  EXPECT_EQ(ViewIds(four), (std::vector<UniqueId>{101, 102, 103, 104}));

  ArrayLE<12, PackedArray<6, 3>> rows;
  counter = 100;
  rows.SetUniqueId(counter);
  // 72 elements follow the array's own id. The inner arrays take no ids of their own.
  EXPECT_EQ(counter, 172);

  // Near the top of the 16-bit range the ids wrap.
  PackedArray<4, 1> wrapping;
  counter = -2;
  wrapping.SetUniqueId(counter);
  EXPECT_EQ(ViewIds(wrapping), (std::vector<UniqueId>{-1, 0, 1, 2}));
  counter = 32766;
  wrapping.SetUniqueId(counter);
  // 32766 + 4 = 32770, which wraps to 32770 - 65536 = -32766 in 16 bits.
  EXPECT_EQ(counter, -32766);
  EXPECT_EQ(ViewIds(wrapping), (std::vector<UniqueId>{32767, -32768, -32767, -32766}));

  // Without an id the views have none either.
  PackedArray<2, 3> unnumbered;
  // Walking an unnumbered array works as long as the visitor does not ask for an id.
  unnumbered.Walk([](BitsIntegerBase& view) { EXPECT_EQ(view.SizeInBits(), 3u); });
  ExpectCheckFail(RunToDeath([&] { ViewIds(unnumbered); }), "Unique ID not initialized");
}

TEST_F(PackedArrayTest, NumberingMoreThan65536IdsInOneRunFails) {
  // 417 arrays of 157 ids each follow each other: 65,469 ids, all distinct.
  PackedArray<156, 1> array;
  UniqueId counter = 7;
  for (int i = 0; i < 417; ++i) {
    array.SetUniqueId(counter);
    // Steps from the last id used to the next free one, so the following call continues the same
    // run.
    ++counter;
  }
  // A new run starts wherever the counter does not continue the last one.
  counter = 7;
  array.SetUniqueId(counter);
  ExpectCheckFail(RunToDeath([] {
                    PackedArray<156, 1> array;
                    UniqueId counter = 7;
                    // One round more than above: 418 * 157 = 65,626 ids, which is more than the
                    // 65,536 different values a 16-bit id has.
                    for (int i = 0; i < 418; ++i) {
                      array.SetUniqueId(counter);
                      ++counter;
                    }
                  }),
                  "Unique ID counter overflow: numbering from 7 needs more than 65536 ids, so ids "
                  "would be shared");
}

TEST_F(PackedArrayTest, OffsetIsThatOfTheFirstPlacedElement) {
  PackedArray<3, 6> array;
  UniqueId counter = 100;
  array.SetUniqueId(counter);
  std::uint32_t registers = 0;
  array.SetExternalStorage("a", nullptr, 321, registers);
  EXPECT_EQ(array.Offset(), 321);
  // The first placed element is the one with the highest index, and its id is the array's own plus
  // one. The offset is kept in that element's entry.
  EXPECT_EQ(BaseConstruct::external_storage_.at(101).offset, 321);
  ExpectCheckFail(RunToDeath([] { PackedArray<3, 6>().Offset(); }), "External storage not initialized");
  ExpectCheckFail(RunToDeath([] {
                    PackedArray<3, 6> numbered;
                    UniqueId counter = 500;
                    numbered.SetUniqueId(counter);
                    numbered.Offset();
                  }),
                  "External storage not initialized");
}

// The expected contents of one map entry. An empty parent means the entry is at the top of its
// chain, and an empty register_hi that one register is enough.
struct Entry {
  UniqueId id;
  std::string name;
  qv::optional<UniqueId> parent;
  std::uint16_t offset;
  std::uint32_t register_lo;
  qv::optional<std::uint32_t> register_hi;
};

// Compares the listed entries field by field and then the size of the map, so the list must be
// complete, including the entry of the array itself. A missing id ends the function at once,
// because at() would throw for it.
void ExpectEntries(const std::vector<Entry>& expected) {
  for (const Entry& e : expected) {
    SCOPED_TRACE(e.id);
    ASSERT_EQ(BaseConstruct::external_storage_.count(e.id), 1u);
    const ExternalStorage& entry = BaseConstruct::external_storage_.at(e.id);
    EXPECT_EQ(entry.name, e.name);
    EXPECT_EQ(entry.parent_id.has_value(), e.parent.has_value());
    if (e.parent) {
      EXPECT_EQ(*entry.parent_id, *e.parent);
    }
    EXPECT_EQ(entry.offset, e.offset);
    EXPECT_EQ(entry.register_lo, e.register_lo);
    EXPECT_EQ(entry.register_hi.has_value(), e.register_hi.has_value());
    if (e.register_hi) {
      EXPECT_EQ(*entry.register_hi, *e.register_hi);
    }
  }
  EXPECT_EQ(BaseConstruct::external_storage_.size(), expected.size());
}

TEST_F(PackedArrayTest, RegistrationNamesEveryElement) {
  BitsInteger<1> record;
  UniqueId counter = 39;
  record.SetUniqueId(counter);
  std::uint32_t registers = 0;
  record.SetExternalStorage("r", nullptr, 0, registers);
  PackedArray<4, 3> f;
  counter = 40;
  f.SetUniqueId(counter);
  registers = 7;
  f.SetExternalStorage("f", &record, 100, registers);
  EXPECT_EQ(registers, 11u);
  EXPECT_EQ(f.Offset(), 100);
  // The array's own entry has no name and keeps offset 0 and register 0. The elements carry the
  // array's name with their index and point to that entry as parent. Since empty names are skipped
  // in the chain, the full name is "r.f[0]", without a second dot.
  ExpectEntries({{39, "r", {}, 0, 0, {}},
                 {40, "", UniqueId{39}, 0, 0, {}},
                 {41, "f[3]", UniqueId{40}, 100, 7, {}},
                 {42, "f[2]", UniqueId{40}, 103, 8, {}},
                 {43, "f[1]", UniqueId{40}, 106, 9, {}},
                 {44, "f[0]", UniqueId{40}, 109, 10, {}}});
  std::vector<FieldMetadata> fields;
  f.CollectFields(fields, false, 0);
  EXPECT_EQ(fields.back().name, "r.f[0]");

  // Registering again rewrites the same entries with new registers.
  f.SetExternalStorage("f", &record, 100, registers);
  EXPECT_EQ(registers, 15u);
  EXPECT_EQ(BaseConstruct::external_storage_.at(41).register_lo, 11u);
  EXPECT_EQ(BaseConstruct::external_storage_.at(41).name, "f[3]");
}

TEST_F(PackedArrayTest, WideElementsTakeTwoRegisters) {
  PackedArray<2, 48> array;
  UniqueId counter = 1;
  array.SetUniqueId(counter);
  std::uint32_t registers = 0;
  array.SetExternalStorage("w", nullptr, 0, registers);
  EXPECT_EQ(registers, 4u);
  // A 48-bit element needs a low and a high register, taken together: w[1] gets 0 and 1, and w[0]
  // gets 2 and 3.
  ExpectEntries({{1, "", {}, 0, 0, {}}, {2, "w[1]", UniqueId{1}, 0, 0, 1u}, {3, "w[0]", UniqueId{1}, 48, 2, 3u}});
}

TEST_F(PackedArrayTest, ArrayOfPackedArraysRegistersBothIndices) {
  ArrayLE<2, PackedArray<2, 14>> rows;
  UniqueId counter = 20;
  rows.SetUniqueId(counter);
  std::uint32_t registers = 0;
  rows.SetExternalStorage("m", nullptr, 0, registers);
  // The outer index is written first, and both indices count down. The elements of both inner
  // arrays share the single parent entry 20, and there is no entry for an inner array.
  ExpectEntries({{20, "", {}, 0, 0, {}},
                 {21, "m[1][1]", UniqueId{20}, 0, 0, {}},
                 {22, "m[1][0]", UniqueId{20}, 14, 1, {}},
                 {23, "m[0][1]", UniqueId{20}, 28, 2, {}},
                 {24, "m[0][0]", UniqueId{20}, 42, 3, {}}});
}

TEST_F(PackedArrayTest, ElementNamesHaveNoLeadingZeros) {
  PackedArray<12, 1> array;
  UniqueId counter = 0;
  array.SetUniqueId(counter);
  std::uint32_t registers = 0;
  array.SetExternalStorage("e", nullptr, 0, registers);
  std::vector<std::string> names;
  array.Walk([&](BitsIntegerBase& view) { names.push_back(view.Name()); });
  EXPECT_EQ(names.front(), "e[11]");
  // The third name is where the index drops from two digits to one (11, 10, 9), so a number padded
  // to fixed width would show up here.
  EXPECT_EQ(names[2], "e[9]");
  EXPECT_EQ(names.back(), "e[0]");
}

TEST_F(PackedArrayTest, RegistrationFailures) {
  ExpectCheckFail(RunToDeath([] {
                    std::uint32_t registers = 0;
                    PackedArray<2, 1>().SetExternalStorage("x", nullptr, 0, registers);
                  }),
                  "Unique ID not initialized");
  ExpectCheckFail(RunToDeath([] {
                    PackedArray<2, 1> array;
                    UniqueId counter = 3;
                    array.SetUniqueId(counter);
                    BitsInteger<1> parent;
                    std::uint32_t registers = 0;
                    array.SetExternalStorage("x", &parent, 0, registers);
                  }),
                  "Unique ID not initialized");
  // Element [1] lies at 65535, element [0] at 65536.
  ExpectCheckFail(RunToDeath([] {
                    PackedArray<2, 1> array;
                    UniqueId counter = 3;
                    array.SetUniqueId(counter);
                    std::uint32_t registers = 0;
                    // The start offset itself is valid. The limit has to be checked for each
                    // element's own offset, not just for that of the array.
                    array.SetExternalStorage("x", nullptr, 65535, registers);
                  }),
                  "Offset out of bounds (65536 > 65535)");
}

TEST_F(PackedArrayTest, ChangingWalkStoresEachViewBack) {
  PackedArray<4, 5> array;
  Fill<5>(array, {6, 17, 25, 3});
  UniqueId counter = 100;
  array.SetUniqueId(counter);
  std::vector<std::pair<UniqueId, std::uint64_t>> seen;
  array.Walk([&](BitsIntegerBase& view) {
    seen.emplace_back(view.GetUniqueId(), view.ToNumber());
    // The visitor changes a view, and the new value is written back into the packed word
    // afterwards. It must fit the element width: the largest here is 25 + 1 = 26, below 32.
    view = view.ToNumber() + 1;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<UniqueId, std::uint64_t>>{{101, 3}, {102, 25}, {103, 17}, {104, 6}}));
  EXPECT_EQ(Elements<5>(array), (std::vector<std::uint64_t>{7, 18, 26, 4}));
  // The reading walk sees the stored values and changes nothing.
  std::vector<std::uint64_t> read;
  static_cast<const PackedArray<4, 5>&>(array).Walk(
      [&](const BitsIntegerBase& view) { read.push_back(view.ToNumber()); });
  EXPECT_EQ(read, (std::vector<std::uint64_t>{4, 26, 18, 7}));
}

TEST_F(PackedArrayTest, ChangingWalkKeepsBitsNoElementCovers) {
  PackedArray<3, 5> array;
  array.Walk([](BitsIntegerBase& view) { view = 31; });
  // Fifteen ones fill the three elements, and bit 15, which no element covers, stays 0.
  EXPECT_EQ(array.GetData()[0], 0x7FFF);

  ArrayLE<8, PackedArray<8, 58>> wide;
  // Sets the six bits above each 58-bit element to one. Storing a view must replace the 58 bits
  // below and keep these.
  for (int w = 0; w < 64; ++w) wide.GetData()[w] = 0xFC00000000000000ull;
  std::uint64_t next = 1;
  // Numbers the visits from 1 to 64. The walk starts at the highest index, so word 63 receives 1
  // and word 0 receives 64.
  wide.Walk([&](BitsIntegerBase& view) { view = (next++ << 40) | 0x3FF; });
  EXPECT_EQ(wide.GetData()[63], 0xFC00000000000000ull | (1ull << 40) | 0x3FF);
  EXPECT_EQ(wide.GetData()[0], 0xFC00000000000000ull | (64ull << 40) | 0x3FF);

  PackedArray<6, 7> untouched;
  Fill<7>(untouched, {1, 2, 3, 4, 5, 127});
  // Two seven-bit elements fit a 16-bit word, so six of them take three words. A visitor that
  // changes nothing must leave those words as they were.
  const std::vector<std::uint16_t> before(untouched.GetData(), untouched.GetData() + 3);
  untouched.Walk([](BitsIntegerBase&) {});
  EXPECT_EQ(std::vector<std::uint16_t>(untouched.GetData(), untouched.GetData() + 3), before);
}

TEST_F(PackedArrayTest, WalkOrderOfAnArrayOfPackedArrays) {
  ArrayLE<2, PackedArray<2, 7>> rows;
  UniqueId counter = 50;
  rows.SetUniqueId(counter);
  std::uint32_t registers = 0;
  rows.SetExternalStorage("s", nullptr, 0, registers);
  std::vector<std::string> names;
  rows.Walk([&](BitsIntegerBase& view) { names.push_back(view.Name()); });
  EXPECT_EQ(names, (std::vector<std::string>{"s[1][1]", "s[1][0]", "s[0][1]", "s[0][0]"}));
  // Ids rise along the walk, so s[1][1], visited first, has the array's id plus one.
  EXPECT_EQ(ViewIds(rows), (std::vector<UniqueId>{51, 52, 53, 54}));

  ArrayLE<8, PackedArray<32, 8>> big;
  counter = 1000;
  big.SetUniqueId(counter);
  int visits = 0;
  big.Walk([&](BitsIntegerBase& view) {
    if (visits++ == 0) {
      EXPECT_EQ(view.GetUniqueId(), 1001);
    }
  });
  EXPECT_EQ(visits, 256);
}

TEST_F(PackedArrayTest, WalkFailures) {
  PackedArray<3, 2> array;
  Fill<2>(array, {1, 2, 3});
  EXPECT_THROW(array.Walk(BaseConstruct::Visitor()), std::bad_function_call);
  const PackedArray<3, 2>& reading = array;
  EXPECT_THROW(reading.Walk(BaseConstruct::ConstVisitor()), std::bad_function_call);
  EXPECT_EQ(Elements<2>(array), (std::vector<std::uint64_t>{1, 2, 3}));
  // A visitor that throws leaves the element it was visiting unstored.
  int calls = 0;
  EXPECT_THROW(array.Walk([&](BitsIntegerBase& view) {
    view = 0;
    if (++calls == 2) throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // The first visit stored 0 into element 2. The second set its view of element 1 to 0 and then
  // threw before the value was written back, so element 1 is still 2. Changes made before the
  // exception are not undone.
  EXPECT_EQ(Elements<2>(array), (std::vector<std::uint64_t>{1, 2, 0}));
}

TEST_F(PackedArrayTest, Patches) {
  PackedArray<5, 40> wide;
  // Five elements with two halves each make ten patches. Element 4 splits into 5 and 0xAB, and
  // element 0, collected last, into 0 and 1.
  Fill<40>(wide, {0x100000000ull, 2, 3, 4, 0xAB00000005ull});
  UniqueId counter = 1;
  wide.SetUniqueId(counter);
  std::uint32_t registers = 0;
  wide.SetExternalStorage("w", nullptr, 0, registers);
  std::vector<PatchMetadata> patches;
  wide.CollectPatches(patches, 3, {}, {});
  ASSERT_EQ(patches.size(), 10u);
  // Element 4 first: its low half, then its high half.
  EXPECT_EQ(std::make_tuple(patches[0].id, patches[0].reg, patches[0].value), std::make_tuple(3u, 0u, 5u));
  EXPECT_EQ(std::make_tuple(patches[1].reg, patches[1].value), std::make_tuple(1u, 0xABu));
  EXPECT_EQ(std::make_tuple(patches[8].reg, patches[8].value), std::make_tuple(8u, 0u));
  EXPECT_EQ(std::make_tuple(patches[9].reg, patches[9].value), std::make_tuple(9u, 1u));

  patches.clear();
  wide.CollectPatches(patches, 3, 100u, 7u);
  for (std::size_t i = 0; i < patches.size(); ++i) {
    EXPECT_EQ(patches[i].value, 7u);
    // Even positions are low halves: patch 2 moves from register 2 to 102, while patch 3 stays at
    // 3.
    EXPECT_EQ(patches[i].reg, i % 2 == 0 ? i + 100 : i);  // the base moves low halves only
  }

  PackedArray<4, 8> narrow;
  counter = 20;
  narrow.SetUniqueId(counter);
  narrow.SetExternalStorage("n", nullptr, 0, registers);
  patches.clear();
  narrow.CollectPatches(patches, 0, {}, {});
  EXPECT_EQ(patches.size(), 4u);
}

TEST_F(PackedArrayTest, Fields) {
  ArrayLE<2, PackedArray<4, 1>> rows;
  UniqueId counter = 1;
  rows.SetUniqueId(counter);
  std::uint32_t registers = 0;
  rows.SetExternalStorage("b", nullptr, 510, registers);
  std::vector<FieldMetadata> fields;
  rows.CollectFields(fields, true, 0);
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields.front().name, "b[1][3]");
  EXPECT_EQ(fields.back().name, "b[0][0]");
  EXPECT_EQ(std::make_tuple(fields.back().bit, fields.back().line), std::make_tuple(5u, 1u));
  for (const FieldMetadata& f : fields) EXPECT_TRUE(f.flag);
}

// The first array is numbered and the second is not, but both report missing storage, since
// collecting looks for the registered entry.
TEST_F(PackedArrayTest, CollectingFromAnUnregisteredArrayFails) {
  ExpectCheckFail(RunToDeath([] {
                    PackedArray<4, 8> array;
                    UniqueId counter = 1;
                    array.SetUniqueId(counter);
                    std::vector<PatchMetadata> patches;
                    array.CollectPatches(patches, 0, {}, {});
                  }),
                  "External storage not initialized");
  ExpectCheckFail(RunToDeath([] {
                    ArrayLE<2, PackedArray<4, 1>> rows;
                    std::vector<FieldMetadata> fields;
                    rows.CollectFields(fields, false, 0);
                  }),
                  "External storage not initialized");
}

}  // namespace
}  // namespace qv::spec
