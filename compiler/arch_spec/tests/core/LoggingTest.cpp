/*
 * Exercises check, unreachable and error by running them in separate processes and comparing what
 * comes out on stderr. A failed check and unreachable end the process, while error writes its
 * record and lets the caller go on. Message text is passed through literally, so braces must
 * survive unchanged.
 */
#include "compiler/arch_spec/Logging"

#include <cstdio>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec {
namespace {

using testing::ExpectCheckFail;
using testing::ExpectFatal;
using testing::RunToDeath;

TEST(Logging, CheckActsOnlyWhenTheConditionFails) {
  const auto quiet = qv::testing::RunInChild([] { check(true, "never shown"); });
  EXPECT_TRUE(quiet.exited);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
  ExpectCheckFail(RunToDeath([] { check(false, "Illegal arch feature access"); }),
                  "Illegal arch feature access");
  // The message is no format string.
  ExpectCheckFail(RunToDeath([] { check(false, "brace {} and {0}"); }), "brace {} and {0}");
  // With an empty message the record still needs some text, and "check-fail" stands in for it.
  ExpectFatal(RunToDeath([] { check(false, ""); }), "check-fail");
}

TEST(Logging, UnreachableWritesTheMessageAndNeverReturns) {
  ExpectFatal(RunToDeath([] {
                unreachable("Enum foo not implemented for target architecture!");
                std::puts("returned");
              }),
              "Enum foo not implemented for target architecture!");
  // Without a usable location the record still goes out.
  ExpectFatal(RunToDeath([] { unreachable("{} lost", qv::SourceLocation()); }), "{} lost");
}

TEST(Logging, ErrorWritesOneRecordAndReturns) {
  const testing::Death death = RunToDeath([] {
    error("first");
    error("second {}", qv::SourceLocation());
    std::fputs("returned", stdout);
  });
  EXPECT_TRUE(death.result.exited);
  EXPECT_EQ(death.result.exit_code, 0);
  EXPECT_EQ(death.result.out, "returned");
  // Exact equality demands both records in call order with nothing before, between or after them.
  EXPECT_EQ(death.result.err,
            testing::RecordLine('E', death, "first") + testing::RecordLine('E', death, "second {}"));
}

}  // namespace
}  // namespace qv::spec
