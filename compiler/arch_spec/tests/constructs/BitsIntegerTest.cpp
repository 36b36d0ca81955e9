/*
 * Checks how a single bit-field leaf stores, writes, parses and registers its value. Assignment,
 * Build and Parse need only the leaf, while names, offsets and registers come from its entry in
 * the static map BaseConstruct::external_storage_. That entry appears once SetUniqueId and then
 * SetExternalStorage have run, in that order, so the tests of those parts call Numbered and
 * register the leaf before reading it back. The caller owns the register counter, and a
 * registration moves it on. Misuse runs through RunToDeath, and the resulting message is compared
 * by ExpectCheckFail.
 */
#include "compiler/arch_spec/BitsInteger"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec {
namespace {

using testing::ExpectCheckFail;
using testing::RunToDeath;

// Every test starts from an empty external-storage map so that ids can be
// chosen freely.
class LeafTest : public ::testing::Test {
 protected:
  void SetUp() override { BaseConstruct::external_storage_.clear(); }

  // The id is taken by value, so a test can pass a literal and SetUniqueId still gets a variable
  // of its own to work on. The leaf is numbered but not registered: the map has no entry for it
  // until SetExternalStorage is called.
  template <std::size_t N>
  static BitsInteger<N> Numbered(UniqueId id, std::uint64_t value = 0) {
    BitsInteger<N> leaf(value);
    leaf.SetUniqueId(id);
    return leaf;
  }
};

// Uses the largest value of a width, such as 15 = 2^4 - 1 for four bits. Width 64 matters
// separately, because its limit cannot be computed as 1 << 64.
TEST_F(LeafTest, AssignmentAcceptsValuesThatFit) {
  BitsInteger<4> four;
  four = 15;
  EXPECT_EQ(four.ToNumber(), 15u);
  BitsInteger<32> thirty_two;
  thirty_two = 0xFFFFFFFFull;
  EXPECT_EQ(thirty_two.ToNumber(), 0xFFFFFFFFull);
  BitsInteger<64> sixty_four;
  sixty_four = ~0ull;
  EXPECT_EQ(sixty_four.ToNumber(), ~0ull);
  EXPECT_EQ(BitsInteger<64>(0x8000000000000000ull).ToNumber(), 0x8000000000000000ull);
}

// The values are 2^width, the smallest that no longer fit: 16 for 4 bits, 2 for 1 bit. The one-bit
// case goes through the constructor, which must apply the same check as assignment.
TEST_F(LeafTest, AssignmentRefusesValuesThatDoNotFit) {
  const std::vector<std::function<void()>> bodies = {
      [] { BitsInteger<4>() = 16; },
      [] { BitsInteger<32>() = 0x100000000ull; },
      [] { BitsInteger<1>(2); },
      [] { BitsInteger<58>() = 1ull << 58; },
  };
  for (const auto& body : bodies) ExpectCheckFail(RunToDeath(body), "value will not fit in bit field");
}

TEST_F(LeafTest, BuildWritesMostSignificantBitFirst) {
  ConfigBuilder image;
  // 5 is 101 in three bits. The five zero bits written afterwards complete the byte that to_bytes
  // requires, giving 10100000 = 0xA0.
  BitsInteger<3>(5).Build(image);
  EXPECT_EQ(image.offset(), 3);
  image.set(0, 5);
  EXPECT_EQ(image.to_bytes(), std::vector<std::uint8_t>{0xA0});
}

// One parse of a four-bit leaf: it reads text[start, start + 4) and should then hold value.
struct ParseCase {
  std::string text;
  std::size_t start;
  std::uint64_t value;
};

TEST_F(LeafTest, ParseReadsItsWidthFromThePosition) {
  for (const ParseCase& c : {ParseCase{"1010", 0, 10}, ParseCase{"110100", 2, 4},
                             ParseCase{"00001111", 4, 15}}) {
    // The leaf starts at 9 (1001) so that bits left from the old value would show: merged with
    // 1010 they would give 1011, or 11, instead of 10.
    BitsInteger<4> leaf(9);
    std::size_t pos = c.start;
    leaf.Parse(c.text, &pos);
    EXPECT_EQ(leaf.ToNumber(), c.value) << c.text;
    EXPECT_EQ(pos, c.start + 4);
  }
  BitsInteger<64> wide;
  std::string text(64, '1');
  // The first character is the most significant bit, so a single leading 0 clears bit 63 and
  // leaves the other 63 bits set.
  text[0] = '0';
  std::size_t pos = 0;
  wide.Parse(text, &pos);
  EXPECT_EQ(wide.ToNumber(), 0x7FFFFFFFFFFFFFFFull);
}

TEST_F(LeafTest, ParseFoldsOtherCharactersByTheirCodes) {
  // Each character contributes its code minus '0'; only the low bits stay.
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  // '3' - '0' is 3, low bit 1. '2' gives 2, low bit 0. 'a' is 97 - 48 = 49, low bit 1. A blank is
  // 32 - 48 = -16, low bit 0.
  for (const Case& c : {Case{"3", 1}, Case{"2", 0}, Case{"a", 1}, Case{" ", 0}}) {
    BitsInteger<1> leaf;
    std::size_t pos = 0;
    leaf.Parse(c.text, &pos);
    EXPECT_EQ(leaf.ToNumber(), c.value) << "'" << c.text << "'";
  }
  BitsInteger<2> two;
  std::size_t pos = 0;
  // The characters combine as 2 * 2 + 1 = 5, binary 101, and the two-bit leaf keeps 01.
  two.Parse("21", &pos);
  EXPECT_EQ(two.ToNumber(), 1u);
  // A blank is -16: all bits above the fourth set, so it fills a wide leaf.
  BitsInteger<8> eight;
  pos = 0;
  eight.Parse("0000000 ", &pos);
  EXPECT_EQ(eight.ToNumber(), 0xF0u);
}

// From position 1 only three of the four needed characters remain. In the second case the position
// is already past the end, where an unsigned size minus position would wrap to a huge number and
// hide the shortage.
TEST_F(LeafTest, ParseRefusesATextTooShort) {
  ExpectCheckFail(RunToDeath([] {
                    BitsInteger<4> leaf;
                    std::size_t pos = 1;
                    leaf.Parse("1010", &pos);
                  }),
                  "Bit text too short: 4 characters needed at position 1, but the text has 4");
  ExpectCheckFail(RunToDeath([] {
                    BitsInteger<1> leaf;
                    std::size_t pos = 7;
                    leaf.Parse("1", &pos);
                  }),
                  "Bit text too short: 1 characters needed at position 7, but the text has 1");
}

// The counter holds the next free register. The 64-bit leaf takes 10 for its low half and 11 for
// its high half, leaving 12. Exactly 32 bits still fit in one register, and register_hi then stays
// empty instead of holding 0.
TEST_F(LeafTest, RegistrationTakesOneRegisterOrTwoAbove32Bits) {
  std::uint32_t registers = 10;
  auto wide = Numbered<64>(1);
  wide.SetExternalStorage("w", nullptr, 0, registers);
  EXPECT_EQ(registers, 12u);
  EXPECT_EQ(wide.RegisterLoImpl(), 10u);
  EXPECT_EQ(wide.RegisterHiImpl(), 11u);

  auto narrow = Numbered<32>(2);
  narrow.SetExternalStorage("n", nullptr, 0, registers);
  EXPECT_EQ(registers, 13u);
  EXPECT_EQ(narrow.RegisterLoImpl(), 12u);
  EXPECT_FALSE(BaseConstruct::external_storage_.at(2).register_hi.has_value());
}

// 65535 is the largest offset a 16-bit entry can hold. Stored without the check, 65536 would wrap
// to 0 and look like a valid position.
TEST_F(LeafTest, OffsetsUpTo65535Register) {
  std::uint32_t registers = 0;
  auto leaf = Numbered<1>(1);
  leaf.SetExternalStorage("f", nullptr, 65535, registers);
  EXPECT_EQ(leaf.Offset(), 65535);
  ExpectCheckFail(RunToDeath([] {
                    std::uint32_t registers = 0;
                    auto leaf = Numbered<1>(1);
                    leaf.SetExternalStorage("f", nullptr, 65536, registers);
                  }),
                  "Offset out of bounds (65536 > 65535)");
}

TEST_F(LeafTest, DumpLine) {
  std::uint32_t registers = 7;
  auto wide = Numbered<40>(1, 0xabc);
  wide.SetExternalStorage("w", nullptr, 18, registers);
  auto bit = Numbered<1>(2);
  // The counter is set by hand to choose the registers in the expected lines. The 33-bit leaf
  // below starts at 3 and takes 3 and 4, so the 32-bit leaf after it gets 5.
  registers = 0;
  bit.SetExternalStorage("b", nullptr, 0, registers);
  auto thirty_three = Numbered<33>(3, 0x1FFFFFFFFull);
  registers = 3;
  thirty_three.SetExternalStorage("t", nullptr, 0x1234, registers);
  auto thirty_two = Numbered<32>(4, 0x80000000u);
  thirty_two.SetExternalStorage("u", nullptr, 0xffff, registers);

  struct Case {
    const BitsIntegerBase* leaf;
    const char* line;
  };
  // Has neither an id nor an entry. Its line then shows offset 0, no register and width 0, but
  // still the real value.
  const BitsInteger<1> unregistered(1);
  for (const Case& c : {Case{&wide, "[0x0012:7-8]/40 0xabc\n"}, Case{&bit, "[0x0000:0]/1 0x0\n"},
                        Case{&thirty_three, "[0x1234:3-4]/33 0x1ffffffff\n"},
                        Case{&thirty_two, "[0xffff:5]/32 0x80000000\n"},
                        Case{&unregistered, "[0x0000]/0 0x1\n"}}) {
    // The text already in the string must survive, since ToString appends.
    std::string out = "keep:";
    c.leaf->ToString(3, &out);  // the level does not matter to a leaf
    EXPECT_EQ(out, std::string("keep:") + c.line);
  }
}

// A lookup that inserted a default entry, as operator[] on a map does, would make the leaf look
// registered afterwards. Dumping twice and then checking that the map is empty catches that.
TEST_F(LeafTest, ReadingAnUnregisteredLeafAddsNoEntry) {
  auto leaf = Numbered<5>(7, 3);
  std::string out;
  leaf.ToString(0, &out);
  leaf.ToString(0, &out);
  EXPECT_EQ(out, "[0x0000]/0 0x3\n[0x0000]/0 0x3\n");
  EXPECT_TRUE(BaseConstruct::external_storage_.empty());
  // The accessors that need the entry report missing storage, but Name reports a missing id even
  // though this leaf is numbered with 7. Registration needs an id on the leaf and also on the
  // parent, if one is given.
  for (const auto& [body, message] :
       std::vector<std::pair<std::function<void()>, const char*>>{
           {[] { Numbered<5>(7).Offset(); }, "External storage not initialized"},
           {[] { Numbered<5>(7).Name(); }, "Unique ID not initialized"},
           {[] { Numbered<5>(7).RegisterLoImpl(); }, "External storage not initialized"},
           {[] { Numbered<5>(7).SetRegisterLo(1, true); }, "External storage not initialized"},
           {[] {
              std::vector<PatchMetadata> patches;
              Numbered<5>(7).CollectPatches(patches, 0, {}, {});
            },
            "External storage not initialized"},
           {[] {
              std::vector<FieldMetadata> fields;
              Numbered<5>(7).CollectFields(fields, false, 0);
            },
            "External storage not initialized"},
           {[] { BitsInteger<5>().GetUniqueId(); }, "Unique ID not initialized"},
           {[] {
              std::uint32_t registers = 0;
              BitsInteger<5>().SetExternalStorage("x", nullptr, 0, registers);
            },
            "Unique ID not initialized"},
           {[] {
              std::uint32_t registers = 0;
              BitsInteger<5> parent;
              Numbered<5>(7).SetExternalStorage("x", &parent, 0, registers);
            },
            "Unique ID not initialized"},
       }) {
    ExpectCheckFail(RunToDeath(body), message);
  }
}

TEST_F(LeafTest, Patches) {
  std::uint32_t registers = 4;
  // The low half is 5 and the high half is 3. With registers 4 and 5 this gives the patches (4, 5)
  // and (5, 3), low half first.
  auto leaf = Numbered<64>(1, (3ull << 32) | 5);
  leaf.SetExternalStorage("p", nullptr, 0, registers);
  struct Case {
    qv::optional<std::uint32_t> base, override_value;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> patches;
  };
  // A base is added to the low register only: 100 + 4 = 104, while the high one stays 5. An
  // override replaces the value of both halves.
  for (const Case& c : {Case{{}, {}, {{9, 4, 5}, {9, 5, 3}}}, Case{100u, {}, {{9, 104, 5}, {9, 5, 3}}},
                        Case{{}, 7u, {{9, 4, 7}, {9, 5, 7}}}}) {
    // The entry already in the list shows that CollectPatches appends, so the leaf's own patches
    // start at index 1.
    std::vector<PatchMetadata> patches = {{1, 2, 3}};
    leaf.CollectPatches(patches, 9, c.base, c.override_value);
    ASSERT_EQ(patches.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(std::make_tuple(patches[i + 1].id, patches[i + 1].reg, patches[i + 1].value), c.patches[i]);
    }
  }
  auto narrow = Numbered<32>(2, 0xdeadbeef);
  narrow.SetExternalStorage("q", nullptr, 64, registers);
  std::vector<PatchMetadata> patches;
  narrow.CollectPatches(patches, 1, {}, {});
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].reg, 6u);
  EXPECT_EQ(patches[0].value, 0xdeadbeefu);
}

TEST_F(LeafTest, Fields) {
  std::uint32_t registers = 0;
  auto parent = Numbered<1>(1);
  parent.SetExternalStorage("rec", nullptr, 0, registers);
  auto wide = Numbered<40>(2);
  wide.SetExternalStorage("wide", &parent, 500, registers);
  // Replaces the assigned high register 2 with 9. The flag belongs to the whole entry, so both
  // fields of the leaf report it.
  wide.SetRegisterHi(9, true);
  std::vector<FieldMetadata> fields;
  wide.CollectFields(fields, true, 20);
  ASSERT_EQ(fields.size(), 2u);
  // The low 32 bits are the leaf's last 32: 500 + 20 + 8 = 528.
  EXPECT_EQ(fields[0].name, "rec.wide");
  EXPECT_EQ(std::make_tuple(fields[0].bit, fields[0].width, fields[0].line, fields[0].reg), std::make_tuple(16u, std::uint16_t{32}, 1u, 1u));
  EXPECT_EQ(std::make_tuple(fields[1].bit, fields[1].width, fields[1].line, fields[1].reg), std::make_tuple(8u, std::uint16_t{8}, 1u, 9u));
  EXPECT_TRUE(fields[0].flag && fields[1].flag);
  EXPECT_TRUE(fields[0].register_flag && fields[1].register_flag);

  auto word = Numbered<32>(3);
  word.SetExternalStorage("", nullptr, 0, registers);
  fields.clear();
  word.CollectFields(fields, false, 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(std::make_tuple(fields[0].bit, fields[0].width, fields[0].line, fields[0].flag, fields[0].register_flag),
            std::make_tuple(0u, std::uint16_t{32}, 0u, false, false));
  // A negative bit base moves the position back, in 32-bit arithmetic.
  fields.clear();
  wide.CollectFields(fields, false, -500);
  EXPECT_EQ(std::make_tuple(fields[0].bit, fields[0].line), std::make_tuple(8u, 0u));
}

// The chain for b runs through hollow, a and root. The empty names of hollow and root add neither
// text nor a dot, which gives "A.B". A leaf's own empty name is not skipped, so unnamed ends in a
// dot.
TEST_F(LeafTest, NamesJoinTheChainAndSkipEmptyNames) {
  std::uint32_t registers = 0;
  auto root = Numbered<1>(1);
  root.SetExternalStorage("", nullptr, 0, registers);
  auto a = Numbered<1>(2);
  a.SetExternalStorage("A", &root, 0, registers);
  auto hollow = Numbered<1>(3);
  hollow.SetExternalStorage("", &a, 0, registers);
  auto b = Numbered<1>(4);
  b.SetExternalStorage("B", &hollow, 0, registers);
  auto unnamed = Numbered<1>(5);
  unnamed.SetExternalStorage("", &a, 0, registers);
  EXPECT_EQ(a.Name(), "A");
  EXPECT_EQ(b.Name(), "A.B");
  EXPECT_EQ(unnamed.Name(), "A.");
  // A parent whose entry is missing breaks the chain.
  BaseConstruct::external_storage_.erase(2);
  // The walk from b reaches hollow and then the erased entry of a. Name must fail there instead of
  // returning a shortened name.
  ExpectCheckFail(RunToDeath([&] { b.Name(); }), "Unique ID not initialized");
}

TEST_F(LeafTest, SecondRegistrationOverwritesButKeepsTheParent) {
  std::uint32_t registers = 0;
  auto parent = Numbered<1>(1);
  parent.SetExternalStorage("P", nullptr, 0, registers);
  auto leaf = Numbered<8>(2);
  leaf.SetExternalStorage("first", &parent, 10, registers);
  // A null parent does not clear the one recorded before. The leaf also takes a fresh register:
  // the parent has 0, the first registration took 1, this one takes 2, and 1 is not handed out
  // again.
  leaf.SetExternalStorage("second", nullptr, 20, registers);
  const ExternalStorage& entry = BaseConstruct::external_storage_.at(2);
  EXPECT_EQ(entry.name, "second");
  EXPECT_EQ(entry.parent_id, UniqueId{1});
  EXPECT_EQ(entry.offset, 20);
  EXPECT_EQ(entry.register_lo, 2u);
  EXPECT_EQ(registers, 3u);
  EXPECT_EQ(leaf.Name(), "P.second");
}

// A 16-bit leaf gets no high register at registration, so reading one fails until SetRegisterHi
// supplies it. Both setters write the same register_flag, so the last call decides its value.
TEST_F(LeafTest, RegisterAccessors) {
  std::uint32_t registers = 0;
  auto leaf = Numbered<16>(1);
  leaf.SetExternalStorage("r", nullptr, 0, registers);
  leaf.SetRegisterLo(40, true);
  EXPECT_EQ(leaf.RegisterLoImpl(), 40u);
  EXPECT_TRUE(BaseConstruct::external_storage_.at(1).register_flag);
  ExpectCheckFail(RunToDeath([&] { leaf.RegisterHiImpl(); }), "High register is uninitialized");
  leaf.SetRegisterHi(41, false);
  EXPECT_EQ(leaf.RegisterHiImpl(), 41u);
  EXPECT_FALSE(BaseConstruct::external_storage_.at(1).register_flag);
}

TEST_F(LeafTest, RangeCheck) {
  BitsInteger<8> leaf;
  // The index comes first and the bound second; 7 is the last index below 8.
  leaf.range_check(7, 8);
  ExpectCheckFail(RunToDeath([&] { leaf.range_check(8, 8); }),
                  "BitsIntegers of size 8 cannot be accessed at offset 8");
}

// A leaf passes itself to the visitor, not a copy, so the assignment inside the walk changes it
// and the const walk sees the same address. An empty visitor is still called, which throws
// std::bad_function_call.
TEST_F(LeafTest, WalkVisitsTheLeafItself) {
  BitsInteger<6> leaf(3);
  int calls = 0;
  leaf.Walk([&](BitsIntegerBase& field) {
    ++calls;
    field = 42;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(leaf.ToNumber(), 42u);
  const BitsInteger<6>& view = leaf;
  view.Walk([&](const BitsIntegerBase& field) { EXPECT_EQ(&field, &leaf); });
  EXPECT_THROW(leaf.Walk(BaseConstruct::Visitor()), std::bad_function_call);
}

}  // namespace
}  // namespace qv::spec
