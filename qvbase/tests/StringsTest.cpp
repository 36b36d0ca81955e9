/*
 * Drives the string helpers through tables of inputs and exact expected outputs: case conversion,
 * in-place replacement, readable sizes and durations, and the escaping of NUL bytes. Most tests
 * loop over their rows in this process. Replacements that must be refused run in a child instead,
 * since they end the process, and the parent checks the exit status and the start of stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qvbase/strings/Strings"
#include "testing/support/ChildProcess.h"

namespace {

// One input with its expected result in each of the four styles. A failing row is identified by
// its input.
struct CaseRow {
  char const* input;
  char const* pascal;
  char const* camel;
  char const* snake;
  char const* screaming;
};

// Pascal and camel drop separators and raise the letter after them, but leave other letters alone:
// FOO_BAR becomes FOOBAR. Camel does not touch the first letter, so FooBar stays. The snake forms
// turn each separator byte into one underscore, so a doubled one stays doubled. In a run of
// capitals the last one starts the next word if a small letter follows: XMLParser gives
// xml_parser.
constexpr CaseRow kCaseRows[] = {
    {"fooBar", "FooBar", "fooBar", "foo_bar", "FOO_BAR"},
    {"FooBar", "FooBar", "FooBar", "foo_bar", "FOO_BAR"},
    {"foo-bar baz", "FooBarBaz", "fooBarBaz", "foo_bar_baz", "FOO_BAR_BAZ"},
    {"getXMLNodeName", "GetXMLNodeName", "getXMLNodeName", "get_xml_node_name", "GET_XML_NODE_NAME"},
    {"fooBar2Baz", "FooBar2Baz", "fooBar2Baz", "foo_bar2_baz", "FOO_BAR2_BAZ"},
    {"v2Api", "V2Api", "v2Api", "v2_api", "V2_API"},
    {"FOO_BAR", "FOOBAR", "FOOBAR", "foo_bar", "FOO_BAR"},
    {"IOError", "IOError", "IOError", "io_error", "IO_ERROR"},
    {"aB", "AB", "aB", "a_b", "A_B"},
    {"foo__bar", "FooBar", "fooBar", "foo__bar", "FOO__BAR"},
    {"_a", "A", "a", "_a", "_A"},
    {"XMLParser", "XMLParser", "XMLParser", "xml_parser", "XML_PARSER"},
    {"AB1c", "AB1c", "AB1c", "ab_1c", "AB_1C"},
    {"", "", "", "", ""},
    {"x", "X", "x", "x", "X"},
    {"Q", "Q", "Q", "q", "Q"},
    // Bytes from 128 up separate words like any other non-alphanumeric byte.
    {"caf\xc3\xa9time", "CafTime", "cafTime", "caf__time", "CAF__TIME"},
    // A separator in the last position is kept as part of the last word.
    {"a_", "A_", "a_", "a_", "A_"},
    {"-", "-", "-", "-", "-"},
};

TEST(StringsTest, CaseConversions) {
  for (CaseRow const& row : kCaseRows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(qv::to_pascal(row.input), row.pascal);
    EXPECT_EQ(qv::to_camel(row.input), row.camel);
    EXPECT_EQ(qv::to_snake(row.input), row.snake);
    EXPECT_EQ(qv::to_screaming_snake(row.input), row.screaming);
  }
}

struct ReplaceRow {
  char const* buf;
  char const* replacement;
  std::size_t pos;
  std::size_t count;
  char const* expected;
};

// As a count this means "up to the end of the string".
constexpr std::size_t kToEnd = std::string::npos;

// In the growing row, "bc" is replaced by four characters, so "def" has to move two places right
// before it could be overwritten: abcdef becomes a1234def.
constexpr ReplaceRow kReplaceRows[] = {
    {"hello world", "there", 6, 5, "hello there"},
    {"abc", "XY", 1, 0, "aXYbc"},        // count 0 inserts
    {"abcdef", "", 1, 3, "aef"},         // empty replacement erases
    {"abc", "de", 3, 0, "abcde"},        // at the end appends
    {"abcdef", "1234", 1, 2, "a1234def"},  // longer: the tail moves right
    {"abcdef", "Z", 2, kToEnd, "abZ"},   // all ones: to the end
    {"", "x", 0, kToEnd, "x"},
};

TEST(StringsTest, ReplaceSubstringInPlace) {
  for (ReplaceRow const& row : kReplaceRows) {
    std::string buf = row.buf;
    std::string& result = qv::replace_substring_in_place(buf, row.replacement, row.pos, row.count);
    // The function returns the caller's own string by reference, not a copy.
    EXPECT_EQ(&result, &buf);
    EXPECT_EQ(buf, row.expected) << row.buf << " pos " << row.pos;
  }
}

struct ReplaceFailure {
  std::size_t pos;
  std::size_t count;
  char const* message;
};

TEST(StringsTest, ReplaceOutsideTheStringEndsTheProcess) {
  // A position equal to the size is valid, as the appending row above shows, but one past it is
  // refused even with a count of 0. With position 5 the all-ones count is printed as it stands,
  // and 5 + (2^64 - 1) wraps to the end shown, 4.
  constexpr ReplaceFailure kFailures[] = {
      {4, 0, "bounds check failed: accessed range [4, 4] (0 elements) in span of size 3"},
      {2, 2, "bounds check failed: accessed range [2, 4] (2 elements) in span of size 3"},
      {5, kToEnd,
       "bounds check failed: accessed range [5, 4] (18446744073709551615 elements) in span of size 3"},
      // pos + count wraps around; the range must still be refused.
      {1, kToEnd - 1,
       "bounds check failed: accessed range [1, 18446744073709551615] (18446744073709551614 elements) "
       "in span of size 3"},
  };
  for (ReplaceFailure const& f : kFailures) {
    auto r = qv::testing::RunInChild([&] {
      std::string buf = "abc";
      qv::replace_substring_in_place(buf, "x", f.pos, f.count);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    std::string const prefix = std::string("fatal error: ") + f.message + "\nat: qvbase/strings/Strings.cpp:";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
  }
}

TEST(StringsTest, ReplacementInsideTheBufferEndsTheProcess) {
  auto r = qv::testing::RunInChild([] {
    std::string buf = "abcdef";
    // The replacement views "cd" inside the very buffer being edited. Moving the tail could change
    // those bytes before they are copied, so any overlap is refused.
    qv::replace_substring_in_place(buf, std::string_view(buf).substr(2, 2), 0, 1);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  std::string const prefix =
      "fatal error: cannot pass substring of buf as the replacement\nat: qvbase/strings/Strings.cpp:";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
}

TEST(StringsTest, ReadableBytes) {
  struct Row {
    unsigned long bytes;
    char const* text;
  };
  // A unit is used only above its threshold, not at it: 1024 stays in bytes, and 1025 is the first
  // value in KB. GB is the largest unit, so the top value prints as 2^64 / 2^30 = 17179869184.
  constexpr Row kRows[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048576, "1024.00 KB"},
      {1048577, "1.00 MB"},
      {5ul << 30, "5.00 GB"},
      {std::numeric_limits<unsigned long>::max(), "17179869184.00 GB"},
  };
  for (Row const& row : kRows) EXPECT_EQ(qv::readable_bytes(row.bytes), row.text) << row.bytes;
}

TEST(StringsTest, ReadableDuration) {
  struct Row {
    double seconds;
    char const* text;
  };
  // Here too a value exactly on a limit keeps the smaller unit: 3600 is 60.00 min and 1.0 is
  // 1000.00 ms. Negative numbers and NaN are greater than no limit, so they fall through to
  // nanoseconds: -3 becomes -3000000000.00 ns.
  const Row kRows[] = {
      {90, "1.50 min"},
      {3600, "60.00 min"},
      {7200.5, "2.00 hr"},
      {1.0, "1000.00 ms"},
      {2.25, "2.25 sec"},
      {0.5, "500.00 ms"},
      {0.0005, "500.00 us"},
      {0.0000005, "500.00 ns"},
      {0, "0.00 ns"},
      {-3, "-3000000000.00 ns"},
      {std::nan(""), "nan ns"},
  };
  for (Row const& row : kRows) EXPECT_EQ(qv::readable_duration(row.seconds), row.text) << row.seconds;
}

TEST(StringsTest, NulEscapedChangesOnlyNuls) {
  using namespace std::string_literals;
  struct Row {
    std::string text;
    std::string shown;
  };
  // The s suffix keeps the literal's full length. Without it the string would end at the first
  // NUL, and the rows would not test anything. Quotes, backslashes, line breaks and the byte 0xff
  // must pass through unchanged.
  const Row kRows[] = {
      {"", ""},
      {"plain \"quoted\" \\ name\n\xff", "plain \"quoted\" \\ name\n\xff"},
      {"a\0b"s, "a\\u0000b"},
      {"\0\0"s, "\\u0000\\u0000"},
      {"tail\0"s, "tail\\u0000"},
  };
  for (Row const& row : kRows) EXPECT_EQ(qv::nul_escaped(row.text), row.shown) << row.shown;
}

}  // namespace
