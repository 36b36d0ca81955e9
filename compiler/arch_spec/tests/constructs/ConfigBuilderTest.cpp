/*
 * Checks the bit image that constructs are built into, and the conversion of its bytes to '0'/'1'
 * text. Writes go to a cursor that set and advance move, and to_bytes returns what lies before it,
 * so a sequence has to end on a byte boundary before its bytes can be read. Two tables drive the
 * main tests: one pairs write steps with the expected bytes, the other pairs a misuse with the
 * message of the check it must fail. The remaining tests cover the cursor, the full capacity and
 * bytes2bits.
 */
#include "compiler/arch_spec/ConfigBuilder"

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One write sequence and the bytes it must leave. The steps have to bring the cursor to a multiple
// of 8, because the test calls to_bytes right after them. The text in what also becomes the test's
// name.
struct SetCase {
  const char* what;
  std::function<void(ConfigBuilder&)> steps;
  Bytes bytes;
};

class ConfigBuilderSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(ConfigBuilderSetTest, WritesMostSignificantBitFirst) {
  ConfigBuilder image;
  GetParam().steps(image);
  EXPECT_EQ(image.to_bytes(), GetParam().bytes);
}

// In the first case 101 followed by 11111 gives 10111111 = 0xBF. The 72-bit case puts eight zero
// bits before the 64-bit value; it needs care because shifting a 64-bit number by 64 or more is
// undefined in C++.
INSTANTIATE_TEST_SUITE_P(
    Examples, ConfigBuilderSetTest,
    ::testing::Values(
        SetCase{"three then five bits", [](ConfigBuilder& b) { b.set(5, 3), b.set(0x1F, 5); }, {0xBF}},
        SetCase{"sixteen bits", [](ConfigBuilder& b) { b.set(0xABCD, 16); }, {0xAB, 0xCD}},
        SetCase{"one bit at position 0", [](ConfigBuilder& b) { b.set(1, 1), b.set(0, 7); }, {0x80}},
        SetCase{"only the low bits of a wide value",
                [](ConfigBuilder& b) { b.set(0xFF, 4), b.set(0, 4); },
                {0xF0}},
        SetCase{"width 0 writes nothing",
                [](ConfigBuilder& b) { b.set(1, 0), b.set(0xA5, 8), b.set(0xFFFF, 0); },
                {0xA5}},
        SetCase{"a 64-bit field across two words",
                [](ConfigBuilder& b) {
                  b.advance(60);
                  // Starts at bit 60, so its top four bits end byte 7 and the other 60 fall into
                  // the next 64-bit word. The four zero bits after it bring the total to 128.
                  b.set(0x0123456789ABCDEFull, 64);
                  b.set(0, 4);
                },
                {0, 0, 0, 0, 0, 0, 0, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
        SetCase{"a field wider than 64 bits is right-aligned",
                [](ConfigBuilder& b) { b.set(0x8000000000000001ull, 72); },
                {0x00, 0x80, 0, 0, 0, 0, 0, 0, 0x01}},
        SetCase{"writing zeros clears ones",
                [](ConfigBuilder& b) {
                  b.set(0xFFFF, 16);
                  // Moves the cursor from 16 back to 4, so the zeros replace bits 4 to 11 and
                  // leave the ones on both sides.
                  b.advance(-12);
                  b.set(0, 8);
                  // Returns the cursor from 12 to 16. Without it to_bytes would fail, as 12 is not
                  // a multiple of 8.
                  b.advance(4);
                },
                {0xF0, 0x0F}},
        SetCase{"a negative width moves the cursor back",
                [](ConfigBuilder& b) {
                  b.set(0xFF, 8);
                  // Takes the cursor from 8 back to 0, so the next write replaces the ones instead
                  // of following them.
                  b.set(0, -8);
                  b.set(0x3C, 8);
                },
                {0x3C}}),
    [](const auto& info) {
      std::string name = info.param.what;
      // GoogleTest does not accept blanks or hyphens in parameter names, so they become
      // underscores. Names must also stay unique, so two cases may not differ in punctuation
      // alone. The cast is needed because std::isalnum is undefined for negative char values.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ConfigBuilder, FreshImageHasNoBytes) {
  ConfigBuilder image;
  EXPECT_EQ(image.offset(), 0);
  EXPECT_TRUE(image.to_bytes().empty());
}

TEST(ConfigBuilder, CursorFollowsWritesAndAdvances) {
  ConfigBuilder image;
  image.set(1, 1);
  EXPECT_EQ(image.offset(), 1);
  image.advance(49998);
  EXPECT_EQ(image.offset(), 49999);
  image.advance(-49999);
  EXPECT_EQ(image.offset(), 0);
  // A write may carry the cursor further than advance can, up to 50,048.
  image.advance(49999);  // the last position advance accepts
  EXPECT_EQ(image.offset(), 49999);
}

TEST(ConfigBuilder, FillsTheWholeCapacity) {
  ConfigBuilder image;
  // 782 words of 64 bits are exactly 50,048 bits, or 6,256 bytes. The product wraps in unsigned
  // arithmetic and gives the words different contents, so a misplaced word would be noticed.
  for (int i = 0; i < 782; ++i) image.set(static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull, 64);
  EXPECT_EQ(image.offset(), 50048);
  const Bytes bytes = image.to_bytes();
  ASSERT_EQ(bytes.size(), 6256u);
  // Byte 6255 is the last one. With the most significant bit first, it holds the low eight bits of
  // the last word.
  EXPECT_EQ(bytes[8 * 781 + 7], static_cast<std::uint8_t>(781 * 0x9E3779B97F4A7C15ull));
}

// A body that must fail a check, and the message expected from it. The body builds its own image
// and needs nothing from the test.
struct DeathCase {
  const char* what;
  std::function<void()> body;
  const char* message;
};

class ConfigBuilderDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(ConfigBuilderDeathTest, FailsACheck) {
  testing::ExpectCheckFail(testing::RunToDeath(GetParam().body), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, ConfigBuilderDeathTest,
    ::testing::Values(
        DeathCase{"to_bytes off a byte boundary",
                  [] {
                    ConfigBuilder image;
                    image.set(1, 1);
                    image.to_bytes();
                  },
                  "Size must be a multiple of 8, got 1"},
        DeathCase{"advance to 50000",
                  [] { ConfigBuilder().advance(50000); },
                  "Can't advance offset to illegal position 50000"},
        DeathCase{"advance before the start",
                  [] { ConfigBuilder().advance(-1); },
                  "Can't advance offset to illegal position -1"},
        // The image ends at 50,048 bits: a write that would cross it fails
        // instead of landing outside the object.
        DeathCase{"set past the end",
                  [] {
                    ConfigBuilder image;
                    image.advance(49999);
                    // advance stops at 49,999, so the end is reached by a write: 49,999 + 49 =
                    // 50,048. That write still fits; the single bit after it does not.
                    image.set(0, 49);
                    image.set(1, 1);
                  },
                  "Can't write 1 bits at position 50048 of an image of 50048 bits"},
        DeathCase{"set across the end",
                  [] {
                    ConfigBuilder image;
                    // The write starts inside the image but would end at 49,990 + 64 = 50,054, so
                    // checking the start position alone is not enough.
                    image.advance(49990);
                    image.set(~0ull, 64);
                  },
                  "Can't write 64 bits at position 49990 of an image of 50048 bits"},
        DeathCase{"set with a huge width",
                  [] { ConfigBuilder().set(0, INT64_MAX); },
                  "Can't write 9223372036854775807 bits at position 0 of an image of 50048 bits"},
        DeathCase{"a negative width before the start",
                  [] {
                    ConfigBuilder image;
                    image.set(0, 3);
                    // A negative width may move the cursor back, but from 3 it would reach -1.
                    image.set(0, -4);
                  },
                  "Can't write -4 bits at position 3 of an image of 50048 bits"}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Bytes2Bits, AppendsEightCharactersPerByte) {
  std::string text = "x";
  bytes2bits({0x00, 0xA5}, &text);
  EXPECT_EQ(text, "x0000000010100101");
  bytes2bits({}, &text);
  EXPECT_EQ(text, "x0000000010100101");
  // The table is indexed by byte value. The explicit length of 8 means the row needs no
  // terminating zero.
  EXPECT_EQ(std::string(BYTES2BITS_CACHE[1].data(), 8), "00000001");
  EXPECT_EQ(std::string(BYTES2BITS_CACHE[128].data(), 8), "10000000");
  EXPECT_EQ(std::string(BYTES2BITS_CACHE[255].data(), 8), "11111111");
}

TEST(Bytes2Bits, InvertsToBytes) {
  ConfigBuilder image;
  // 7 + 25 bits fill four bytes, and neither field ends where the first byte does. The text must
  // still show both fields whole, one after the other.
  image.set(0x2D, 7);
  image.set(0x1234567, 25);
  std::string text;
  bytes2bits(image.to_bytes(), &text);
  EXPECT_EQ(text, "0101101" "1001000110100010101100111");
}

}  // namespace
}  // namespace qv::spec
