// Source locations, the crash path and qv::ceildiv.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "qvbase/math/Ints"
#include "qvbase/tests/ExpectCrash.h"
#include "qvbase/types/Crash"
#include "qvbase/types/SourceLocation"
#include "testing/support/ChildProcess.h"

namespace {

using qv::SourceLocation;
using qv::testing::RunInChild;

// A default argument is evaluated where the function is called, so the returned location names the
// caller and not this line.
SourceLocation here(SourceLocation where = SourceLocation::current()) { return where; }

// The location is recorded while the argument is converted to the wrapper type, so callers pass
// plain text and the parameter list needs no separate location.
std::uint32_t tracked_line(qv::SourceTracked<std::string_view> text) { return text.location.line(); }

TEST(SourceLocation, CurrentNamesTheCallerOfTheFunctionUsingItAsDefault) {
  std::uint32_t const line = __LINE__ + 1;
  SourceLocation const where = here();
  EXPECT_TRUE(where.has_value());
  EXPECT_STREQ(where.file_name(), "qvbase/tests/SourceLocationTest.cpp");
  EXPECT_EQ(where.line(), line);
  // A location is one pointer to a record kept elsewhere, so it is cheap to pass by value, but the
  // record must outlive it.
  EXPECT_EQ(sizeof(SourceLocation), sizeof(void*));
}

TEST(SourceLocation, SourceTrackedRecordsTheConvertingCallSite) {
  std::uint32_t const line = __LINE__ + 1;
  EXPECT_EQ(tracked_line("text"), line);
}

TEST(SourceLocation, AbsentLocationsShowUnknown) {
  static constexpr SourceLocation::Record kLineZero{"some/file.cpp", "f", 0, 3};
  for (SourceLocation where : {SourceLocation(), SourceLocation(&kLineZero)}) {
    EXPECT_FALSE(where.has_value());
    EXPECT_STREQ(where.file_name(), "<unknown>");
    EXPECT_EQ(where.line(), 0u);
  }
  EXPECT_STREQ(SourceLocation::kUnknownSourceLocation, "<unknown>");
}

// The crash path: two lines on stderr, status 1, no exit handlers.
TEST(CrashPath, WritesTwoLinesAndQuickExits) {
  // The function name and the column, 7, never show up in the expected output; only file and line
  // are printed.
  static constexpr SourceLocation::Record kLocated{"qvbase/x/File.cpp", "void f()", 42, 7};
  static constexpr SourceLocation::Record kLineZero{"qvbase/x/File.cpp", "void f()", 0, 7};
  struct Case {
    std::string_view message;
    SourceLocation where;
    std::string expected;
  } const cases[] = {
      {"boom", SourceLocation(&kLocated), "fatal error: boom\nat: qvbase/x/File.cpp:42\n"},
      {"no location", SourceLocation(), "fatal error: no location\nat: <unknown>:0\n"},
      {"line zero", SourceLocation(&kLineZero), "fatal error: line zero\nat: <unknown>:0\n"},
      {"", SourceLocation(&kLocated), "fatal error: \nat: qvbase/x/File.cpp:42\n"},
  };
  for (Case const& c : cases) {
    auto r = RunInChild([&] {
      // This handler writes to stderr, so if it ran, its text would break the exact comparison of
      // r.err.
      std::atexit([] { std::fputs("exit handler ran\n", stderr); });
      std::fputs("buffered stdout", stdout);  // quick exit does not flush it
      qv::qvbase_internal::crash(c.message, c.where);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.expected);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CrashPath, LongMessageIsWrittenWhole) {
  // All 100000 characters must come through, so the crash path may not copy the message into a
  // buffer of fixed size. Bounds messages are different: they are cut before they get this far.
  std::string const message(100000, 'x');
  auto r = RunInChild([&] { qv::qvbase_internal::crash(message, SourceLocation()); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "fatal error: " + message + "\nat: <unknown>:0\n");
}

TEST(CrashPath, PublicEntryReportsItsCaller) {
  int const line = __LINE__ + 1;
  auto r = RunInChild([] { qv::crash("invariant broken"); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "fatal error: invariant broken\nat: qvbase/tests/source_location_test.cpp:" +
                       std::to_string(line) + "\n");
}

// The edge rows catch the usual shortcuts. Adding b - 1 first would wrap for the largest value
// divided by 2 and give 0 instead of 2^63, and 1 + (a - 1) / b would go wrong for a = 0.
TEST(Ceildiv, RoundsUp) {
  struct Case {
    std::uint64_t a, b, expected;
  } const cases[] = {
      {7, 2, 4},
      {8, 2, 4},
      {0, 5, 0},
      {1, 1, 1},
      {1, 7, 1},
      {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), 2, std::uint64_t{1} << 63},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 1},
  };
  for (Case const& c : cases) EXPECT_EQ(qv::ceildiv(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(Ceildiv, MixedWidthsUseTheWiderType) {
  // 255 / 2 is 127.5 and rounds up to 128. In the second case 65535 / 255 is exactly 257, which
  // would not fit the narrower operand's eight bits.
  std::uint8_t const a = 255;
  std::uint32_t const b = 2;
  static_assert(std::is_same_v<decltype(qv::ceildiv(a, b)), std::uint32_t>);
  static_assert(std::is_same_v<decltype(qv::ceildiv(std::uint64_t{1}, std::uint16_t{1})), std::uint64_t>);
  EXPECT_EQ(qv::ceildiv(a, b), 128u);
  EXPECT_EQ(qv::ceildiv(std::uint16_t{65535}, std::uint8_t{255}), 257u);
  static_assert(qv::ceildiv(10u, 3u) == 4u);
}

TEST(Ceildiv, DivisionByZeroCrashesAtTheHeader) {
  qv::testing::expect_crash_in(
      [] {
        // Reading the divisor from a volatile keeps the compiler from knowing that it is zero, so
        // the check is exercised at run time.
        unsigned volatile zero = 0;
        (void)qv::ceildiv(1u, static_cast<unsigned>(zero));
      },
      "division by zero", "./qvbase/math/Ints");
}

}  // namespace
