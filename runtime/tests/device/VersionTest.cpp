// Versions, the runtime version table and the version-text parser.
#include <gtest/gtest.h>

#include "platform/downgrade/parse_version.h"
#include "runtime/src/lib/device/RuntimeVersions"

namespace kivo::runtime::utils {
namespace {

// Compatibility takes the same major number and a minor number at least as large; the patch number
// plays no part. So 4.12.0 serves 4.11.9, while 5.12.0 does not serve 4.4.0 although its minor is
// larger.
TEST(Version, PrintsSignedPartsAndComparesMajorMinorOnly) {
  EXPECT_EQ(Version(1, 25, 13).str(), "1.25.13");
  EXPECT_EQ(kUnknownVersion.str(), "-1.-1.-1");
  EXPECT_TRUE(Version(4, 9, 7).is_backward_compatible_with(Version(4, 9, 0)));
  EXPECT_TRUE(Version(4, 12, 0).is_backward_compatible_with(Version(4, 11, 9)));
  EXPECT_FALSE(Version(4, 8, 9).is_backward_compatible_with(Version(4, 9, 0)));
  EXPECT_FALSE(Version(5, 12, 0).is_backward_compatible_with(Version(4, 4, 0)));
  EXPECT_TRUE(Version(4, 9, 1).equal_major_minor(Version(4, 9, 7)));
  EXPECT_FALSE(Version(4, 9, 1).equal_major_minor(Version(4, 10, 1)));
  // Ordered as signed numbers: the unknown marker sorts first.
  EXPECT_LT(kUnknownVersion, Version(0, 0, 0));
  // Parts compare as numbers. As text, "1.9.9" would sort after "1.10.0".
  EXPECT_LT(Version(1, 9, 9), Version(1, 10, 0));
}

TEST(RuntimeVersions, EveryRowAndItsPrintedForm) {
  // Oldest first, in the order the table is walked. A new row needs its line at the matching place
  // here, and the last line doubles as the expected latest version below.
  const std::vector<std::string> expected = {
      "Runtime_v1.12.0_Info(dbn = 2.24.0 | zunta_runtime = 4.5.1 | qvml = 4.2.0)",
      "Runtime_v1.13.0_Info(dbn = 2.24.0 | zunta_runtime = 4.5.1 | qvml = 4.3.0)",
      "Runtime_v1.17.0_Info(dbn = 2.25.0 | zunta_runtime = 4.8.0 | qvml = 4.3.0)",
      "Runtime_v1.18.0_Info(dbn = 2.26.0 | zunta_runtime = 4.8.0 | qvml = 4.3.0)",
      "Runtime_v1.25.13_Info(dbn = 2.27.1 | zunta_runtime = 4.11.11 | qvml = 4.6.0)",
      "Runtime_v1.31.0_Info(dbn = 2.29.0 | zunta_runtime = 4.11.16 | qvml = 4.10.0)",
      "Runtime_v1.32.3_Info(dbn = 2.29.0 | zunta_runtime = 4.12.2 | qvml = 4.10.1)",
      "Runtime_v1.34.0_Info(dbn = 2.30.0 | zunta_runtime = 4.12.5 | qvml = 4.11.0)",
  };
  std::vector<std::string> rows;
  for (const auto& [version, info] : runtime_version_to_info()) {
    EXPECT_EQ(version, info.version);
    const RuntimeVersionInfo* found = get_runtime_version_info_for(version);
    ASSERT_NE(found, nullptr);
    // Compares addresses, not contents: the lookup has to return the row inside the table, not a
    // copy of it.
    EXPECT_EQ(found, &info);
    rows.push_back(info.str());
  }
  EXPECT_EQ(rows, expected);
  ASSERT_NE(get_runtime_latest_version_info(), nullptr);
  EXPECT_EQ(get_runtime_latest_version_info()->str(), expected.back());
}

TEST(RuntimeVersions, LookupsAreExact) {
  EXPECT_EQ(get_runtime_version_info_for(Version(1, 25, 2)), nullptr);  // a toolchain version
  EXPECT_EQ(get_runtime_version_info_for(Version(1, 25, 12)), nullptr);  // no nearest row
  EXPECT_EQ(get_runtime_version_info_for(kUnknownVersion), nullptr);

  struct Alias {
    Version ombrel;
    Version runtime;
  };
  for (const Alias& a : {Alias{{1, 23, 3}, {1, 12, 0}}, Alias{{1, 23, 5}, {1, 13, 0}}, Alias{{1, 24, 1}, {1, 17, 0}},
                         Alias{{1, 25, 2}, {1, 25, 13}}}) {
    EXPECT_EQ(get_runtime_version_for(a.ombrel), a.runtime) << a.ombrel.str();
  }
  // Closes the table: an alias added without a case above fails here.
  EXPECT_EQ(ombrel_to_runtime_version().size(), 4u);
  // 1.34.0 is a runtime version, not a key of this map, so the answer is the unknown marker rather
  // than the input handed back.
  EXPECT_EQ(get_runtime_version_for(Version(1, 34, 0)), kUnknownVersion);
  EXPECT_EQ(get_runtime_version_for(Version(1, 34, 0)).str(), "-1.-1.-1");
}

TEST(RuntimeVersions, SupportedListsStartWithABlank) {
  // Each entry brings its own leading blank, the first one too, and both texts run in version
  // order.
  EXPECT_EQ(supported_target_runtimes(), " v1.12.0 v1.13.0 v1.17.0 v1.18.0 v1.25.13 v1.31.0 v1.32.3 v1.34.0");
  EXPECT_EQ(supported_target_ombrels(), " v1.23.3 v1.23.5 v1.24.1 v1.25.2");
}

TEST(RuntimeVersions, ParsedTexts) {
  EXPECT_EQ(parse_runtime_version("1.25.13"), Version(1, 25, 13));
  // "LATEST" and "0.0.0" both resolve to the newest row of the table, so the expected value moves
  // when a row is added. The word is case-sensitive.
  EXPECT_EQ(parse_runtime_version("LATEST"), Version(1, 34, 0));
  EXPECT_EQ(parse_runtime_version("0.0.0"), Version(1, 34, 0));
  EXPECT_EQ(parse_runtime_version("latest"), kUnknownVersion);
  // Unlike the runtime parser, this one leaves "LATEST" as 0.0.0 and does not resolve it to a
  // table row.
  EXPECT_EQ(parse_ombrel_version("LATEST"), Version(0, 0, 0));
  EXPECT_EQ(parse_ombrel_version("1.25.2"), Version(1, 25, 2));
  EXPECT_EQ(parse_ombrel_version("v1.25.2"), kUnknownVersion);
}

TEST(DowngradeParseVersion, ThreeNumbersOrAllOnes) {
  struct Case {
    const char* text;
    downgrade::Version expected;
  };
  const downgrade::Version bad = downgrade::kInvalidVersion;
  // Each part must fit 32 unsigned bits: 4294967295 is accepted, and 4294967296 is refused instead
  // of wrapping to 0. Leading zeros are dropped, blanks are not trimmed, and "LATEST" gives the
  // same value as "0.0.0", so a caller cannot tell the two apart afterwards.
  for (const Case& c : {Case{"1.2.3", {1, 2, 3}}, Case{"0.0.0", {0, 0, 0}}, Case{"LATEST", {0, 0, 0}},
                        Case{"4294967295.0.7", {4294967295u, 0, 7}}, Case{"01.002.3", {1, 2, 3}},
                        Case{"4294967296.0.0", bad}, Case{"1.2", bad}, Case{"1.2.3.4", bad}, Case{"1..3", bad},
                        Case{" 1.2.3", bad}, Case{"1.2.3 ", bad}, Case{"-1.2.3", bad}, Case{"1.2.x", bad},
                        Case{"", bad}, Case{"Latest", bad}}) {
    EXPECT_EQ(downgrade::parse_version(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace kivo::runtime::utils
