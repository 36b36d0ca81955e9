// qv::span and qv::vector: views, sub-views and the exact bounds messages.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qvbase/tests/ExpectCrash.h"
#include "qvbase/types/Span"
#include "qvbase/types/Vector"
#include "testing/support/ChildProcess.h"

namespace {

using qv::span;
using qv::testing::expect_crash_in;
using qv::testing::RunInChild;

// Used for sizes and counts at the top of the range, where adding an offset wraps around modulo
// 2^64.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

std::string at_this_file(int line) { return "\nat: qvbase/tests/SpanTest.cpp:" + std::to_string(line) + "\n"; }

// Compares all of stderr, so message, file and line must match exactly. The tests that use
// expect_crash_in name only a file and leave the line open.
void expect_crash(std::function<void()> const& body, std::string const& expected_err) {
  auto r = RunInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, expected_err);
}

TEST(Span, ViewsContiguousStorage) {
  std::vector<int> v{1, 2, 3, 4};
  span<int> s(v);
  EXPECT_EQ(s.size(), 4u);
  s[1] = 20;
  EXPECT_EQ(v[1], 20);
  // A span converts to one over const elements that views the same memory, so the 20 written
  // through s is visible in it.
  span<int const> c = s;
  EXPECT_EQ(c.at(1), 20);
  std::array<int, 2> a{5, 6};
  EXPECT_EQ(span<int const>(a).size(), 2u);
  int raw[3] = {7, 8, 9};
  EXPECT_EQ(span(raw).back(), 9);
  std::string text = "abc";
  EXPECT_EQ(span<char const>(text).size(), 3u);
  // Just a pointer and a size: the span does not own its elements, so the storage has to outlive
  // it.
  EXPECT_EQ(sizeof(span<int>), 2 * sizeof(void*));
}

TEST(Span, SubViewsAndSplit) {
  std::vector<int> v{0, 1, 2, 3, 4};
  span<int const> s(v);
  EXPECT_EQ(s.subspan(2).size(), 3u);
  EXPECT_EQ(s.subspan(2)[0], 2);
  EXPECT_EQ(s.subspan(1, 2).size(), 2u);
  EXPECT_EQ(s.subspan(5).size(), 0u);   // offset == size is the empty tail
  EXPECT_EQ(s.subspan(5, 0).size(), 0u);
  // The split gives [0, 2) and [2, 5), so tail[0] is the element at index 2. Splitting at the size
  // is allowed and leaves the second part empty.
  auto [head, tail] = s.split_at(2);
  EXPECT_EQ(head.size(), 2u);
  EXPECT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0], 2);
  auto [all, none] = s.split_at(5);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_TRUE(none.empty());
}

TEST(Span, OutOfRangeMessages) {
  // The messages print raw unsigned arithmetic. subspan(5) on four elements takes 4 - 5 as its
  // count, which wraps to 2^64 - 1, and the end 5 + (2^64 - 1) wraps to 4. subspan(3, 2^64 - 2)
  // shows the end as 1 for the same reason, so a check on the end alone would let it through.
  std::vector<int> v(4);
  span<int> s(v);
  // Each case's access sits on the case's own line, which the message names.
  struct Case {
    int line;
    std::function<void()> body;
    std::string message;
  } const cases[] = {
      {__LINE__, [&] { (void)span<int>(v.data(), 3).at(3); },
       "bounds check failed: accessed element 3 in span of size 3"},
      {__LINE__, [&] { (void)s.subspan(5); },
       "bounds check failed: accessed range [5, 4] (18446744073709551615 elements) in span of size 4"},
      {__LINE__, [&] { (void)s.subspan(2, 3); },
       "bounds check failed: accessed range [2, 5] (3 elements) in span of size 4"},
      // An end beyond 2^64 must not wrap back into range.
      {__LINE__, [&] { (void)s.subspan(3, kAllOnes - 1); },
       "bounds check failed: accessed range [3, 1] (18446744073709551614 elements) in span of size 4"},
      {__LINE__, [&] { (void)s.split_at(6); },
       "bounds check failed: accessed range [0, 6] (6 elements) in span of size 4"},
      {__LINE__, [&] { (void)s.first(5); },
       "bounds check failed: accessed range [0, 5] (5 elements) in span of size 4"},
      {__LINE__, [&] { (void)span<int>().at(0); },
       "bounds check failed: accessed element 0 in span of size 0"},
  };
  for (auto const& c : cases) expect_crash(c.body, "fatal error: " + c.message + at_this_file(c.line));
}

TEST(Span, ReportsTheCallersLine) {
  std::vector<int> v(2);
  // The call must stay on the line right after this one, because at() reports the line of its
  // caller.
  int const line = __LINE__ + 1;
  expect_crash([&] { (void)span<int>(v).at(7); },
               "fatal error: bounds check failed: accessed element 7 in span of size 2" + at_this_file(line));
}

// The index operator reports a place in the span header, unlike at(), so its message does not lead
// to the caller.
TEST(Span, IndexOperatorReportsTheHeader) {
  std::vector<int> v(2);
  expect_crash_in([&] { (void)span<int>(v)[2]; }, "bounds check failed: accessed element 2 in span of size 2",
                  "./qvbase/types/Span");
}

// With all three values at 2^64 - 1, the end wraps to 2^64 - 2 and the text outgrows the limit.
// The assertion on the length keeps the test meaningful: a text that fits would prove nothing
// about the cut.
TEST(Span, BoundsMessageIsCutAt127Characters) {
  std::string const full = "bounds check failed: accessed range [18446744073709551615, 18446744073709551614] "
                           "(18446744073709551615 elements) in span of size 18446744073709551615";
  ASSERT_GT(full.size(), 127u);
  expect_crash([] { qv::span_internal::bounds_check_fail(kAllOnes, kAllOnes, kAllOnes, {}); },
               "fatal error: " + full.substr(0, 127) + "\nat: <unknown>:0\n");
}

TEST(Vector, AtIsGuarded) {
  qv::vector<int> v{1, 2, 3};
  EXPECT_EQ(v.at(2), 3);
  v.at(0) = 10;
  EXPECT_EQ(v[0], 10);
  // The guarded vector can be used where a std::vector const& is expected, and the size read that
  // way is the same.
  std::vector<int> const& base = v;
  EXPECT_EQ(base.size(), 3u);
  expect_crash_in([&] { (void)v.at(3); }, "bounds check failed: accessed element 3 in span of size 3",
                  "./qvbase/types/Vector");
  // The const overload needs its own check, and an empty vector refuses even index 0.
  qv::vector<int> const empty;
  expect_crash_in([&] { (void)empty.at(0); }, "bounds check failed: accessed element 0 in span of size 0",
                  "./qvbase/types/Vector");
}

}  // namespace
