// Checks a crash report raised where the test cannot name the line (inside a
// header or a library source): the exact message and file, some line, and the
// report's closing newline, with exit status 1.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/support/ChildProcess.h"

namespace qv::testing {

inline void expect_crash_in(std::function<void()> const& body, std::string const& message, std::string const& file) {
  ChildResult const r = RunInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  std::string const prefix = "fatal error: " + message + "\nat: " + file + ":";
  ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  EXPECT_GT(std::stoi(r.err.substr(prefix.size())), 0);
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace qv::testing
