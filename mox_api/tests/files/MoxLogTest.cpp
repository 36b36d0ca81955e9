// The library's text forms: thrown errors carry the tag and are not written;
// warnings and trace lines are whole lines on standard error.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kivo/dbn_api/Logging"
#include "mox_api/src/lib/internal/MoxLog"

namespace kivo::mox_api {
namespace {

TEST(MoxLogTest, ThrownErrorCarriesTheTagAndIsNotWritten) {
  testing::internal::CaptureStderr();
  try {
    log_internal::throw_error("Mox API: broken");
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "[mox_api][error]: Mox API: broken");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MoxLogTest, WarningsAlwaysPrintTraceOnlyAtLevelThree) {
  int const saved = logging::verbose_level;
  testing::internal::CaptureStderr();
  logging::verbose_level = 2;
  log_internal::warn("Adding DBN a.dbn with ID 0");
  log_internal::trace("hidden");
  logging::verbose_level = 3;
  log_internal::trace("shown");
  logging::verbose_level = saved;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[mox_api][warn]: Adding DBN a.dbn with ID 0\n[mox_api][trace]: shown\n");
}

}  // namespace
}  // namespace kivo::mox_api
