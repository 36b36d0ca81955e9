// glibc's <sys/sysmacros.h> defines function-like macros named major and
// minor; the version's fields of the same names must stay usable beside it.
#include <sys/sysmacros.h>

#include "compiler/arch_spec/ArchSpec"
#include "compiler/arch_spec/ArchVersion"

#include <gtest/gtest.h>

namespace qv::spec {
namespace {

TEST(ArchVersion, FieldsCoexistWithDeviceNumberMacros) {
  const ArchVersion version{3, 1, 2};
  EXPECT_EQ(version.major, 3u);
  EXPECT_EQ(version.minor, 1);
  EXPECT_EQ(major(makedev(8, 1)), 8u);
  EXPECT_EQ(minor(makedev(8, 1)), 1u);
}

}  // namespace
}  // namespace qv::spec
