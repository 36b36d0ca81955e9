/*
 * Checks that RunInChild reports a child's normal exit, exit code and stderr text, and that
 * __FILE__ expands to a relative path.
 */
#include <gtest/gtest.h>
#include "testing/support/ChildProcess.h"
#include <cstdio>
#include <cstdlib>
TEST(Smoke, ChildProcess) {
  auto r = qv::testing::RunInChild([] { std::fputs("x", stderr); std::exit(3); });
  EXPECT_TRUE(r.exited); EXPECT_EQ(r.exit_code, 3); EXPECT_EQ(r.err, "x");
  EXPECT_STREQ(__FILE__, "qvbase/tests/smoke_test.cpp");
}
