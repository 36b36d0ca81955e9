// qv::Result: values, failures, copies and moves, and reading a failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "qvbase/tests/ExpectCrash.h"
#include "qvbase/types/Result"
#include "testing/support/ChildProcess.h"

namespace {

using qv::Error;
using qv::Result;
using qv::testing::RunInChild;

// Builds the location line that a formatted error carries below its message, with the file name in
// quotes.
std::string result_at(int line) { return "\n  at \"qvbase/tests/ResultTest.cpp\":" + std::to_string(line); }

// Checks of a failed Result fire inside its header.
void expect_crash_in_result_header(std::function<void()> const& body, std::string const& message) {
  qv::testing::expect_crash_in(body, message, "./qvbase/types/Result");
}

// Gives the other tests one success, 42, and one failure, whose message formats to "bad 7".
Result<int> parse(bool ok) {
  if (ok) return 42;
  return Error("bad {}", 7);
}

// A success and a failure both fit in one pointer-sized word. Only the start of the formatted
// error is compared, because its location follows.
TEST(Result, VoidIsOneWord) {
  static_assert(sizeof(Result<void>) == sizeof(void*));
  Result<void> ok;
  EXPECT_TRUE(ok.is_ok());
  EXPECT_FALSE(ok.error().has_value());
  Result<void> failed = Error("no");
  EXPECT_FALSE(failed.is_ok());
  EXPECT_EQ(qv::format(*failed.error()).substr(0, 9), "error: no");
  auto fn = []() -> Result<void> { return {}; };
  EXPECT_TRUE(fn().is_ok());
}

TEST(Result, ValuesAndErrors) {
  Result<int> good = parse(true);
  ASSERT_TRUE(good.is_ok());
  EXPECT_EQ(*good, 42);
  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  // Dereferencing an rvalue Result gives an rvalue, which lets the move-only pointer be taken out.
  std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 5);

  Result<int> bad = parse(false);
  ASSERT_FALSE(bad.is_ok());
  Error e = std::move(bad).take_error();
  EXPECT_FALSE(bad.is_ok());  // still failed, with a moved-from error
  EXPECT_TRUE(bad.error()->is_moved_from());
  // Added context is printed before the older message. The 26 characters compared are "error:
  // while parsing", a line break and "  at ", which stops short of the location.
  Result<std::string> propagated = std::move(e).and_then("while parsing");
  EXPECT_EQ(qv::format(*propagated.error()).substr(0, 26), "error: while parsing\n  at ");
}

TEST(Result, References) {
  int x = 1;
  // The Result refers to x and holds no copy of it, so the assignment below changes x.
  Result<int&> r = x;
  *r = 2;
  EXPECT_EQ(x, 2);
  Result<int const&> failed = Error("missing");
  EXPECT_FALSE(failed.is_ok());
  Result<int const&> copy = failed;
  EXPECT_FALSE(copy.is_ok());
}

TEST(Result, CopiesAndMoves) {
  // The line is taken right above the statement that makes the error, so the two must stay
  // adjacent. Copies and moves must keep this location and not record their own.
  int const line = __LINE__ + 1;
  Result<std::string> failed = Error("broken");
  Result<std::string> copy = failed;
  EXPECT_EQ(qv::format(*copy.error()), "error: broken" + result_at(line));
  EXPECT_EQ(qv::format(*failed.error()), "error: broken" + result_at(line));  // the source keeps its error

  Result<std::string> moved = std::move(failed);
  EXPECT_EQ(qv::format(*moved.error()), "error: broken" + result_at(line));
  // Moving out the error must not turn the source into a success: it stays failed and prints a
  // fixed placeholder, and copying it is allowed and gives the same state.
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(qv::format(*failed.error()), "<moved-from qv::Error>");
  Result<std::string> copy_of_moved = failed;
  EXPECT_EQ(qv::format(*copy_of_moved.error()), "<moved-from qv::Error>");

  Result<std::string> ok = std::string("v");
  Result<std::string> ok_moved = std::move(ok);
  EXPECT_TRUE(ok.is_ok());  // a moved successful result stays successful
  EXPECT_EQ(*ok_moved, "v");

  // Assignments release what the target held (checked by the leak checker).
  copy = std::move(ok_moved);
  EXPECT_EQ(*copy, "v");
  copy = moved;
  EXPECT_FALSE(copy.is_ok());
  Result<void> v1 = Error("a");
  Result<void> v2 = Error("b");
  // v1 lets go of "a" and takes "b", which leaves v2 failed with a moved-from error. The copy into
  // v3 below depends on that state.
  v1 = std::move(v2);
  EXPECT_EQ(qv::format(*v1.error()).substr(0, 8), "error: b");
  v1 = Result<void>();
  EXPECT_TRUE(v1.is_ok());
  Result<void> v3 = v2;  // a copy of a moved-from failure
  EXPECT_TRUE(v3.error()->is_moved_from());
}

TEST(Result, ReadingAFailureEndsTheProcess) {
  int const line = __LINE__ + 1;
  Result<int> failed = Error("bad {}", 7);
  expect_crash_in_result_header([&] { (void)*failed; }, "accessed failed qv::Result: error: bad 7" + result_at(line));
  // The rvalue read has its own check, which must report the same text. The error is not moved out
  // in this process, so failed still holds it afterwards.
  expect_crash_in_result_header([&] { (void)*std::move(failed); },
                                "accessed failed qv::Result: error: bad 7" + result_at(line));
  int const text_line = __LINE__ + 1;
  Result<std::string> text = Error("gone");
  expect_crash_in_result_header([&] { (void)text->size(); }, "accessed failed qv::Result: error: gone" + result_at(text_line));
  // This really moves the error, so it has to follow the checks that expect "bad 7". Afterwards
  // the crash message has only the placeholder and no location.
  Result<int> moved = std::move(failed);
  expect_crash_in_result_header([&] { (void)*failed; }, "accessed failed qv::Result: <moved-from qv::Error>");
}

TEST(Result, CheckOkReportsTheGivenLocation) {
  int const made = __LINE__ + 1;
  Result<void> failed = Error("nope");
  // Two locations appear in the output: where the error was made, and the one passed to check_ok,
  // which ends the crash message. Each line variable must stay directly above the statement it
  // describes.
  int const checked = __LINE__ + 1;
  auto r = RunInChild([&] { failed.check_ok(qv::SourceLocation::current()); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "fatal error: accessed failed qv::Result: error: nope" + result_at(made) +
                       "\nat: qvbase/tests/ResultTest.cpp:" + std::to_string(checked) + "\n");
}

TEST(Result, TakingTheErrorOfASuccessEndsTheProcess) {
  Result<int> good = 1;
  // A success has no error to take, so the failure is reported as a read of an empty optional, but
  // located in the Result header.
  auto r = RunInChild([&] { (void)std::move(good).take_error(); });
  EXPECT_EQ(r.exit_code, 1);
  std::string const prefix = "fatal error: accessed empty qv::optional\nat: ./qvbase/types/Result:";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
  auto r2 = RunInChild([&] { (void)*good.error(); });
  // The first 41 characters are the whole first line with its line break. The location after it is
  // left unchecked.
  EXPECT_EQ(r2.err.substr(0, 41), "fatal error: accessed empty qv::optional\n");
}

// --- QV_TRY and QV_ASSIGN_OR_RETURN --------------------------------------------

struct Steps {
  int reached = 0;
};

// The counter goes up only after parse has succeeded, so reached tells how many calls got past the
// macro.
Result<int> twice(bool ok, Steps& steps) {
  QV_ASSIGN_OR_RETURN(int n, parse(ok));
  ++steps.reached;
  return 2 * n;
}

Result<void> checked_sum(bool first, bool second, int& sum, Steps& steps) {
  // The macro's first argument can be an existing variable, as here, or a new declaration, as on
  // the next line. The context is formatted with sum, which by then holds the first term.
  QV_ASSIGN_OR_RETURN(sum, twice(first, steps), "first term");
  QV_ASSIGN_OR_RETURN(int more, twice(second, steps), "second term of {}", sum);
  sum += more;
  // A successful Result must let control pass on to the final return.
  QV_TRY(Result<void>());
  return {};
}

Result<std::unique_ptr<int>> boxed(bool ok) {
  QV_TRY(parse(ok), "boxing {}", "{}");  // a context argument is printed as text, braces included
  return std::make_unique<int>(1);
}

Result<int> unboxed(bool ok) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<int> box, boxed(ok));  // a move-only value
  return *box;
}

TEST(ResultMacros, SuccessFlowsOnAndFailureReturnsAtTheFirstFailedStep) {
  int sum = 0;
  Steps steps;
  EXPECT_TRUE(checked_sum(true, true, sum, steps).is_ok());
  // Each term is 2 * 42 = 84, so the sum is 84 + 84 = 168, and both calls to twice count as
  // reached.
  EXPECT_EQ(sum, 168);
  EXPECT_EQ(steps.reached, 2);

  steps = {};
  sum = -1;
  Result<void> first = checked_sum(false, true, sum, steps);
  ASSERT_FALSE(first.is_ok());
  EXPECT_EQ(steps.reached, 0);  // nothing after the failed step ran
  EXPECT_EQ(sum, -1);           // and nothing was assigned
  EXPECT_EQ(first.error()->messages(), (std::vector<std::string>{"first term", "bad 7"}));

  steps = {};
  Result<void> second = checked_sum(true, false, sum, steps);
  ASSERT_FALSE(second.is_ok());
  EXPECT_EQ(steps.reached, 1);
  // The first term succeeded, so sum is already 84 when the second fails, and the context shows
  // that. A failure does not undo earlier assignments. The newest context comes first in the list.
  EXPECT_EQ(second.error()->messages(), (std::vector<std::string>{"second term of 84", "bad 7"}));

  EXPECT_EQ(*unboxed(true), 1);
  Result<int> failed = unboxed(false);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error()->messages(), (std::vector<std::string>{"boxing {}", "bad 7"}));
}

TEST(ResultMacros, ContextIsLocatedWhereTheMacroIs) {
  Steps steps;
  int sum = 0;
  Result<void> failed = checked_sum(false, true, sum, steps);
  ASSERT_FALSE(failed.is_ok());
  const std::string printed = qv::format(*failed.error());
  // The context's location is the line of the QV_ASSIGN_OR_RETURN that added it.
  EXPECT_NE(printed.find("error: first term" + result_at(152)), std::string::npos) << printed;
  // Without context the error passes on unchanged: its own location stays.
  Result<int> plain = twice(false, steps);
  ASSERT_FALSE(plain.is_ok());
  EXPECT_EQ(plain.error()->messages(), std::vector<std::string>{"bad 7"});
}

}  // namespace
