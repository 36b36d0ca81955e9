/*
 * Checks the process-wide choice of an architecture version and the singleton built from it.
 * set_arch or set_arch_if_unset fixes the version; ArchSpec::get and the arch_* functions then
 * give access to the constants, features and constraints of the matching generation. reset drops
 * the choice and the singleton, and it has to come between two different versions because set_arch
 * ends the process on a conflict. Cases that end the process go through RunToDeath, and the last
 * two tests race threads on first use and on the choice itself.
 */
#include "compiler/arch_spec/ArchSpec"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/arch_spec/gen/Generations"
#include "compiler/arch_spec/tests/support/DeathOutput.h"

namespace qv::spec {
namespace {

using testing::ExpectCheckFail;
using testing::ExpectErrorExit;
using testing::ExpectFatal;
using testing::RunToDeath;

const char kNative[] =
    "Architecture autodetection is not supported. Please specify --arch explicitly (e.g., --arch "
    "qv2, --arch qv3, etc.)";

// Resets before each test, so that an earlier selection can't turn set_arch into a conflict, and
// after it, so that none is left for tests outside this fixture.
class ArchSpecTest : public ::testing::Test {
 protected:
  void SetUp() override { ArchSpec::reset(); }
  void TearDown() override { ArchSpec::reset(); }
};

// is_arch_set and arch may be called with nothing selected; the functions that need a version exit
// with the error.
TEST_F(ArchSpecTest, NothingIsSelectedAtFirst) {
  EXPECT_FALSE(ArchSpec::is_arch_set());
  EXPECT_EQ(ArchSpec::arch(), ArchVersion::vUndefined);
  ExpectErrorExit(RunToDeath([] { arch_version(); }), kNative);
  ExpectErrorExit(RunToDeath([] { arch_features(); }), kNative);
  ExpectErrorExit(RunToDeath([] { ArchSpec::get(); }), kNative);
}

TEST_F(ArchSpecTest, SelectingTheSameVersionAgainIsHarmless) {
  ArchSpec::set_arch(ArchVersion::v2_1_0);
  ArchSpec::set_arch(ArchVersion{2, 1, 0});
  EXPECT_TRUE(ArchSpec::is_arch_set());
  EXPECT_EQ(ArchSpec::arch(), ArchVersion::v2_1_0);
  // Selecting the undefined version while nothing is selected selects nothing.
  ArchSpec::reset();
  ArchSpec::set_arch(ArchVersion::vUndefined);
  EXPECT_FALSE(ArchSpec::is_arch_set());
  ArchSpec::set_arch(ArchVersion::v3_0_0);
  EXPECT_EQ(ArchSpec::arch(), ArchVersion::v3_0_0);
}

// The whole version counts: 2.0.0 against 2.0.1 is a conflict, although the patch plays no part in
// choosing the classes. The messages drop trailing zeros, so 2.1.0 reads "2.1" and 4.0.0 reads
// "4".
TEST_F(ArchSpecTest, SelectingAnotherVersionEndsTheProcess) {
  struct Case {
    ArchVersion first, second;
    const char* message;
  };
  for (const Case& c :
       {Case{{2, 1, 0}, {3, 0, 0}, "Can't set architecture version to \"3\" because it is already initialized to \"2.1\""},
        Case{{2, 0, 0}, {2, 0, 1}, "Can't set architecture version to \"2.0.1\" because it is already initialized to \"2\""},
        Case{{4, 0, 0}, {0, 0, 0}, "Can't set architecture version to \"0\" because it is already initialized to \"4\""}}) {
    ExpectCheckFail(RunToDeath([&] {
                      ArchSpec::set_arch(c.first);
                      ArchSpec::get();  // also once the singleton exists
                      ArchSpec::set_arch(c.second);
                    }),
                    c.message);
  }
}

// Resets first, so that one test can go through several versions. typeid of a reference to a
// polymorphic object names its dynamic class, so the exact generation is compared and not the
// common base.
template <typename Constants, typename Features, typename Constraints>
void ExpectGeneration(ArchVersion version) {
  SCOPED_TRACE(version.to_string());
  ArchSpec::reset();
  ArchSpec::set_arch(version);
  ArchSpec* spec = ArchSpec::get();
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(ArchSpec::get(), spec);
  EXPECT_EQ(&arch_version(), &ArchSpec::arch());
  EXPECT_EQ(arch_version(), version);
  const auto& constants = *arch_constants();
  const auto& features = *arch_features();
  const auto& constraints = *arch_constraints();
  EXPECT_EQ(typeid(constants), typeid(Constants));
  EXPECT_EQ(typeid(features), typeid(Features));
  EXPECT_EQ(typeid(constraints), typeid(Constraints));
  EXPECT_EQ(arch_constants(), arch_constants());
}

TEST_F(ArchSpecTest, EachGenerationGetsItsClasses) {
  ExpectGeneration<QoConstants, QoFeatures, QoConstraints>({2, 0, 0});
  ExpectGeneration<QoConstants, QoFeatures, QoConstraints>({2, 0, 9});  // the patch is ignored
  ExpectGeneration<QotConstants, QotFeatures, QotConstraints>({2, 1, 0});
  ExpectGeneration<JyConstants, JyFeatures, JyConstraints>({3, 0, 0});
  // Under major version 3 the minor number 7 still gives the same classes, while under 2 the minor
  // number separates 2.0 from 2.1.
  ExpectGeneration<JyConstants, JyFeatures, JyConstraints>({3, 7, 2});
  ExpectGeneration<JyeConstants, JyeFeatures, JyeConstraints>({4, 0, 0});
}

TEST_F(ArchSpecTest, VersionsWithoutAGenerationEndTheProcess) {
  struct Case {
    ArchVersion version;
    const char* message;
  };
  // 2.2 is refused although its major version is known, unlike 3.7.2 above.
  for (const Case& c : {Case{{5, 0, 0}, "BUG: Invalid architecture version in \"5\""},
                        Case{{6, 0, 0}, "BUG: Invalid architecture version in \"6\""},
                        Case{{2, 2, 0}, "BUG: Invalid architecture version in \"2.2\""},
                        Case{{1, 0, 3}, "BUG: Invalid architecture version in \"1.0.3\""}}) {
    ExpectFatal(RunToDeath([&] {
                  ArchSpec::set_arch(c.version);
                  arch_constraints();
                }),
                c.message);
  }
}

TEST_F(ArchSpecTest, ResetAllowsAnotherGeneration) {
  ArchSpec::set_arch(ArchVersion::v2_0_0);
  ASSERT_NE(ArchSpec::get(), nullptr);
  ArchSpec::reset();
  EXPECT_FALSE(ArchSpec::is_arch_set());
  ArchSpec::set_arch(ArchVersion::v4_0_0);
  const auto& jye_constants = *arch_constants();
  EXPECT_EQ(typeid(jye_constants), typeid(JyeConstants));
  ExpectErrorExit(RunToDeath([] {
                    ArchSpec::reset();
                    arch_constants();
                  }),
                  kNative);
}

// The threads spin on go until all are started, so that their first calls overlap. Each writes
// only its own slot of seen, which is sized beforehand and read after the joins, so no lock is
// needed. t is captured by value because the loop goes on changing it.
TEST_F(ArchSpecTest, ConcurrentFirstUseCreatesOneSingleton) {
  for (int round = 0; round < 20; ++round) {
    ArchSpec::reset();
    ArchSpec::set_arch(round % 2 ? ArchVersion::v3_0_0 : ArchVersion::v2_1_0);
    std::atomic<bool> go{false};
    std::vector<ArchConstants*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        seen[t] = arch_constants();
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    for (ArchConstants* constants : seen) EXPECT_EQ(constants, seen[0]);
    EXPECT_EQ(arch_constants(), seen[0]);
  }
}

// Threads that each offer a different generation: exactly one offer is taken,
// every thread learns which, and reads on other threads see it whole.
TEST_F(ArchSpecTest, SetIfUnsetTakesOneOfferAndTellsEveryone) {
  // Eight threads share these four offers, so each version is offered twice.
  const ArchVersion offers[] = {ArchVersion::v2_1_0, ArchVersion::v3_0_0, ArchVersion::v4_0_0, ArchVersion::v2_0_0};
  for (int round = 0; round < 20; ++round) {
    ArchSpec::reset();
    std::atomic<bool> go{false};
    std::vector<ArchVersion> fixed(8);
    std::vector<ArchVersion> read(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < fixed.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        read[t] = ArchSpec::arch();  // before or after the choice, never torn
        fixed[t] = ArchSpec::set_arch_if_unset(offers[t % 4]);
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(ArchSpec::is_arch_set());
    // The winner can differ from round to round, so results are compared with arch() afterwards.
    // An early read may still give vUndefined, but not a version that lost.
    for (std::size_t t = 0; t < fixed.size(); ++t) {
      EXPECT_EQ(fixed[t], ArchSpec::arch());
      EXPECT_TRUE(read[t] == ArchVersion::vUndefined || read[t] == ArchSpec::arch());
    }
  }
  // Once chosen, another offer changes nothing and ends nothing.
  const ArchVersion chosen = ArchSpec::arch();
  // The last round's winner isn't known in advance, so this picks a version that differs from it.
  // Where set_arch would end the process, set_arch_if_unset returns the version already chosen.
  const ArchVersion other = chosen == ArchVersion::v4_0_0 ? ArchVersion::v2_0_0 : ArchVersion::v4_0_0;
  EXPECT_EQ(ArchSpec::set_arch_if_unset(other), chosen);
  EXPECT_EQ(ArchSpec::arch(), chosen);
}

}  // namespace
}  // namespace qv::spec
