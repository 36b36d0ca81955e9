// The "{}" language and the buffer it writes into.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "qvbase/strings/FormatAdapters"
#include "testing/support/ChildProcess.h"

namespace {

using qv::SourceTracked;
using qv::testing::RunInChild;

// The arguments are "a", 1 and "c". Leading zeros in an index are accepted, so {002} picks "c". In
// "{{{}}}" the outer pairs collapse to single braces around the value, giving "{a}".
TEST(Interpolate, PlaceholdersAndBraces) {
  struct Case {
    std::string_view fmt;
    std::string expected;
  } const cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{}", "a"},
      {"{}{}{}", "a1c"},
      {"x{}y{}z", "xay1z"},
      {"{2}{0}", "ca"},
      {"{1}{}{0}{}", "1aa1"},  // explicit indices do not move the automatic counter
      {"{0}{0}", "aa"},
      {"{00}{002}", "ac"},
      {"{{}}", "{}"},
      {"a}}b", "a}b"},
      {"{{{}}}", "{a}"},
      {"}}{{", "}{"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(qv::format(c.fmt, std::string("a"), 1, "c"), c.expected) << c.fmt;
  }
}

TEST(Interpolate, MalformedFormatStringsEndTheProcessAtTheirLine) {
  // Each format string is converted on its case's line, which the crash names.
  struct Case {
    // A row's __LINE__ and its format string must stay on the same source line, because the
    // location is captured where the string converts to SourceTracked.
    int line;
    SourceTracked<std::string_view> fmt;
    std::string message;
  } const cases[] = {
      {__LINE__, "a}b", "unopened }; use }} instead"},
      {__LINE__, "}", "unopened }; use }} instead"},
      {__LINE__, "{", "unclosed {; use {{ instead"},
      {__LINE__, "x{y", "unclosed {; use {{ instead"},
      {__LINE__, "{}{", "unclosed {; use {{ instead"},
      {__LINE__, "{ 0}", "invalid index: ` 0`"},
      {__LINE__, "{0:x}", "invalid index: `0:x`"},
      {__LINE__, "{-1}", "invalid index: `-1`"},
      {__LINE__, "{+1}", "invalid index: `+1`"},
      {__LINE__, "{18446744073709551616}", "invalid index: `18446744073709551616`"},
      {__LINE__, "{18446744073709551615}",
       "bounds check failed: accessed element 18446744073709551615 in span of size 1"},
      {__LINE__, "{}{}", "bounds check failed: accessed element 1 in span of size 1"},
      {__LINE__, "{1}", "bounds check failed: accessed element 1 in span of size 1"},
  };
  for (Case const& c : cases) {
    // There is one argument, so index 1 is already out of bounds. 18446744073709551615 still
    // parses as an index and fails the bounds check, while the next larger number fails to parse.
    auto r = RunInChild([&] { (void)qv::format(c.fmt, 7); });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "fatal error: " + c.message + "\nat: qvbase/tests/FormatInterpolateTest.cpp:" +
                         std::to_string(c.line) + "\n")
        << c.fmt.value;
  }
}

TEST(Interpolate, NoArgumentsMeansNoPlaceholderProcessing) {
  // Even a doubled brace stays doubled, and an unclosed one is no error.
  EXPECT_EQ(qv::format("a{{b}"), "a{{b}");
  EXPECT_EQ(qv::format(std::string_view("{}")), "{}");
}

TEST(Buffer, IndentsLinesLazilyByDepth) {
  qv::Formatter<> f;
  // Each depth level is four spaces, so two levels give eight. The empty line gets none, and
  // nothing follows the last newline because indentation waits for text.
  f.depth = 2;
  f.write("a\nb\n\nc\n");
  EXPECT_EQ(f.to_string(), "        a\n        b\n\n        c\n");

  qv::Formatter<> g;
  g.write("x");
  // Raising the depth in mid-line leaves the current line alone: "1" follows "x" directly, and the
  // 2 after the newline is indented. The empty write adds nothing.
  g.depth = 1;
  g.print("{}\n{}", 1, 2);  // newlines in a format string indent what follows
  g.write("");
  EXPECT_EQ(g.to_string(), "x1\n    2");
}

TEST(Buffer, StringsAreWrittenAsTheyAre) {
  qv::Formatter<> f;
  f.depth = 1;
  f.write("\n");
  f.print(std::string("p\nq"));  // the pending indentation, then no indenting inside
  EXPECT_EQ(f.to_string(), "\n    p\nq");
}

TEST(Buffer, AttachedToACallersString) {
  std::string text = "prefix:";
  qv::Formatter<> f(text);
  f.print("{}-{}", 1, 2);
  // Position counts from where this formatter started, so the seven characters of "prefix:" are
  // not included. The same start keeps them out of to_string().
  EXPECT_EQ(f.position(), 3u);
  EXPECT_EQ(text, "prefix:1-2");
  EXPECT_EQ(f.to_string(), "1-2");
  EXPECT_EQ(text, "prefix:1-2");  // the caller's string is left alone
  f.write("own");                 // the buffer now writes into its own string
  EXPECT_EQ(f.to_string(), "own");
  EXPECT_EQ(text, "prefix:1-2");

  std::string cut = "abcdef";
  qv::Formatter<> g(cut);
  // The formatter started at offset 6, which now lies beyond the two remaining characters, so
  // taking its part of the string throws.
  cut.resize(2);
  EXPECT_THROW((void)g.to_string(), std::out_of_range);
}

TEST(Buffer, DirectWriteKeepsWhatTheWriterReports) {
  qv::Formatter<> f;
  f.depth = 1;
  // The callback gets the eight characters asked for and reports two, so the other six are
  // dropped. The indentation is written ahead of that room and does not use it up.
  f.direct_write(8, [](qv::span<char> room) {
    EXPECT_EQ(room.size(), 8u);
    room[0] = 'o';
    room[1] = 'k';
    return std::size_t{2};
  });
  EXPECT_EQ(f.to_string(), "    ok");
}

TEST(FnRef, CallsFunctionsAndCallables) {
  int calls = 0;
  auto add = [&calls](int n) { calls += n; };
  qv::FnRef<void(int)> ref(add);
  ref(2);
  ref(3);
  EXPECT_EQ(calls, 5);
  // The unary plus turns the lambda into a plain function pointer, which covers the function case.
  qv::FnRef<int(int)> plain(+[](int x) { return x * 2; });
  EXPECT_EQ(plain(21), 42);
  qv::FnRef<void()> discard([] { return 5; });  // any result for a void signature
  discard();
  // Two words leave no space for a larger callable, which is why `add` above is a named object
  // that outlives its reference.
  static_assert(sizeof(qv::FnRef<void()>) == 2 * sizeof(void*));
}

}  // namespace
