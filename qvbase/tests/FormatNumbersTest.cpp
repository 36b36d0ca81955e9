// Number rendering: exact texts, the C library's forms reproduced without the
// C locale, and limits that must not overflow.
#include <gtest/gtest.h>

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

#include "qvbase/strings/FormatAdapters"
#include "testing/support/ChildProcess.h"

namespace {

using qv::NumberFormat;
using qv::testing::RunInChild;

constexpr NumberFormat kDec{NumberFormat::kDecimal, 0};
constexpr NumberFormat kHex{NumberFormat::kHexLower, 0};
constexpr NumberFormat kHEX{NumberFormat::kHexUpper, 0};
constexpr long kLongMin = std::numeric_limits<long>::min();
constexpr unsigned long kULongMax = std::numeric_limits<unsigned long>::max();

template <typename T>
std::string render(T value, NumberFormat format) {
  char out[128];
  std::size_t n = qv::format_internal::num2str(value, format, qv::span<char>(out, sizeof out));
  return std::string(out, n);
}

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

  EXPECT_EQ(render(kULongMax, kDec), "18446744073709551615");
  EXPECT_EQ(render(kULongMax, kHex), "0xffffffffffffffff");
  EXPECT_EQ(render(0xabcUL, {NumberFormat::kHexUpper, 6}), "0x000ABC");
}

TEST(Num2Str, FloatingPoint) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  struct Case {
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
  for (Case const& c : doubles) EXPECT_EQ(render(c.value, c.format), c.expected) << c.expected;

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

// The texts are those of the C library's "%.*g" / "%a" forms in the C locale;
// compare against it across many bit patterns.
TEST(Num2Str, MatchesTheCLocaleFormsOfTheCLibrary) {
  std::mt19937_64 random(12345);
  auto c_decimal = [](double v, bool is_float) {
    char text[64];
    int const digits[2] = {is_float ? 6 : 15, is_float ? 9 : 17};
    std::snprintf(text, sizeof text, "%.*g", digits[0], v);
    bool const exact = is_float ? std::strtof(text, nullptr) == static_cast<float>(v) : std::strtod(text, nullptr) == v;
    if (!exact) std::snprintf(text, sizeof text, "%.*g", digits[1], v);
    std::string s = text;
    if (s.find('.') == std::string::npos) {
      std::size_t e = s.find('e');
      s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
  };
  auto c_hex = [](double v, NumberFormat format) {
    char text[128];
    char const* conversion = format.kind == NumberFormat::kHexUpper ? "%.*A" : "%.*a";
    if (format.precision == 0) {
      std::snprintf(text, sizeof text, format.kind == NumberFormat::kHexUpper ? "%A" : "%a", v);
    } else {
      std::snprintf(text, sizeof text, conversion, static_cast<int>(format.precision), v);
    }
    std::string s = text;
    std::size_t x = s.find('X');
    if (x != std::string::npos) s[x] = 'x';
    return s;
  };
  // Powers of ten and their neighbours cross every fixed/exponent boundary.
  for (int e = -320; e <= 308; ++e) {
    for (double scale : {1.0, 1.5, 9.999999, 0.12345678901234}) {
      double const d = scale * std::pow(10.0, e);
      if (std::isinf(d)) continue;
      ASSERT_EQ(render(d, kDec), c_decimal(d, false)) << d;
      ASSERT_EQ(render(-d, kDec), c_decimal(-d, false)) << d;
      auto const f = static_cast<float>(d);
      if (!std::isinf(f)) {
        ASSERT_EQ(render(f, kDec), c_decimal(f, true)) << d;
      }
    }
  }
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isnan(d) || std::isinf(d)) continue;
    if (i % 2 == 0) d = static_cast<double>(static_cast<std::int64_t>(bits % 2000000) - 1000000) / 64;
    ASSERT_EQ(render(d, kDec), c_decimal(d, false)) << bits;
    NumberFormat const hex{i % 3 == 0 ? NumberFormat::kHexUpper : NumberFormat::kHexLower,
                           static_cast<std::uint64_t>(i % 15)};
    ASSERT_EQ(render(d, hex), c_hex(d, hex)) << bits << " precision " << hex.precision;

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
  char* dir = ::mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  std::string const command = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  bool const built = std::system(command.c_str()) == 0;
  if (built) {
    auto r = RunInChild([&] {
      ::setenv("LOCPATH", dir, 1);
      if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) std::exit(2);
      char probe[16];
      std::snprintf(probe, sizeof probe, "%.1f", 1.5);
      if (std::string(probe) != "1,5") std::exit(3);  // the locale is really in force
      std::fputs(qv::format("{} {} {} {}", 1.5, 0.25f, 1e20, 1234567).c_str(), stdout);
      std::fputs(" ", stdout);
      std::fputs(qv::format("{}", qv::NumberFormat::Adapter(2.5, {NumberFormat::kHexLower, 2})).c_str(), stdout);
      std::fflush(stdout);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "1.5 0.25 1.0e+20 1234567 0x1.40p+1");
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  if (!built) GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
}

TEST(Num2Str, LargePrecisionsDoNotOverflow) {
  // A legitimate wide precision renders in full.
  std::string const wide = qv::format("{}", qv::NumberFormat::Adapter(42, {NumberFormat::kDecimal, 100}));
  EXPECT_EQ(wide, std::string(98, '0') + "42");
  std::string const hex = qv::format("{}", qv::NumberFormat::Adapter(1.0, {NumberFormat::kHexLower, 70}));
  EXPECT_EQ(hex, "0x1." + std::string(70, '0') + "p+0");
  // Precisions no string can hold fail like any oversized string, without
  // wrapping the size computation.
  for (std::uint64_t precision : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
    EXPECT_THROW((void)qv::format("{}", qv::NumberFormat::Adapter(1, {NumberFormat::kDecimal, precision})),
                 std::length_error);
    EXPECT_THROW((void)qv::format("{}", qv::NumberFormat::Adapter(1.0, {NumberFormat::kHexUpper, precision})),
                 std::length_error);
  }
}

TEST(Num2Str, OutputTooSmallEndsTheProcess) {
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
         qv::format_internal::num2str(1UL, {NumberFormat::kDecimal, std::numeric_limits<std::uint64_t>::max()}, out);
       },
       32, "bounds check failed: accessed range [0, 18446744073709551615] (18446744073709551615 elements) in span of size 32"},
  };
  for (Case const& c : cases) {
    auto r = RunInChild([&] {
      char out[64];
      c.render(qv::span<char>(out, c.room));
    });
    EXPECT_EQ(r.exit_code, 1);
    std::string const prefix = "fatal error: " + c.message + "\nat: qvbase/strings/internal/FormatImpls.cpp:";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
  }
}

TEST(FormatNumbers, ThroughTheFormatter) {
  EXPECT_EQ(qv::format("{} {} {} {}", std::int8_t{-5}, std::uint8_t{200}, std::int16_t{-300}, 70000u), "-5 200 -300 70000");
  EXPECT_EQ(qv::format("{}", kLongMin), "-9223372036854775808");
  EXPECT_EQ(qv::format("{} {}", 0.1f, 2.5), "0.1 2.5");
  EXPECT_EQ(qv::format("{}", std::byte{0xab}), "0xab");
  EXPECT_EQ(qv::format("{}", qv::NumberFormat::Adapter(std::uint16_t{10}, {NumberFormat::kHexUpper, 4})), "0x000A");
}

}  // namespace
