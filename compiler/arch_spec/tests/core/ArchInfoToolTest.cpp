// The arch_info tool end to end: name in, selected generation and the version
// table out.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/support/DeathOutput.h"
#include "testing/support/ChildProcess.h"

namespace qv::spec {
namespace {

// Looks for the tool under QV_TEST_BINARY_DIR, or under the current directory when that is unset.
// name is passed as a single argument, even when empty. _exit(127) is reached only if execl fails,
// and 127 matches neither of the exit codes 0 and 1 expected below.
qv::testing::ChildResult RunTool(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_BINARY_DIR");
  const std::string tool = std::string(dir != nullptr ? dir : ".") + "/bin/arch_spec_arch_info";
  return qv::testing::RunInChild([&] {
    ::execl(tool.c_str(), tool.c_str(), name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
}

const char kTable[] =
    "known versions:\n"
    "  2 qv1 qo\n"
    "  2.1 qv2 qot\n"
    "  3 qv3 jy\n"
    "  4 qv4 jye\n"
    "  5 - wz (unsupported)\n"
    "  6 - xv (unsupported)\n";

TEST(ArchInfoTool, PrintsTheSelectedGenerationAndTheVersions) {
  struct Case {
    const char* name;
    const char* selected;
  };
  // The case of the argument doesn't matter, but the name is printed in lower case: QV2 gives qv2.
  for (const Case& c : {Case{"qv3", "selected qv3: version 3, code name jy\n"},
                        Case{"QV2", "selected qv2: version 2.1, code name qot\n"},
                        Case{"Qv1", "selected qv1: version 2, code name qo\n"},
                        Case{"qv4", "selected qv4: version 4, code name jye\n"}}) {
    const auto r = RunTool(c.name);
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.selected) + kTable);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ArchInfoTool, RefusesNamesThatAreNoProductNames) {
  struct Case {
    const char* name;
    const char* message;
  };
  // jy stands in the version table as a code name, yet it is refused, since the argument has to be
  // a product name.
  for (const Case& c :
       {Case{"native",
             "Architecture autodetection is not supported. Please specify --arch explicitly (e.g., "
             "--arch qv2, --arch qv3, etc.)"},
        Case{"jy", "Invalid architecture version in --arch: \"jy\""},
        Case{"", "Can't determine target architecture version. Did you forget to specify --arch?"}}) {
    const auto r = RunTool(c.name);
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // A new process: its records carry its own process id.
    EXPECT_EQ(r.err.substr(0, 1), "E") << r.err;
    const std::string tail = std::string("[unknown] ") + c.message + "\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // The first character after the leading E that is no digit must be the bracket opening the
    // tail, so nothing but digits can stand between them.
    EXPECT_EQ(r.err.find_first_not_of("0123456789", 1), r.err.size() - tail.size());
  }
}

}  // namespace
}  // namespace qv::spec
