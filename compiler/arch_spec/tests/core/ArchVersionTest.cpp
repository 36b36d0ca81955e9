/*
 * Pins how a three-part version is parsed, printed, ordered, hashed and looked up. Names go in
 * through two entry points: expect_parse hands an error back in a string, while parse ends the
 * process with the same texts, so its failures are run through RunToDeath. Numbers go out through
 * to_string, the name lookups and qv::format, and these treat a version without a product name
 * differently. The tests share no changing state and need no order.
 */
#include "compiler/arch_spec/ArchVersion"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/tests/support/DeathOutput.h"
#include "qvbase/strings/FormatAdapters"

namespace qv::spec {
namespace {

// The minor and patch parameters are 64 bits wide because the hash test passes 0x100000000 as a
// minor, which a 32-bit parameter would cut to 0. Brace initialisation rejects narrowing, so a
// field too small for its parameter stops the build.
constexpr ArchVersion V(std::uint32_t major, std::int64_t minor, std::int64_t patch) {
  return ArchVersion{major, minor, patch};
}

struct ParseCase {
  std::string name;
  // Rows that fail expect 0.0.0, the same value as ArchVersion::vUndefined.
  ArchVersion version;
  std::string error;  // empty: success, the error text stays as it was
};

class ExpectParseTest : public ::testing::TestWithParam<ParseCase> {};

// The error string starts out non-empty so that both outcomes show: success must leave it alone,
// and failure must replace it, not append to it.
TEST_P(ExpectParseTest, ProductNamesInAnyCase) {
  const ParseCase& c = GetParam();
  std::string error = "previous text";
  EXPECT_EQ(ArchVersion::expect_parse(c.name, error), c.version);
  EXPECT_EQ(error, c.error.empty() ? "previous text" : c.error);
}

const char kNoArch[] = "Can't determine target architecture version. Did you forget to specify --arch?";
const char kNativeVersionMessage[] =
    "Architecture autodetection is not supported. Please specify --arch explicitly (e.g., --arch "
    "qv2, --arch qv3, etc.)";

// Product names match in any case, but "native" is special in lower case alone: "NATIVE" gets the
// ordinary invalid-name message. Code names (jy), bare numbers (3.0) and names with a leading
// space are rejected, and the message quotes the input exactly as typed.
INSTANTIATE_TEST_SUITE_P(
    Names, ExpectParseTest,
    ::testing::Values(ParseCase{"qv1", V(2, 0, 0), ""}, ParseCase{"qv2", V(2, 1, 0), ""},
                      ParseCase{"qv3", V(3, 0, 0), ""}, ParseCase{"QV3", V(3, 0, 0), ""},
                      ParseCase{"Qv3", V(3, 0, 0), ""}, ParseCase{"qV4", V(4, 0, 0), ""},
                      ParseCase{"", V(0, 0, 0), kNoArch}, ParseCase{"native", V(0, 0, 0), kNativeVersionMessage},
                      ParseCase{"NATIVE", V(0, 0, 0), "Invalid architecture version in --arch: \"NATIVE\""},
                      ParseCase{"Native", V(0, 0, 0), "Invalid architecture version in --arch: \"Native\""},
                      ParseCase{"jy", V(0, 0, 0), "Invalid architecture version in --arch: \"jy\""},
                      ParseCase{"3.0", V(0, 0, 0), "Invalid architecture version in --arch: \"3.0\""},
                      ParseCase{" qv2", V(0, 0, 0), "Invalid architecture version in --arch: \" qv2\""},
                      ParseCase{"qv5", V(0, 0, 0), "Invalid architecture version in --arch: \"qv5\""}));

TEST(ArchVersion, ToString) {
  struct Case {
    ArchVersion version;
    const char* text;
  };
  // Trailing parts are dropped, yet a non-zero patch keeps the minor: 2.0.0 gives "2" and 2.0.5
  // gives "2.0.5". A negative minor does not count as present by itself, so {3, -1, 0} gives "3"
  // while {3, -1, 2} gives "3.-1.2".
  for (const Case& c : {Case{V(2, 0, 0), "2"}, Case{V(2, 1, 0), "2.1"}, Case{V(3, 0, 0), "3"},
                        Case{V(4, 0, 0), "4"}, Case{V(2, 0, 5), "2.0.5"}, Case{V(2, 0, 1), "2.0.1"},
                        Case{V(0, 0, 0), "0"}, Case{V(3, -1, 2), "3.-1.2"}, Case{V(3, -1, 0), "3"}}) {
    EXPECT_EQ(c.version.to_string(), c.text);
  }
}

TEST(ArchVersion, NamesAndSupport) {
  struct Case {
    ArchVersion version;
    const char* product;
    const char* code;
    bool supported;
  };
  // A missing name is an empty string. Having a code name does not make a version supported: 5.0.0
  // is "wz" but has no product name and fails validate. Lookups are exact, so 2.0.1 does not
  // borrow the names of 2.0.0.
  for (const Case& c : {Case{V(2, 0, 0), "qv1", "qo", true}, Case{V(2, 1, 0), "qv2", "qot", true},
                        Case{V(3, 0, 0), "qv3", "jy", true}, Case{V(4, 0, 0), "qv4", "jye", true},
                        Case{V(5, 0, 0), "", "wz", false}, Case{V(6, 0, 0), "", "xv", false},
                        Case{V(0, 0, 0), "", "", false}, Case{V(2, 0, 1), "", "", false}}) {
    SCOPED_TRACE(c.version.to_string());
    EXPECT_EQ(c.version.to_product_name_string(), c.product);
    EXPECT_EQ(c.version.to_code_name_string(), c.code);
    EXPECT_EQ(c.version.validate(), c.supported);
  }
  EXPECT_EQ(ArchVersion::supported_archs(), (std::set<ArchVersion>{V(2, 0, 0), V(2, 1, 0), V(3, 0, 0), V(4, 0, 0)}));
  // The sizes catch an extra table entry, which the rows above would never look up.
  EXPECT_EQ(ArchVersion::product_name_to_version_.size(), 4u);
  EXPECT_EQ(ArchVersion::code_name_to_version_.size(), 6u);
  EXPECT_EQ(ArchVersion::version_to_product_name_.size(), 4u);
  EXPECT_EQ(ArchVersion::version_to_code_name_.size(), 6u);
  EXPECT_EQ(ArchVersion::code_name_to_version_.at("xv"), ArchVersion::v6_0_0);
}

TEST(ArchVersion, NamedVersions) {
  EXPECT_EQ(ArchVersion::v2_0_0, versions::v2_0_0);
  EXPECT_EQ(ArchVersion::v2_1_0, versions::v2_1_0);
  EXPECT_EQ(ArchVersion::v3_0_0, versions::v3_0_0);
  EXPECT_EQ(ArchVersion::v4_0_0, versions::v4_0_0);
  EXPECT_EQ(ArchVersion::v5_0_0, versions::v5_0_0);
  EXPECT_EQ(ArchVersion::v6_0_0, V(6, 0, 0));
  EXPECT_EQ(ArchVersion::vUndefined, ArchVersion{});
  static_assert(versions::v2_1_0.minor == 1);
}

TEST(ArchVersion, PrintsTheProductNameOrTheNumbers) {
  EXPECT_EQ(qv::format("{}", V(3, 0, 0)), "qv3");
  EXPECT_EQ(qv::format("{}", V(2, 1, 0)), "qv2");
  EXPECT_EQ(qv::format("{}", V(6, 0, 0)), "v6.0.0");
  EXPECT_EQ(qv::format("{}", V(2, 0, 1)), "v2.0.1");
  EXPECT_EQ(qv::format("{}", V(0, 0, 0)), "v0.0.0");
  EXPECT_EQ(qv::format("target {} of {}", V(5, 0, 0), ArchVersion::v4_0_0), "target v5.0.0 of qv4");
}

TEST(ArchVersion, OrderAndEquality) {
  EXPECT_LT(V(2, 0, 5), V(2, 1, 0));
  EXPECT_LT(V(2, 1, 0), V(3, 0, 0));
  EXPECT_LT(V(2, -1, 0), V(2, 0, 0));            // minor and patch are signed
  EXPECT_LT(V(2, 0, 0), V(0x80000000u, 0, 0));  // major is unsigned
  EXPECT_NE(V(2, 0, 0), V(2, 0, 1));
  EXPECT_EQ(V(4, 0, 0), ArchVersion::v4_0_0);
}

TEST(ArchVersion, Hash) {
  // The hash is (major * 31 + minor) * 31 + patch, here 63 * 31 = 1953.
  EXPECT_EQ(V(2, 1, 0)(), std::size_t{(2 * 31 + 1) * 31});
  EXPECT_EQ(V(0, 0, 7)(), std::size_t{7});
  // 32-bit wrap-around, then sign extension.
  EXPECT_EQ(V(0, 0, -1)(), ~std::size_t{0});
  // 0x80000000 times 961 keeps just its top bit in 32 bits; that is negative as a signed value, so
  // widening fills the upper half with ones.
  EXPECT_EQ(V(0x80000000u, 0, 0)(), std::size_t{0xFFFFFFFF80000000ull});
  // The low 32 bits of this minor are zero, which leaves the patch alone.
  EXPECT_EQ(V(0, 0x100000000ll, 5)(), std::size_t{5});
}

TEST(ArchVersion, ParseEndsTheProcessOnAnUnknownName) {
  EXPECT_EQ(ArchVersion::parse("QV2"), ArchVersion::v2_1_0);
  using testing::ExpectErrorExit;
  using testing::RunToDeath;
  ExpectErrorExit(RunToDeath([] { ArchVersion::parse("qv9"); }),
                  "Invalid architecture version in --arch: \"qv9\"");
  ExpectErrorExit(RunToDeath([] { ArchVersion::parse(""); }), kNoArch);
  // The caller's text is printed as it is, braces included.
  ExpectErrorExit(RunToDeath([] { ArchVersion::parse("{0}"); }),
                  "Invalid architecture version in --arch: \"{0}\"");
}

}  // namespace
}  // namespace qv::spec
