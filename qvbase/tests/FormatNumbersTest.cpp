// Number rendering: exact texts, the C library's forms reproduced without the
// C locale, and limits that must not overflow.
#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qvbase/strings/FormatAdapters"
#include "testing/support/ChildProcess.h"

namespace {

using qv::NumberFormat;
using qv::testing::RunInChild;

// The second member is the precision. For integers it is a minimum digit count, and for hex
// floating point the number of fraction digits. Zero asks for no padding in the first case and for
// the exact value, without trailing zeros, in the second.
constexpr NumberFormat kDec{NumberFormat::kDecimal, 0};
constexpr NumberFormat kHex{NumberFormat::kHexLower, 0};
constexpr NumberFormat kHEX{NumberFormat::kHexUpper, 0};
// Its magnitude, 9223372036854775808, is one more than the largest long, so negating it as a long
// would overflow. The expected texts in this suite take long to be 64 bits wide.
constexpr long kLongMin = std::numeric_limits<long>::min();
constexpr unsigned long kULongMax = std::numeric_limits<unsigned long>::max();

// Calls the conversion directly, without the formatter. num2str returns the number of characters
// written, and the string is built from that count, so no terminator is needed. The 128 bytes must
// hold the longest text a test asks for; a larger precision would end the process on a bounds
// check instead of failing one expectation.
template <typename T>
std::string render(T value, NumberFormat format) {
  char out[128];
  std::size_t n = qv::format_internal::num2str(value, format, qv::span<char>(out, sizeof out));
  return std::string(out, n);
}

// Precision counts digits, leaving out the sign and the "0x". So -7 with precision 3 is "-007",
// -255 in hex with precision 4 is "-0x00FF", and 1234 with precision 2 keeps its four digits.
// Upper case changes the digits while the prefix stays "0x". For the most negative long, precision
// 22 puts three zeros before its 19 digits.
TEST(Num2Str, Integers) {
  struct Case {
    long value;
    NumberFormat format;
    std::string expected;
  } const signed_cases[] = {
      {0, kDec, "0"},
      {-1, kDec, "-1"},
      {7, {NumberFormat::kDecimal, 3}, "007"},
      {-7, {NumberFormat::kDecimal, 3}, "-007"},
      {1234, {NumberFormat::kDecimal, 2}, "1234"},
      {-255, {NumberFormat::kHexUpper, 4}, "-0x00FF"},
      {255, kHex, "0xff"},
      {0, kHex, "0x0"},
      {0, {NumberFormat::kHexLower, 4}, "0x0000"},
      {kLongMin, kDec, "-9223372036854775808"},
      // The most negative value keeps its one sign ahead of the padding, and
      // its magnitude is computed without overflow in the hex forms.
      {kLongMin, {NumberFormat::kDecimal, 22}, "-0009223372036854775808"},
      {kLongMin, kHex, "-0x8000000000000000"},
      {kLongMin, kHEX, "-0x8000000000000000"},
      {kLongMin, {NumberFormat::kHexUpper, 20}, "-0x00008000000000000000"},
      {std::numeric_limits<long>::max(), kHEX, "0x7FFFFFFFFFFFFFFF"},
  };
  for (Case const& c : signed_cases) EXPECT_EQ(render(c.value, c.format), c.expected) << c.value;

  // Kept apart from the table because its value field is a long: the largest unsigned long does
  // not fit there and would arrive as -1.
  EXPECT_EQ(render(kULongMax, kDec), "18446744073709551615");
  EXPECT_EQ(render(kULongMax, kHex), "0xffffffffffffffff");
  EXPECT_EQ(render(0xabcUL, {NumberFormat::kHexUpper, 6}), "0x000ABC");
}

// Decimal output tries 15 significant digits and goes to 17 when the shorter text does not read
// back to the same double. So 0.1 stays short, while 1.0 / 3 becomes 0.33333333333333331. A text
// without a decimal point gets ".0", placed before an exponent if there is one. Negative zero and
// negative infinity keep their sign, and NaN loses it.
TEST(Num2Str, FloatingPoint) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  struct Case {
    // In the hex forms the value is a leading digit and a fraction times a power of two. 3.0 is
    // 1.5 * 2, hence 0x1.8p+1. 255.5 is 0x1.FF * 2^7, and precision 4 pads it to 0x1.FF00P+7. A
    // subnormal double keeps a leading 0 with the fixed exponent -1022, as in the last row.
    double value;
    NumberFormat format;
    std::string expected;
  } const doubles[] = {
      {1.0, kDec, "1.0"},
      {100.0, kDec, "100.0"},
      {1e20, kDec, "1.0e+20"},
      {1e-5, kDec, "1.0e-05"},
      {-0.0, kDec, "-0.0"},
      {0.0, kDec, "0.0"},
      {0.1, kDec, "0.1"},
      {1.5, kDec, "1.5"},
      {1.0 / 3, kDec, "0.33333333333333331"},
      {123456789012345678.0, kDec, "1.2345678901234568e+17"},
      {nan, kDec, "NaN"},
      {-nan, kHex, "NaN"},
      {inf, kDec, "Infinity"},
      {-inf, kHEX, "-Infinity"},
      {3.0, kHex, "0x1.8p+1"},
      {3.0, kHEX, "0x1.8P+1"},
      {-1.0, kHEX, "-0x1P+0"},
      {0.0, kHex, "0x0p+0"},
      {-0.0, kHex, "-0x0p+0"},
      {1.0, {NumberFormat::kHexLower, 3}, "0x1.000p+0"},
      {1.0 / 3, {NumberFormat::kHexLower, 2}, "0x1.55p-2"},
      {255.5, {NumberFormat::kHexUpper, 4}, "0x1.FF00P+7"},
      // Beyond the 13 fraction digits a double has, precision adds zeros.
      {1.5, {NumberFormat::kHexLower, 20}, "0x1.80000000000000000000p+0"},
      {std::numeric_limits<double>::denorm_min(), kHex, "0x0.0000000000001p-1022"},
  };
  // Labels a failure with the expected text, since streaming the double by default would round it
  // to six digits.
  for (Case const& c : doubles) EXPECT_EQ(render(c.value, c.format), c.expected) << c.expected;

  // Floats need their own table because the type sets the digit counts: 6, then 9 if 6 do not read
  // back. 0.1f is "0.1" here, while widened to a double it would need 17 digits. 123456789.0f is
  // stored as 123456792, and six digits would lose that, so nine are printed. The smallest float
  // has a leading 1 in hex, because it is a normal number in a double's range.
  struct FloatCase {
    float value;
    NumberFormat format;
    std::string expected;
  } const floats[] = {
      {0.1f, kDec, "0.1"},
      {1234567.0f, kDec, "1234567.0"},
      {123456789.0f, kDec, "123456792.0"},
      {-0.0f, kDec, "-0.0"},
      {512.0f, kDec, "512.0"},
      {1.0f / 3, kDec, "0.333333343"},
      {0.1f, kHex, "0x1.99999ap-4"},
      {std::numeric_limits<float>::denorm_min(), kHex, "0x1p-149"},
  };
  for (FloatCase const& c : floats) EXPECT_EQ(render(c.value, c.format), c.expected) << c.expected;
}

// The texts of every number form, pinned value by value: powers of ten and
// their neighbours, subnormals, signed zeros, infinities and NaN, the largest
// and smallest exponents, in each mode (decimal with and without a precision,
// which decimal floating point ignores; the hex forms with and without one).
// Each value is given by its bits. The texts must also come out the same
// through the formatter and into a span of exactly their length.
struct PinnedNumber {
  // Holds the pattern for both widths; float rows use the low 32 bits, and the caller narrows
  // them.
  std::uint64_t bits;
  // Indexed in step with kPinnedModes, so adding or reordering a mode means changing each row the
  // same way.
  std::string_view texts[5];
};
// Modes in column order: plain decimal, decimal with a precision that must change nothing, exact
// hex, upper-case hex rounded to 3 digits, and hex padded to 16. The last goes three digits past
// the 13 a double's fraction has, so a full fraction ends in "000" there.
constexpr NumberFormat kPinnedModes[5] = {kDec, {NumberFormat::kDecimal, 7}, kHex, {NumberFormat::kHexUpper, 3},
                                          {NumberFormat::kHexLower, 16}};

// Checks one value three ways: into a roomy buffer, into a span of exactly the expected length,
// and through "{}". The type parameter matters, because float and double choose different digit
// counts for the same number.
template <typename T>
void expect_pinned(T value, PinnedNumber const& row) {
  for (std::size_t m = 0; m < std::size(kPinnedModes); ++m) {
    std::string_view const expected = row.texts[m];
    EXPECT_EQ(render(value, kPinnedModes[m]), expected) << std::hex << row.bits << " mode " << m;
    char exact[64];
    // The exact span catches a conversion that asks for more room than its text takes, such as
    // space for a terminator or for digits it later trims. That would end the process on a bounds
    // check, even though the roomy call above passed. The array of 64 has to be at least as long
    // as the longest text in the tables.
    std::size_t const n = qv::format_internal::num2str(value, kPinnedModes[m], qv::span<char>(exact, expected.size()));
    EXPECT_EQ(std::string_view(exact, n), expected) << std::hex << row.bits << " mode " << m;
  }
  // A bare placeholder means decimal without a precision, so it must match the first column.
  EXPECT_EQ(qv::format("{}", value), row.texts[0]) << std::hex << row.bits;
}

// Many rows come in threes: a power of ten, the next double below it, and the next one above it
// with its sign flipped. For 1.0 these are 1.0, 0.99999999999999989 and -1.0000000000000002. The
// neighbours differ from the power by one unit in the last place, so they need the longer digit
// count and also show on which side the switch to exponent form happens.
TEST(Num2Str, PinnedTextsOfEveryForm) {
  // The fourth column shows the rounding. A carry out of the fraction goes into the leading digit,
  // and the exponent stays: 0x1.fffffffffffffp+1023 becomes 0x2.000P+1023, not 0x1.000P+1024. The
  // largest subnormal, 0x0.fffffffffffff, rounds up to 0x1.000 at the same exponent -1022, and the
  // smallest rounds down to 0x0.000. These texts must not be normalized by hand.
  PinnedNumber const doubles[] = {
      {0x0, {"0.0", "0.0", "0x0p+0", "0x0.000P+0", "0x0.0000000000000000p+0"}},
      {0x8000000000000000, {"-0.0", "-0.0", "-0x0p+0", "-0x0.000P+0", "-0x0.0000000000000000p+0"}},
      {0x3ff0000000000000, {"1.0", "1.0", "0x1p+0", "0x1.000P+0", "0x1.0000000000000000p+0"}},
      {0xbff0000000000000, {"-1.0", "-1.0", "-0x1p+0", "-0x1.000P+0", "-0x1.0000000000000000p+0"}},
      {0x3fe0000000000000, {"0.5", "0.5", "0x1p-1", "0x1.000P-1", "0x1.0000000000000000p-1"}},
      {0x3fb999999999999a, {"0.1", "0.1", "0x1.999999999999ap-4", "0x1.99AP-4", "0x1.999999999999a000p-4"}},
      {0x3fc999999999999a, {"0.2", "0.2", "0x1.999999999999ap-3", "0x1.99AP-3", "0x1.999999999999a000p-3"}},
      {0x3fd3333333333333, {"0.3", "0.3", "0x1.3333333333333p-2", "0x1.333P-2", "0x1.3333333333333000p-2"}},
      {0x3fd5555555555555, {"0.33333333333333331", "0.33333333333333331", "0x1.5555555555555p-2", "0x1.555P-2", "0x1.5555555555555000p-2"}},
      {0x3fe5555555555555, {"0.66666666666666663", "0.66666666666666663", "0x1.5555555555555p-1", "0x1.555P-1", "0x1.5555555555555000p-1"}},
      {0x400921fb54442d11, {"3.14159265358979", "3.14159265358979", "0x1.921fb54442d11p+1", "0x1.922P+1", "0x1.921fb54442d11000p+1"}},
      {0x4005bf0a8b145769, {"2.7182818284590451", "2.7182818284590451", "0x1.5bf0a8b145769p+1", "0x1.5BFP+1", "0x1.5bf0a8b145769000p+1"}},
      {0x430c6bf526340000, {"1.0e+15", "1.0e+15", "0x1.c6bf52634p+49", "0x1.C6CP+49", "0x1.c6bf526340000000p+49"}},
      {0x4341c37937e08000, {"1.0e+16", "1.0e+16", "0x1.1c37937e08p+53", "0x1.1C3P+53", "0x1.1c37937e08000000p+53"}},
      {0x4376345785d8a000, {"1.0e+17", "1.0e+17", "0x1.6345785d8ap+56", "0x1.634P+56", "0x1.6345785d8a000000p+56"}},
      {0x444b1ae4d6e2ef50, {"1.0e+21", "1.0e+21", "0x1.b1ae4d6e2ef5p+69", "0x1.B1BP+69", "0x1.b1ae4d6e2ef50000p+69"}},
      {0x4480f0cf064dd592, {"1.0e+22", "1.0e+22", "0x1.0f0cf064dd592p+73", "0x1.0F1P+73", "0x1.0f0cf064dd592000p+73"}},
      {0x44b52d02c7e14af6, {"1.0e+23", "1.0e+23", "0x1.52d02c7e14af6p+76", "0x1.52DP+76", "0x1.52d02c7e14af6000p+76"}},
      {0x42dc12218377de40, {"123456789012345.0", "123456789012345.0", "0x1.c12218377de4p+46", "0x1.C12P+46", "0x1.c12218377de40000p+46"}},
      {0x43118b54f22aeb00, {"1234567890123456.0", "1234567890123456.0", "0x1.18b54f22aebp+50", "0x1.18BP+50", "0x1.18b54f22aeb00000p+50"}},
      {0x4345ee2a2eb5a5c4, {"12345678901234568.0", "12345678901234568.0", "0x1.5ee2a2eb5a5c4p+53", "0x1.5EEP+53", "0x1.5ee2a2eb5a5c4000p+53"}},
      {0x430c6bf52633fff8, {"999999999999999.0", "999999999999999.0", "0x1.c6bf52633fff8p+49", "0x1.C6CP+49", "0x1.c6bf52633fff8000p+49"}},
      {0x4341c37937e07fff, {"9999999999999998.0", "9999999999999998.0", "0x1.1c37937e07fffp+53", "0x1.1C3P+53", "0x1.1c37937e07fff000p+53"}},
      {0x3f202e85be180b5b, {"0.000123456789012345", "0.000123456789012345", "0x1.02e85be180b5bp-13", "0x1.02FP-13", "0x1.02e85be180b5b000p-13"}},
      {0x3f1a36e2eb1c432d, {"0.0001", "0.0001", "0x1.a36e2eb1c432dp-14", "0x1.A37P-14", "0x1.a36e2eb1c432d000p-14"}},
      {0x3ee4f8b588e368f1, {"1.0e-05", "1.0e-05", "0x1.4f8b588e368f1p-17", "0x1.4F9P-17", "0x1.4f8b588e368f1000p-17"}},
      {0x3f1a36e2eb1c432c, {"9.9999999999999991e-05", "9.9999999999999991e-05", "0x1.a36e2eb1c432cp-14", "0x1.A37P-14", "0x1.a36e2eb1c432c000p-14"}},
      {0x7fefffffffffffff, {"1.7976931348623157e+308", "1.7976931348623157e+308", "0x1.fffffffffffffp+1023", "0x2.000P+1023", "0x1.fffffffffffff000p+1023"}},
      {0xffefffffffffffff, {"-1.7976931348623157e+308", "-1.7976931348623157e+308", "-0x1.fffffffffffffp+1023", "-0x2.000P+1023", "-0x1.fffffffffffff000p+1023"}},
      {0x10000000000000, {"2.2250738585072014e-308", "2.2250738585072014e-308", "0x1p-1022", "0x1.000P-1022", "0x1.0000000000000000p-1022"}},
      {0x1, {"4.94065645841247e-324", "4.94065645841247e-324", "0x0.0000000000001p-1022", "0x0.000P-1022", "0x0.0000000000001000p-1022"}},
      {0xfffffffffffff, {"2.2250738585072009e-308", "2.2250738585072009e-308", "0x0.fffffffffffffp-1022", "0x1.000P-1022", "0x0.fffffffffffff000p-1022"}},
      {0x2, {"9.88131291682493e-324", "9.88131291682493e-324", "0x0.0000000000002p-1022", "0x0.000P-1022", "0x0.0000000000002000p-1022"}},
      {0x7b, {"6.07700744384733e-322", "6.07700744384733e-322", "0x0.000000000007bp-1022", "0x0.000P-1022", "0x0.000000000007b000p-1022"}},
      {0x5555555555555, {"7.41691286169067e-309", "7.41691286169067e-309", "0x0.5555555555555p-1022", "0x0.555P-1022", "0x0.5555555555555000p-1022"}},
      {0x2710, {"4.94065645841247e-320", "4.94065645841247e-320", "0x0.000000000271p-1022", "0x0.000P-1022", "0x0.0000000002710000p-1022"}},
      {0x12688b70e62b, {"9.99999999999997e-311", "9.99999999999997e-311", "0x0.012688b70e62bp-1022", "0x0.012P-1022", "0x0.012688b70e62b000p-1022"}},
      {0xfffffffffffff, {"2.2250738585072009e-308", "2.2250738585072009e-308", "0x0.fffffffffffffp-1022", "0x1.000P-1022", "0x0.fffffffffffff000p-1022"}},
      {0x3cb0000000000000, {"2.2204460492503131e-16", "2.2204460492503131e-16", "0x1p-52", "0x1.000P-52", "0x1.0000000000000000p-52"}},
      {0x3ff0000000000001, {"1.0000000000000002", "1.0000000000000002", "0x1.0000000000001p+0", "0x1.000P+0", "0x1.0000000000001000p+0"}},
      {0x4340000000000000, {"9007199254740992.0", "9007199254740992.0", "0x1p+53", "0x1.000P+53", "0x1.0000000000000000p+53"}},
      {0x1, {"4.94065645841247e-324", "4.94065645841247e-324", "0x0.0000000000001p-1022", "0x0.000P-1022", "0x0.0000000000001000p-1022"}},
      {0x7fefffffffffffff, {"1.7976931348623157e+308", "1.7976931348623157e+308", "0x1.fffffffffffffp+1023", "0x2.000P+1023", "0x1.fffffffffffff000p+1023"}},
      {0x1a56e1fc2f8f359, {"1.0e-300", "1.0e-300", "0x1.56e1fc2f8f359p-997", "0x1.56EP-997", "0x1.56e1fc2f8f359000p-997"}},
      {0x7e37e43c8800759c, {"1.0e+300", "1.0e+300", "0x1.7e43c8800759cp+996", "0x1.7E4P+996", "0x1.7e43c8800759c000p+996"}},
      {0x44dfe185ca57c517, {"6.02214076e+23", "6.02214076e+23", "0x1.fe185ca57c517p+78", "0x1.FE2P+78", "0x1.fe185ca57c517000p+78"}},
      {0x3c07a4da290c1653, {"1.602176634e-19", "1.602176634e-19", "0x1.7a4da290c1653p-63", "0x1.7A5P-63", "0x1.7a4da290c1653000p-63"}},
      {0x3fd3333333333334, {"0.30000000000000004", "0.30000000000000004", "0x1.3333333333334p-2", "0x1.333P-2", "0x1.3333333333334000p-2"}},
      {0x4059000000000000, {"100.0", "100.0", "0x1.9p+6", "0x1.900P+6", "0x1.9000000000000000p+6"}},
      {0x42d6bcc41e900000, {"100000000000000.0", "100000000000000.0", "0x1.6bcc41e9p+46", "0x1.6BDP+46", "0x1.6bcc41e900000000p+46"}},
      {0x3f1a36e2eb1c432d, {"0.0001", "0.0001", "0x1.a36e2eb1c432dp-14", "0x1.A37P-14", "0x1.a36e2eb1c432d000p-14"}},
      {0x3ee4f8b588e368f1, {"1.0e-05", "1.0e-05", "0x1.4f8b588e368f1p-17", "0x1.4F9P-17", "0x1.4f8b588e368f1000p-17"}},
      {0x3f0a36e2eb1c432d, {"5.0e-05", "5.0e-05", "0x1.a36e2eb1c432dp-15", "0x1.A37P-15", "0x1.a36e2eb1c432d000p-15"}},
      {0x405edd2f1a9fbe77, {"123.456", "123.456", "0x1.edd2f1a9fbe77p+6", "0x1.EDDP+6", "0x1.edd2f1a9fbe77000p+6"}},
      {0xc12e240ca45a1cac, {"-987654.321", "-987654.321", "-0x1.e240ca45a1cacp+19", "-0x1.E24P+19", "-0x1.e240ca45a1cac000p+19"}},
      {0x31fa182c40c60d, {"1.0e-307", "1.0e-307", "0x1.1fa182c40c60dp-1020", "0x1.1FAP-1020", "0x1.1fa182c40c60d000p-1020"}},
      {0x31fa182c40c60c, {"9.9999999999999971e-308", "9.9999999999999971e-308", "0x1.1fa182c40c60cp-1020", "0x1.1FAP-1020", "0x1.1fa182c40c60c000p-1020"}},
      {0x8031fa182c40c60e, {"-1.0000000000000001e-307", "-1.0000000000000001e-307", "-0x1.1fa182c40c60ep-1020", "-0x1.1FAP-1020", "-0x1.1fa182c40c60e000p-1020"}},
      {0x2b2bff2ee48e0530, {"1.0e-100", "1.0e-100", "0x1.bff2ee48e053p-333", "0x1.BFFP-333", "0x1.bff2ee48e0530000p-333"}},
      {0x2b2bff2ee48e052f, {"9.9999999999999989e-101", "9.9999999999999989e-101", "0x1.bff2ee48e052fp-333", "0x1.BFFP-333", "0x1.bff2ee48e052f000p-333"}},
      {0xab2bff2ee48e0531, {"-1.0000000000000001e-100", "-1.0000000000000001e-100", "-0x1.bff2ee48e0531p-333", "-0x1.BFFP-333", "-0x1.bff2ee48e0531000p-333"}},
      {0x3bc79ca10c924223, {"1.0e-20", "1.0e-20", "0x1.79ca10c924223p-67", "0x1.79DP-67", "0x1.79ca10c924223000p-67"}},
      {0x3bc79ca10c924222, {"9.9999999999999979e-21", "9.9999999999999979e-21", "0x1.79ca10c924222p-67", "0x1.79DP-67", "0x1.79ca10c924222000p-67"}},
      {0xbbc79ca10c924224, {"-1.0000000000000001e-20", "-1.0000000000000001e-20", "-0x1.79ca10c924224p-67", "-0x1.79DP-67", "-0x1.79ca10c924224000p-67"}},
      {0x3ee4f8b588e368f1, {"1.0e-05", "1.0e-05", "0x1.4f8b588e368f1p-17", "0x1.4F9P-17", "0x1.4f8b588e368f1000p-17"}},
      {0x3ee4f8b588e368f0, {"9.9999999999999991e-06", "9.9999999999999991e-06", "0x1.4f8b588e368fp-17", "0x1.4F9P-17", "0x1.4f8b588e368f0000p-17"}},
      {0xbee4f8b588e368f2, {"-1.0000000000000003e-05", "-1.0000000000000003e-05", "-0x1.4f8b588e368f2p-17", "-0x1.4F9P-17", "-0x1.4f8b588e368f2000p-17"}},
      {0x3f1a36e2eb1c432d, {"0.0001", "0.0001", "0x1.a36e2eb1c432dp-14", "0x1.A37P-14", "0x1.a36e2eb1c432d000p-14"}},
      {0x3f1a36e2eb1c432c, {"9.9999999999999991e-05", "9.9999999999999991e-05", "0x1.a36e2eb1c432cp-14", "0x1.A37P-14", "0x1.a36e2eb1c432c000p-14"}},
      {0xbf1a36e2eb1c432e, {"-0.00010000000000000002", "-0.00010000000000000002", "-0x1.a36e2eb1c432ep-14", "-0x1.A37P-14", "-0x1.a36e2eb1c432e000p-14"}},
      {0x3f50624dd2f1a9fc, {"0.001", "0.001", "0x1.0624dd2f1a9fcp-10", "0x1.062P-10", "0x1.0624dd2f1a9fc000p-10"}},
      {0x3f50624dd2f1a9fb, {"0.0009999999999999998", "0.0009999999999999998", "0x1.0624dd2f1a9fbp-10", "0x1.062P-10", "0x1.0624dd2f1a9fb000p-10"}},
      {0xbf50624dd2f1a9fd, {"-0.0010000000000000002", "-0.0010000000000000002", "-0x1.0624dd2f1a9fdp-10", "-0x1.062P-10", "-0x1.0624dd2f1a9fd000p-10"}},
      {0x3fb999999999999a, {"0.1", "0.1", "0x1.999999999999ap-4", "0x1.99AP-4", "0x1.999999999999a000p-4"}},
      {0x3fb9999999999999, {"0.099999999999999992", "0.099999999999999992", "0x1.9999999999999p-4", "0x1.99AP-4", "0x1.9999999999999000p-4"}},
      {0xbfb999999999999b, {"-0.10000000000000002", "-0.10000000000000002", "-0x1.999999999999bp-4", "-0x1.99AP-4", "-0x1.999999999999b000p-4"}},
      {0x3ff0000000000000, {"1.0", "1.0", "0x1p+0", "0x1.000P+0", "0x1.0000000000000000p+0"}},
      {0x3fefffffffffffff, {"0.99999999999999989", "0.99999999999999989", "0x1.fffffffffffffp-1", "0x2.000P-1", "0x1.fffffffffffff000p-1"}},
      {0xbff0000000000001, {"-1.0000000000000002", "-1.0000000000000002", "-0x1.0000000000001p+0", "-0x1.000P+0", "-0x1.0000000000001000p+0"}},
      {0x4024000000000000, {"10.0", "10.0", "0x1.4p+3", "0x1.400P+3", "0x1.4000000000000000p+3"}},
      {0x4023ffffffffffff, {"9.9999999999999982", "9.9999999999999982", "0x1.3ffffffffffffp+3", "0x1.400P+3", "0x1.3ffffffffffff000p+3"}},
      {0xc024000000000001, {"-10.000000000000002", "-10.000000000000002", "-0x1.4000000000001p+3", "-0x1.400P+3", "-0x1.4000000000001000p+3"}},
      {0x40f86a0000000000, {"100000.0", "100000.0", "0x1.86ap+16", "0x1.86AP+16", "0x1.86a0000000000000p+16"}},
      {0x40f869ffffffffff, {"99999.999999999985", "99999.999999999985", "0x1.869ffffffffffp+16", "0x1.86AP+16", "0x1.869ffffffffff000p+16"}},
      {0xc0f86a0000000001, {"-100000.00000000001", "-100000.00000000001", "-0x1.86a0000000001p+16", "-0x1.86AP+16", "-0x1.86a0000000001000p+16"}},
      {0x42d6bcc41e900000, {"100000000000000.0", "100000000000000.0", "0x1.6bcc41e9p+46", "0x1.6BDP+46", "0x1.6bcc41e900000000p+46"}},
      {0x42d6bcc41e8fffff, {"99999999999999.984", "99999999999999.984", "0x1.6bcc41e8fffffp+46", "0x1.6BDP+46", "0x1.6bcc41e8fffff000p+46"}},
      {0xc2d6bcc41e900001, {"-100000000000000.02", "-100000000000000.02", "-0x1.6bcc41e900001p+46", "-0x1.6BDP+46", "-0x1.6bcc41e900001000p+46"}},
      {0x430c6bf526340000, {"1.0e+15", "1.0e+15", "0x1.c6bf52634p+49", "0x1.C6CP+49", "0x1.c6bf526340000000p+49"}},
      {0x430c6bf52633ffff, {"999999999999999.88", "999999999999999.88", "0x1.c6bf52633ffffp+49", "0x1.C6CP+49", "0x1.c6bf52633ffff000p+49"}},
      {0xc30c6bf526340001, {"-1000000000000000.1", "-1000000000000000.1", "-0x1.c6bf526340001p+49", "-0x1.C6CP+49", "-0x1.c6bf526340001000p+49"}},
      {0x4341c37937e08000, {"1.0e+16", "1.0e+16", "0x1.1c37937e08p+53", "0x1.1C3P+53", "0x1.1c37937e08000000p+53"}},
      {0x4341c37937e07fff, {"9999999999999998.0", "9999999999999998.0", "0x1.1c37937e07fffp+53", "0x1.1C3P+53", "0x1.1c37937e07fff000p+53"}},
      {0xc341c37937e08001, {"-10000000000000002.0", "-10000000000000002.0", "-0x1.1c37937e08001p+53", "-0x1.1C3P+53", "-0x1.1c37937e08001000p+53"}},
      {0x4376345785d8a000, {"1.0e+17", "1.0e+17", "0x1.6345785d8ap+56", "0x1.634P+56", "0x1.6345785d8a000000p+56"}},
      {0x4376345785d89fff, {"99999999999999984.0", "99999999999999984.0", "0x1.6345785d89fffp+56", "0x1.634P+56", "0x1.6345785d89fff000p+56"}},
      {0xc376345785d8a001, {"-1.0000000000000002e+17", "-1.0000000000000002e+17", "-0x1.6345785d8a001p+56", "-0x1.634P+56", "-0x1.6345785d8a001000p+56"}},
      {0x4415af1d78b58c40, {"1.0e+20", "1.0e+20", "0x1.5af1d78b58c4p+66", "0x1.5AFP+66", "0x1.5af1d78b58c40000p+66"}},
      {0x4415af1d78b58c3f, {"9.9999999999999984e+19", "9.9999999999999984e+19", "0x1.5af1d78b58c3fp+66", "0x1.5AFP+66", "0x1.5af1d78b58c3f000p+66"}},
      {0xc415af1d78b58c41, {"-1.0000000000000002e+20", "-1.0000000000000002e+20", "-0x1.5af1d78b58c41p+66", "-0x1.5AFP+66", "-0x1.5af1d78b58c41000p+66"}},
      {0x54b249ad2594c37d, {"1.0e+100", "1.0e+100", "0x1.249ad2594c37dp+332", "0x1.24AP+332", "0x1.249ad2594c37d000p+332"}},
      {0x54b249ad2594c37c, {"9.9999999999999982e+99", "9.9999999999999982e+99", "0x1.249ad2594c37cp+332", "0x1.24AP+332", "0x1.249ad2594c37c000p+332"}},
      {0xd4b249ad2594c37e, {"-1.0000000000000002e+100", "-1.0000000000000002e+100", "-0x1.249ad2594c37ep+332", "-0x1.24AP+332", "-0x1.249ad2594c37e000p+332"}},
      {0x7e37e43c8800759c, {"1.0e+300", "1.0e+300", "0x1.7e43c8800759cp+996", "0x1.7E4P+996", "0x1.7e43c8800759c000p+996"}},
      {0x7e37e43c8800759b, {"9.999999999999999e+299", "9.999999999999999e+299", "0x1.7e43c8800759bp+996", "0x1.7E4P+996", "0x1.7e43c8800759b000p+996"}},
      {0xfe37e43c8800759d, {"-1.0000000000000002e+300", "-1.0000000000000002e+300", "-0x1.7e43c8800759dp+996", "-0x1.7E4P+996", "-0x1.7e43c8800759d000p+996"}},
      {0x7fe1ccf385ebc8a0, {"1.0e+308", "1.0e+308", "0x1.1ccf385ebc8ap+1023", "0x1.1CDP+1023", "0x1.1ccf385ebc8a0000p+1023"}},
      {0x7fe1ccf385ebc89f, {"9.9999999999999981e+307", "9.9999999999999981e+307", "0x1.1ccf385ebc89fp+1023", "0x1.1CDP+1023", "0x1.1ccf385ebc89f000p+1023"}},
      {0xffe1ccf385ebc8a1, {"-1.0000000000000002e+308", "-1.0000000000000002e+308", "-0x1.1ccf385ebc8a1p+1023", "-0x1.1CDP+1023", "-0x1.1ccf385ebc8a1000p+1023"}},
      {0x7ff0000000000000, {"Infinity", "Infinity", "Infinity", "Infinity", "Infinity"}},
      {0xfff0000000000000, {"-Infinity", "-Infinity", "-Infinity", "-Infinity", "-Infinity"}},
      {0x7ff8000000000000, {"NaN", "NaN", "NaN", "NaN", "NaN"}},
  };
  // Going through the bits gives exact values for rows that are hard to write as literals, such as
  // a neighbour one unit away, a subnormal or a signed zero.
  for (PinnedNumber const& row : doubles) expect_pinned(std::bit_cast<double>(row.bits), row);

  // Float subnormals are shown normalized, unlike double ones: pattern 0x1 is 0x1p-149, and
  // 0x7fffff is 0x1.fffffcp-127. Exact ties round to the even digit: 1.0e+06 is 0x1.e848p+19, and
  // at three digits the trailing 8 is exactly half, so the result is E84. Its neighbour 0x1.e84802
  // lies just above the half and gives E85.
  PinnedNumber const floats[] = {
      {0x0, {"0.0", "0.0", "0x0p+0", "0x0.000P+0", "0x0.0000000000000000p+0"}},
      {0x80000000, {"-0.0", "-0.0", "-0x0p+0", "-0x0.000P+0", "-0x0.0000000000000000p+0"}},
      {0x3dcccccd, {"0.1", "0.1", "0x1.99999ap-4", "0x1.99AP-4", "0x1.99999a0000000000p-4"}},
      {0x3eaaaaab, {"0.333333343", "0.333333343", "0x1.555556p-2", "0x1.555P-2", "0x1.5555560000000000p-2"}},
      {0x40490fdb, {"3.14159274", "3.14159274", "0x1.921fb6p+1", "0x1.922P+1", "0x1.921fb60000000000p+1"}},
      {0x4b800000, {"16777216.0", "16777216.0", "0x1p+24", "0x1.000P+24", "0x1.0000000000000000p+24"}},
      {0x501502f9, {"1.0e+10", "1.0e+10", "0x1.2a05f2p+33", "0x1.2A0P+33", "0x1.2a05f20000000000p+33"}},
      {0x2edbe6ff, {"1.0e-10", "1.0e-10", "0x1.b7cdfep-34", "0x1.B7DP-34", "0x1.b7cdfe0000000000p-34"}},
      {0x47f12000, {"123456.0", "123456.0", "0x1.e24p+16", "0x1.E24P+16", "0x1.e240000000000000p+16"}},
      {0x4996b438, {"1234567.0", "1234567.0", "0x1.2d687p+20", "0x1.2D7P+20", "0x1.2d68700000000000p+20"}},
      {0x7f7fffff, {"3.40282347e+38", "3.40282347e+38", "0x1.fffffep+127", "0x2.000P+127", "0x1.fffffe0000000000p+127"}},
      {0xff7fffff, {"-3.40282347e+38", "-3.40282347e+38", "-0x1.fffffep+127", "-0x2.000P+127", "-0x1.fffffe0000000000p+127"}},
      {0x800000, {"1.17549435e-38", "1.17549435e-38", "0x1p-126", "0x1.000P-126", "0x1.0000000000000000p-126"}},
      {0x1, {"1.4013e-45", "1.4013e-45", "0x1p-149", "0x1.000P-149", "0x1.0000000000000000p-149"}},
      {0x7fffff, {"1.17549421e-38", "1.17549421e-38", "0x1.fffffcp-127", "0x2.000P-127", "0x1.fffffc0000000000p-127"}},
      {0x7, {"9.80909e-45", "9.80909e-45", "0x1.cp-147", "0x1.C00P-147", "0x1.c000000000000000p-147"}},
      {0x116c2, {"9.99995e-41", "9.99995e-41", "0x1.16c2p-133", "0x1.16CP-133", "0x1.16c2000000000000p-133"}},
      {0x34000000, {"1.1920929e-07", "1.1920929e-07", "0x1p-23", "0x1.000P-23", "0x1.0000000000000000p-23"}},
      {0x42c80000, {"100.0", "100.0", "0x1.9p+6", "0x1.900P+6", "0x1.9000000000000000p+6"}},
      {0x38d1b717, {"0.0001", "0.0001", "0x1.a36e2ep-14", "0x1.A37P-14", "0x1.a36e2e0000000000p-14"}},
      {0x3727c5ac, {"1.0e-05", "1.0e-05", "0x1.4f8b58p-17", "0x1.4F9P-17", "0x1.4f8b580000000000p-17"}},
      {0x2081cea, {"1.0e-37", "1.0e-37", "0x1.1039d4p-123", "0x1.104P-123", "0x1.1039d40000000000p-123"}},
      {0x2081ce9, {"9.99999879e-38", "9.99999879e-38", "0x1.1039d2p-123", "0x1.104P-123", "0x1.1039d20000000000p-123"}},
      {0x82081ceb, {"-1.0000001e-37", "-1.0000001e-37", "-0x1.1039d6p-123", "-0x1.104P-123", "-0x1.1039d60000000000p-123"}},
      {0x3727c5ac, {"1.0e-05", "1.0e-05", "0x1.4f8b58p-17", "0x1.4F9P-17", "0x1.4f8b580000000000p-17"}},
      {0x3727c5ab, {"9.99999884e-06", "9.99999884e-06", "0x1.4f8b56p-17", "0x1.4F9P-17", "0x1.4f8b560000000000p-17"}},
      {0xb727c5ad, {"-1.00000007e-05", "-1.00000007e-05", "-0x1.4f8b5ap-17", "-0x1.4F9P-17", "-0x1.4f8b5a0000000000p-17"}},
      {0x38d1b717, {"0.0001", "0.0001", "0x1.a36e2ep-14", "0x1.A37P-14", "0x1.a36e2e0000000000p-14"}},
      {0x38d1b716, {"9.99999902e-05", "9.99999902e-05", "0x1.a36e2cp-14", "0x1.A37P-14", "0x1.a36e2c0000000000p-14"}},
      {0xb8d1b718, {"-0.000100000005", "-0.000100000005", "-0x1.a36e3p-14", "-0x1.A37P-14", "-0x1.a36e300000000000p-14"}},
      {0x3dcccccd, {"0.1", "0.1", "0x1.99999ap-4", "0x1.99AP-4", "0x1.99999a0000000000p-4"}},
      {0x3dcccccc, {"0.099999994", "0.099999994", "0x1.999998p-4", "0x1.99AP-4", "0x1.9999980000000000p-4"}},
      {0xbdccccce, {"-0.100000009", "-0.100000009", "-0x1.99999cp-4", "-0x1.99AP-4", "-0x1.99999c0000000000p-4"}},
      {0x3f800000, {"1.0", "1.0", "0x1p+0", "0x1.000P+0", "0x1.0000000000000000p+0"}},
      {0x3f7fffff, {"0.99999994", "0.99999994", "0x1.fffffep-1", "0x2.000P-1", "0x1.fffffe0000000000p-1"}},
      {0xbf800001, {"-1.00000012", "-1.00000012", "-0x1.000002p+0", "-0x1.000P+0", "-0x1.0000020000000000p+0"}},
      {0x47c35000, {"100000.0", "100000.0", "0x1.86ap+16", "0x1.86AP+16", "0x1.86a0000000000000p+16"}},
      {0x47c34fff, {"99999.9922", "99999.9922", "0x1.869ffep+16", "0x1.86AP+16", "0x1.869ffe0000000000p+16"}},
      {0xc7c35001, {"-100000.008", "-100000.008", "-0x1.86a002p+16", "-0x1.86AP+16", "-0x1.86a0020000000000p+16"}},
      {0x49742400, {"1.0e+06", "1.0e+06", "0x1.e848p+19", "0x1.E84P+19", "0x1.e848000000000000p+19"}},
      {0x497423ff, {"999999.938", "999999.938", "0x1.e847fep+19", "0x1.E84P+19", "0x1.e847fe0000000000p+19"}},
      {0xc9742401, {"-1000000.06", "-1000000.06", "-0x1.e84802p+19", "-0x1.E85P+19", "-0x1.e848020000000000p+19"}},
      {0x4b189680, {"1.0e+07", "1.0e+07", "0x1.312dp+23", "0x1.313P+23", "0x1.312d000000000000p+23"}},
      {0x4b18967f, {"9999999.0", "9999999.0", "0x1.312cfep+23", "0x1.313P+23", "0x1.312cfe0000000000p+23"}},
      {0xcb189681, {"-10000001.0", "-10000001.0", "-0x1.312d02p+23", "-0x1.313P+23", "-0x1.312d020000000000p+23"}},
      {0x4cbebc20, {"1.0e+08", "1.0e+08", "0x1.7d784p+26", "0x1.7D8P+26", "0x1.7d78400000000000p+26"}},
      {0x4cbebc1f, {"99999992.0", "99999992.0", "0x1.7d783ep+26", "0x1.7D8P+26", "0x1.7d783e0000000000p+26"}},
      {0xccbebc21, {"-100000008.0", "-100000008.0", "-0x1.7d7842p+26", "-0x1.7D8P+26", "-0x1.7d78420000000000p+26"}},
      {0x4e6e6b28, {"1.0e+09", "1.0e+09", "0x1.dcd65p+29", "0x1.DCDP+29", "0x1.dcd6500000000000p+29"}},
      {0x4e6e6b27, {"999999936.0", "999999936.0", "0x1.dcd64ep+29", "0x1.DCDP+29", "0x1.dcd64e0000000000p+29"}},
      {0xce6e6b29, {"-1.00000006e+09", "-1.00000006e+09", "-0x1.dcd652p+29", "-0x1.DCDP+29", "-0x1.dcd6520000000000p+29"}},
      {0x7e967699, {"1.0e+38", "1.0e+38", "0x1.2ced32p+126", "0x1.2CFP+126", "0x1.2ced320000000000p+126"}},
      {0x7e967698, {"9.99999867e+37", "9.99999867e+37", "0x1.2ced3p+126", "0x1.2CFP+126", "0x1.2ced300000000000p+126"}},
      {0xfe96769a, {"-1.00000007e+38", "-1.00000007e+38", "-0x1.2ced34p+126", "-0x1.2CFP+126", "-0x1.2ced340000000000p+126"}},
      {0x7f800000, {"Infinity", "Infinity", "Infinity", "Infinity", "Infinity"}},
      {0xffc00000, {"NaN", "NaN", "NaN", "NaN", "NaN"}},
  };
  for (PinnedNumber const& row : floats) {
    // bit_cast requires both types to have the same size, so the 64-bit field is narrowed first.
    // The float patterns in the table fit in 32 bits, and nothing is lost.
    expect_pinned(std::bit_cast<float>(static_cast<std::uint32_t>(row.bits)), row);
  }
}

// The texts are those of the C library's "%.*g" / "%a" forms in the C locale;
// compare against it across many bit patterns.
TEST(Num2Str, MatchesTheCLocaleFormsOfTheCLibrary) {
  // A fixed seed gives the same sequence in each run, so a failure can be repeated. The raw bits
  // are printed with it in the loop below.
  std::mt19937_64 random(12345);
  // Rebuilds the decimal form from snprintf: the short digit count first, then the long one if the
  // text does not read back to the same value. Nine digits are enough to identify any float and 17
  // any double, so no third attempt is needed. Floats arrive widened to double, which is exact.
  // Callers filter out infinities and NaN, which would otherwise get a ".0".
  auto c_decimal = [](double v, bool is_float) {
    char text[64];
    int const digits[2] = {is_float ? 6 : 15, is_float ? 9 : 17};
    std::snprintf(text, sizeof text, "%.*g", digits[0], v);
    // A float's text has to be read back as a float. For 0.1f the text "0.1" parsed as a double
    // differs from the widened value 0.10000000149..., which would wrongly force nine digits.
    bool const exact = is_float ? std::strtof(text, nullptr) == static_cast<float>(v) : std::strtod(text, nullptr) == v;
    if (!exact) std::snprintf(text, sizeof text, "%.*g", digits[1], v);
    std::string s = text;
    // "%g" drops trailing zeros together with the point, so ".0" is put back before the exponent
    // or at the end: "1e+20" becomes "1.0e+20", and "100" becomes "100.0".
    if (s.find('.') == std::string::npos) {
      std::size_t e = s.find('e');
      s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
  };
  // Rebuilds the hex form from snprintf. Both conversions round in the same way, so the results
  // can be compared character by character.
  auto c_hex = [](double v, NumberFormat format) {
    char text[128];
    char const* conversion = format.kind == NumberFormat::kHexUpper ? "%.*A" : "%.*a";
    // Precision 0 needs the conversion without a precision, which prints the exact value. "%.0a"
    // would instead round the whole fraction away, turning 0x1.8p+1 into a text with no fraction
    // digits.
    if (format.precision == 0) {
      std::snprintf(text, sizeof text, format.kind == NumberFormat::kHexUpper ? "%A" : "%a", v);
    } else {
      std::snprintf(text, sizeof text, conversion, static_cast<int>(format.precision), v);
    }
    std::string s = text;
    // "%A" also writes the prefix in upper case, while num2str keeps "0x". The first X found is
    // the prefix, since hex digits end at F, and the P of the exponent is left as it is.
    std::size_t x = s.find('X');
    if (x != std::string::npos) s[x] = 'x';
    return s;
  };
  // Powers of ten and their neighbours cross every fixed/exponent boundary.
  for (int e = -320; e <= 308; ++e) {
    // 1.0 and 1.5 have few digits, 9.999999 lies just below the next power of ten, where rounding
    // could carry into a new digit, and the last scale brings 14 digits.
    for (double scale : {1.0, 1.5, 9.999999, 0.12345678901234}) {
      double const d = scale * std::pow(10.0, e);
      // At the top exponent 9.999999e308 exceeds the largest double, about 1.8e308, and turns into
      // infinity, which c_decimal cannot spell. 1.5e308 still fits and is compared.
      if (std::isinf(d)) continue;
      ASSERT_EQ(render(d, kDec), c_decimal(d, false)) << d;
      ASSERT_EQ(render(-d, kDec), c_decimal(-d, false)) << d;
      // The same number is rendered again at float precision. Values too large for a float are
      // skipped as infinities, while tiny ones become zero or a float subnormal and are still
      // compared.
      auto const f = static_cast<float>(d);
      if (!std::isinf(f)) {
        ASSERT_EQ(render(f, kDec), c_decimal(f, true)) << d;
      }
    }
  }
  for (int i = 0; i < 20000; ++i) {
    // Drawn before the skips below, so a skipped pass uses up its number and later passes do not
    // depend on why it was skipped.
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isnan(d) || std::isinf(d)) continue;
    // Random patterns spread over the whole exponent range, so few of them would print without an
    // exponent. Even passes therefore use a multiple of 1/64 between -15625 and 15625. Dividing by
    // a power of two is exact here, which gives values such as 0.015625 with a short finite
    // fraction.
    if (i % 2 == 0) d = static_cast<double>(static_cast<std::int64_t>(bits % 2000000) - 1000000) / 64;
    ASSERT_EQ(render(d, kDec), c_decimal(d, false)) << bits;
    // Precisions run from 0, the exact form, to 14, one more than the 13 fraction digits of a
    // double, so rounding and zero padding both occur. Since 15 is a multiple of 3, upper case
    // meets precisions 0, 3, 6, 9 and 12, and lower case the others.
    NumberFormat const hex{i % 3 == 0 ? NumberFormat::kHexUpper : NumberFormat::kHexLower,
                           static_cast<std::uint64_t>(i % 15)};
    ASSERT_EQ(render(d, hex), c_hex(d, hex)) << bits << " precision " << hex.precision;

    // Takes 32 bits from the middle of the same draw as a float pattern, so the float is
    // independent of the value chosen for even passes. Infinities and NaN are skipped as for
    // doubles.
    std::uint32_t fbits = static_cast<std::uint32_t>(bits >> 7);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (std::isnan(f) || std::isinf(f)) continue;
    ASSERT_EQ(render(f, kDec), c_decimal(f, true)) << fbits;
    ASSERT_EQ(render(f, hex), c_hex(f, hex)) << fbits;
  }
}

// Number texts must not follow the C locale (a decimal comma would break every
// message and trace line). Builds a German locale with localedef when the
// machine can; skipped otherwise.
TEST(Num2Str, IgnoresTheCLocale) {
  char dir_template[] = "/tmp/qv_locale_XXXXXX";
  // mkdtemp fills in the name inside dir_template and returns a pointer to that array, so the
  // array has to outlive each use of dir, the child's included.
  char* dir = ::mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  // A single-byte character set: the decimal comma is the same, and the
  // locale builds in a sixth of the time that UTF-8's tables take.
  std::string const command =
      std::string("localedef -i de_DE -f ISO-8859-1 ") + dir + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
  bool const built = std::system(command.c_str()) == 0;
  if (built) {
    // The locale and LOCPATH belong to the whole process, so they are changed in a child and the
    // other tests keep theirs. LOCPATH must be set before setlocale, which searches that directory
    // for the new locale.
    auto r = RunInChild([&] {
      ::setenv("LOCPATH", dir, 1);
      // Exit codes 2 and 3 separate a locale that could not be selected from one that has no
      // decimal comma, so neither case can pass as a good result.
      if (std::setlocale(LC_ALL, "de_DE.ISO-8859-1") == nullptr) std::exit(2);
      char probe[16];
      std::snprintf(probe, sizeof probe, "%.1f", 1.5);
      if (std::string(probe) != "1,5") std::exit(3);  // the locale is really in force
      // The expected texts keep the point and have no digit grouping in 1234567. For the hex case,
      // 2.5 is 1.25 * 2, so the fraction is .4 and precision 2 prints 0x1.40p+1.
      std::fputs(qv::format("{} {} {} {}", 1.5, 0.25f, 1e20, 1234567).c_str(), stdout);
      std::fputs(" ", stdout);
      std::fputs(qv::format("{}", qv::NumberFormat::Adapter(2.5, {NumberFormat::kHexLower, 2})).c_str(), stdout);
      // Pushes the buffered text out before the body returns, so the captured output does not
      // depend on how the child ends.
      std::fflush(stdout);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "1.5 0.25 1.0e+20 1234567 0x1.40p+1");
  }
  // Runs before the skip, because GTEST_SKIP returns from the test and would leave the directory
  // behind. The checks above are EXPECTs for the same reason: they let a failing run get this far.
  std::system((std::string("rm -rf ") + dir).c_str());
  if (!built) GTEST_SKIP() << "localedef could not build de_DE.ISO-8859-1";
}

TEST(Num2Str, LargePrecisionsDoNotOverflow) {
  // A legitimate wide precision renders in full.
  std::string const wide = qv::format("{}", qv::NumberFormat::Adapter(42, {NumberFormat::kDecimal, 100}));
  // The value has two digits, so 98 zeros bring it to 100. The hex case below has no fraction
  // digits of its own and gets 70 zeros between the point and the exponent.
  EXPECT_EQ(wide, std::string(98, '0') + "42");
  std::string const hex = qv::format("{}", qv::NumberFormat::Adapter(1.0, {NumberFormat::kHexLower, 70}));
  EXPECT_EQ(hex, "0x1." + std::string(70, '0') + "p+0");
  // Precisions no string can hold fail like any oversized string, without
  // wrapping the size computation.
  for (std::uint64_t precision : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
    // With the largest precision, adding even one character for a sign or a prefix would wrap the
    // size to a tiny number, and the text would then be written into far too little room. 2^63
    // does not wrap, but it is more than a std::string can hold. Both must end in length_error
    // before anything is written.
    EXPECT_THROW((void)qv::format("{}", qv::NumberFormat::Adapter(1, {NumberFormat::kDecimal, precision})),
                 std::length_error);
    EXPECT_THROW((void)qv::format("{}", qv::NumberFormat::Adapter(1.0, {NumberFormat::kHexUpper, precision})),
                 std::length_error);
  }
}

// When num2str is called directly there is no string to grow, so the caller's span is the limit
// and exceeding it ends the process. The same huge precision through the formatter throws instead,
// as the previous test shows.
TEST(Num2Str, OutputTooSmallEndsTheProcess) {
  // The room is smaller than the text in each row: "-Infinity" takes 9 characters and gets 8, and
  // 40 digits get 32. In the hex row the message speaks of 2 characters although "0x5" has 3, so
  // the prefix is checked on its own before the digits. That order is part of the expected text.
  struct Case {
    std::function<void(qv::span<char>)> render;
    std::size_t room;
    std::string message;
  } const cases[] = {
      {[](qv::span<char> out) { qv::format_internal::num2str(-std::numeric_limits<double>::infinity(), kDec, out); }, 8,
       "bounds check failed: accessed range [0, 9] (9 elements) in span of size 8"},
      {[](qv::span<char> out) { qv::format_internal::num2str(5L, {NumberFormat::kDecimal, 40}, out); }, 32,
       "bounds check failed: accessed range [0, 40] (40 elements) in span of size 32"},
      {[](qv::span<char> out) { qv::format_internal::num2str(5UL, kHex, out); }, 1,
       "bounds check failed: accessed range [0, 2] (2 elements) in span of size 1"},
      {[](qv::span<char> out) {
         // One digit padded to the largest 64-bit precision. The message must show the full count,
         // 18446744073709551615; a size that had wrapped would look small enough to fit in 32.
         qv::format_internal::num2str(1UL, {NumberFormat::kDecimal, std::numeric_limits<std::uint64_t>::max()}, out);
       },
       32, "bounds check failed: accessed range [0, 18446744073709551615] (18446744073709551615 elements) in span of size 32"},
  };
  for (Case const& c : cases) {
    auto r = RunInChild([&] {
      // The array is larger than the room handed out, which is at most 32, so the limit under test
      // comes from the span and not from the array.
      char out[64];
      c.render(qv::span<char>(out, c.room));
    });
    EXPECT_EQ(r.exit_code, 1);
    // Stops after the colon because the reported line lies in the library source and moves
    // whenever that source is edited. Message and file are still compared exactly.
    std::string const prefix = "fatal error: " + c.message + "\nat: qvbase/strings/internal/FormatImpls.cpp:";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
  }
}

// Decimal integers are sized before they are written: every digit count, at
// both ends, signed and unsigned, must fill its room exactly.
TEST(FormatNumbers, IntegersOfEveryDigitCount) {
  // Holds the smallest number with the current digit count: 1, then 10, then 100, up to 10^19 for
  // twenty digits.
  unsigned long power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    // For three digits this tries 100, 101, 199 and 999, so both ends of the range are covered,
    // where a wrong digit count would show. The largest twenty-digit number does not fit in 64
    // bits, so kULongMax takes its place. The angle brackets reveal a missing or an extra
    // character at either side.
    for (unsigned long v : {power, power + 1, power * 2 - 1, digits < 20 ? power * 10 - 1 : kULongMax}) {
      EXPECT_EQ(qv::format("<{}>", v), "<" + std::to_string(v) + ">");
      auto const s = static_cast<long>(v);
      // Values above the largest long turn negative in the cast and are left out, so -s cannot
      // overflow. The negative texts add the sign to the computed size.
      if (s > 0) {
        EXPECT_EQ(qv::format("<{}>", -s), "<" + std::to_string(-s) + ">");
      }
    }
    // Stops at 10^19, since one more step would exceed the range of unsigned long.
    if (digits < 20) power *= 10;
  }
  // Zero is not reached by the loop, which starts at 1, yet it still needs one digit. The most
  // negative long is missing there too, because the loop negates positive values alone.
  EXPECT_EQ(qv::format("{}|{}|{}", 0, kLongMin, kULongMax), "0|-9223372036854775808|18446744073709551615");
}

TEST(FormatNumbers, ThroughTheFormatter) {
  // The 8-bit types are character types in C++, so this makes sure they print as numbers and not
  // as single characters.
  EXPECT_EQ(qv::format("{} {} {} {}", std::int8_t{-5}, std::uint8_t{200}, std::int16_t{-300}, 70000u), "-5 200 -300 70000");
  EXPECT_EQ(qv::format("{}", kLongMin), "-9223372036854775808");
  EXPECT_EQ(qv::format("{} {}", 0.1f, 2.5), "0.1 2.5");
  // A std::byte prints in hex, unlike the integers above. The adapter on the next line sets the
  // form for one argument: 10 is A, padded to four digits as 0x000A.
  EXPECT_EQ(qv::format("{}", std::byte{0xab}), "0xab");
  EXPECT_EQ(qv::format("{}", qv::NumberFormat::Adapter(std::uint16_t{10}, {NumberFormat::kHexUpper, 4})), "0x000A");
}

}  // namespace
