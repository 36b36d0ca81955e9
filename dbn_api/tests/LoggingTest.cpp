// The verbosity level and the runtime family's log lines.
//
// The level and the host and rank tags are read while the libraries load, so
// the load-time cases run this test binary again in a child with the
// environment under test; the probe below answers before any test runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "dbn_api/tests/TestSupport.h"
#include "kivo/dbn_api/Logging"

extern char** environ;

namespace kivo::dbn_api::test {
namespace {

constexpr char kProbe[] = "KIVO_DBN_LOG_PROBE";

// In a probe run: print the level on stdout, write one info line, and leave.
[[maybe_unused]] int const probe = [] {
  if (std::getenv(kProbe) != nullptr) {
    std::printf("%d\n", kivo::logging::verbose_level);
    std::fflush(stdout);
    KIVO_INFO("probe");
    std::_Exit(0);
  }
  return 0;
}();

// Runs this binary as a probe with `vars` set (nullopt: unset) over the
// current environment.
qv::testing::ChildResult RunProbe(std::map<std::string, std::optional<std::string>> const& vars) {
  return qv::testing::RunInChild([&] {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (!vars.contains(name)) env.push_back(entry);
    }
    for (auto const& [name, value] : vars) {
      if (value) env.push_back(name + "=" + *value);
    }
    env.push_back(std::string(kProbe) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    ::execve(self, argv, envp.data());
    std::_Exit(127);
  });
}

TEST(VerbosityTest, LevelFromTheEnvironmentAtLoad) {
  struct Case {
    std::optional<std::string> value;
    int level;
  };
  for (Case const& c : {Case{std::nullopt, 0}, Case{"2", 2}, Case{"7", 3}, Case{"-4", 0}, Case{" 2", 2},
                        Case{"+3", 3}, Case{"2abc", 2}, Case{"0", 0}, Case{"1", 1}}) {
    auto r = RunProbe({{"KIVO_RUNTIME_VERBOSE", c.value}, {"HOSTNAME", "h"}, {"PMI_RANK", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::to_string(c.level) + "\n") << c.value.value_or("(unset)");
    EXPECT_EQ(r.err, c.level >= 1 ? "[kivo_runtime][host:h][info]: probe\n" : "")
        << c.value.value_or("(unset)");
  }
}

// A value without a level must not end the process while a library loads: it
// is taken as 0, with one warning.
TEST(VerbosityTest, ValueWithoutALevelIsZeroWithAWarning) {
  for (std::string value : {"abc", "", "99999999999", "-99999999999", "+"}) {
    auto r = RunProbe({{"KIVO_RUNTIME_VERBOSE", value}, {"HOSTNAME", "h"}, {"PMI_RANK", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0) << value;
    EXPECT_EQ(r.out, "0\n") << value;
    EXPECT_EQ(r.err, "[kivo_runtime][host:h][warn]: Ignoring KIVO_RUNTIME_VERBOSE=\"" + value +
                         "\": not a decimal integer in the 32-bit range; verbosity stays 0\n")
        << value;
  }
}

TEST(LogLineTest, HostAndRankTagsFromTheEnvironmentAtLoad) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> rank;
    std::string line;
  };
  for (Case const& c : {Case{"node7", std::nullopt, "[kivo_runtime][host:node7][info]: probe\n"},
                        Case{"node7", "3", "[kivo_runtime][host:node7][rank:3][info]: probe\n"},
                        Case{std::nullopt, "0", "[kivo_runtime][host:NoEnvVar][rank:0][info]: probe\n"},
                        Case{"n", "", "[kivo_runtime][host:n][rank:][info]: probe\n"}}) {
    auto r = RunProbe({{"KIVO_RUNTIME_VERBOSE", "1"}, {"HOSTNAME", c.host}, {"PMI_RANK", c.rank}});
    EXPECT_EQ(r.err, c.line);
  }
}

// A tag is part of every line: a control character in it must not start a
// line of its own, and a huge value must not bloat every line.
TEST(LogLineTest, TagsLoseControlCharactersAndAreCapped) {
  const std::string long_host(200, 'h');
  struct Case {
    std::string host;
    std::optional<std::string> rank;
    std::string line;
  };
  for (Case const& c :
       {Case{"node7\n[kivo_runtime][host:x][error]: forged", std::nullopt,
             "[kivo_runtime][host:node7[kivo_runtime][host:x][error]: forged][info]: probe\n"},
        Case{"a\tb\rc\x7f" "d", "1\n2", "[kivo_runtime][host:abcd][rank:12][info]: probe\n"},
        Case{long_host, "3", "[kivo_runtime][host:" + long_host.substr(0, 64) + "][rank:3][info]: probe\n"}}) {
    auto r = RunProbe({{"KIVO_RUNTIME_VERBOSE", "1"}, {"HOSTNAME", c.host}, {"PMI_RANK", c.rank}});
    EXPECT_EQ(r.err, c.line);
  }
}

TEST(LogLineTest, TagsDoNotFollowLaterChangesOfTheEnvironment) {
  std::string const expected = "[kivo_runtime][host:" + kivo::host + "]" + kivo::rank + "[warn]: still\n";
  auto r = qv::testing::RunInChild([] {
    ::setenv("HOSTNAME", "changed-host", 1);
    ::setenv("PMI_RANK", "77", 1);
    KIVO_WARN("still");
  });
  EXPECT_EQ(r.err, expected);
}

TEST(LogLineTest, LevelsShownAtEachVerbosity) {
  std::string const prefix = "[kivo_runtime][host:" + kivo::host + "]" + kivo::rank;
  for (int level = 0; level <= 3; ++level) {
    auto r = qv::testing::RunInChild([level] {
      kivo::logging::verbose_level = level;
      KIVO_TRACE("t {}", 1);
      KIVO_DEBUG("d");
      KIVO_INFO("i");
      KIVO_WARN("w");
      KIVO_ERROR("e {}", "x");
    });
    std::string expected;
    if (level >= 3) expected += prefix + "[trace]: t 1\n";
    if (level >= 2) expected += prefix + "[debug]: d\n";
    if (level >= 1) expected += prefix + "[info]: i\n";
    expected += prefix + "[warn]: w\n" + prefix + "[error]: e x\n";
    EXPECT_EQ(r.err, expected) << "verbosity " << level;
  }
}

TEST(LogLineTest, FatalAndAssertUseTheShortFormAndEndTheProcess) {
  ExpectEnds([] { KIVO_FATAL("gone {}", 7); }, "[kivo_runtime] [error]: gone 7\n");
  ExpectAssert([] { KIVO_ASSERT(1 + 1 == 3, "arithmetic {}", "broke"); }, "dbn_api/tests/LoggingTest.cpp",
               "1 + 1 == 3", "arithmetic broke");
  // A message without arguments is taken as it is.
  ExpectEnds([] { KIVO_FATAL("braces {} stay"); }, "[kivo_runtime] [error]: braces {} stay\n");
}

}  // namespace
}  // namespace kivo::dbn_api::test
