// Runs code that is expected to end the process through the base logger and
// checks what it wrote: the exact first line of the record (level letter,
// process id, component, message) and the exit status.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qvbase/sys/Process"
#include "testing/support/ChildProcess.h"

namespace qv::spec::testing {

struct Death {
  qv::testing::ChildResult result;
  // As log records print it: the id captured when the base library was
  // loaded, which a forked child shares with its parent.
  std::string pid = std::to_string(qv::kPid);
};

inline Death RunToDeath(const std::function<void()>& body) {
  Death death;
  death.result = qv::testing::RunInChild(body);
  return death;
}

// The first line of a record from a file of the architecture library, which
// belongs to no named component.
inline std::string RecordLine(char level, const Death& death, std::string_view message) {
  return std::string(1, level) + death.pid + "[unknown] " + std::string(message) + "\n";
}

// A Fatal record (followed by its stack trace) and exit status 1.
inline void ExpectFatal(const Death& death, std::string_view message) {
  ASSERT_TRUE(death.result.exited) << "killed by signal " << death.result.signal << "\n" << death.result.err;
  EXPECT_EQ(death.result.exit_code, 1);
  const std::string line = RecordLine('F', death, message);
  EXPECT_EQ(death.result.err.substr(0, line.size()), line) << death.result.err;
  EXPECT_GT(death.result.err.size(), line.size()) << "no stack trace after the record";
}

// A check failure: a Fatal record whose text is "check-fail: <message>".
inline void ExpectCheckFail(const Death& death, std::string_view message) {
  ExpectFatal(death, "check-fail: " + std::string(message));
}

// Exactly one Error record on stderr and exit status 1.
inline void ExpectErrorExit(const Death& death, std::string_view message) {
  ASSERT_TRUE(death.result.exited) << "killed by signal " << death.result.signal;
  EXPECT_EQ(death.result.exit_code, 1);
  EXPECT_EQ(death.result.err, RecordLine('E', death, message));
}

}  // namespace qv::spec::testing
