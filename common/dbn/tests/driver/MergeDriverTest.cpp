// The driver: option checks, header mergers, output version, the table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/dbn/tests/MergeTestSupport.h"
#include "compiler/arch_spec/ArchSpec"
#include "testing/support/ChildProcess.h"

namespace dbn_merge {
namespace {

using testing::Inputs;
using testing::RunMerge;
namespace fx = qv::testing::dbn;

// Passing nullopt builds a program without a version, which is a case of its own and not the same
// as an old version.
fx::Program WithVersion(std::optional<std::array<uint32_t, 3>> version) {
  fx::Program p;
  p.version = version;
  return p;
}

// The cast also lets a test use numbers that the enum does not name, such as 9.
fx::Program WithTarget(uint16_t target) {
  fx::Program p;
  p.target = static_cast<fx::DbnTargetDev>(target);
  return p;
}

// The chosen generation is state of the whole process and the first merge to choose one fixes it.
// It is cleared before and after each test, so that neither a leftover choice nor the order of
// tests affects a result.
class MergeDriver : public ::testing::Test {
 protected:
  void SetUp() override { qv::spec::ArchSpec::reset(); }
  void TearDown() override { qv::spec::ArchSpec::reset(); }
};

// The output carries 2.30.0, which is neither the higher nor the lower input version. The second
// input, 2.19.0, is the oldest version that is accepted.
TEST_F(MergeDriver, AcceptedVersionsGiveTheOutputVersion) {
  Inputs inputs{WithVersion(std::array<uint32_t, 3>{2, 25, 3}), WithVersion(std::array<uint32_t, 3>{2, 19, 0})};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  auto v = run.root().getIdentHeader().getVersion();
  EXPECT_EQ(v.getMajor(), 2u);
  EXPECT_EQ(v.getMinor(), 30u);
  EXPECT_EQ(v.getPatch(), 0u);
}

TEST_F(MergeDriver, VersionAndTargetRefusals) {
  struct Case {
    std::vector<fx::Program> programs;
    std::string message;
  };
  // Versions compare as whole triples within 2.19.0 to 2.30.0: 2.18.9 is too old in spite of its
  // patch number, and 2.30.1 is too new by one patch. An input without a version counts as 0.0.0
  // when another input has one. Related targets such as 3 and 4 do not mix, while 5 and 9 are
  // refused even as the only input.
  const std::vector<Case> cases = {
      {{WithVersion(std::array<uint32_t, 3>{2, 18, 9})},
       "The merge tool only supports DBNs with version 2.19.0 or newer, but input DBN had version 2.18.9!"},
      {{WithVersion(std::array<uint32_t, 3>{2, 30, 0}), WithVersion(std::array<uint32_t, 3>{2, 30, 1})},
       "The merge tool only supports DBN versions up to 2.30.0, but input DBN had version 2.30.1!"},
      {{WithVersion(std::array<uint32_t, 3>{3, 0, 0})},
       "The merge tool only supports DBN versions up to 2.30.0, but input DBN had version 3.0.0!"},
      {{WithVersion(std::array<uint32_t, 3>{2, 20, 0}), WithVersion(std::nullopt)},
       "The merge tool only supports DBNs with version 2.19.0 or newer, but input DBN had version 0.0.0!"},
      {{WithTarget(3), WithTarget(4)}, "Can't merge mismatching architectures. Found Jy and Jye!"},
      {{WithTarget(1), WithTarget(2)}, "Can't merge mismatching architectures. Found Qo and Qot!"},
      {{WithTarget(0), WithTarget(2)}, "Can't merge mismatching architectures. Found Vo and Qot!"},
      {{WithTarget(5)},
       "Can't merge DBNs for target Wz: the architecture library has no constants for this generation"},
      {{WithTarget(9)}, "DbnTargetDev outside known set"},
  };
  for (const auto& c : cases) {
    Inputs inputs;
    for (const auto& p : c.programs) inputs.Add(p);
    auto run = RunMerge(inputs);
    EXPECT_FALSE(run.ok) << c.message;
    EXPECT_EQ(run.error, c.message);
  }
  // Checked once behind the loop, which covers all cases since none of them resets the choice.
  EXPECT_FALSE(qv::spec::ArchSpec::is_arch_set());  // refused targets select nothing
}

TEST_F(MergeDriver, NoVersionAnywhereStillStampsTheOutputVersion) {
  // Without a version the WebAssembly merge cannot tell which module format
  // the inputs hold, so only a merge that leaves the modules out succeeds.
  Inputs inputs{WithVersion(std::nullopt), WithVersion(std::nullopt)};
  dbn_merging_options options;
  options.strip_wasm = true;
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.root().getIdentHeader().getVersion().getMinor(), 30u);
  // The same inputs without options, so the modules are merged and the absent version is now an
  // error.
  auto refused = RunMerge(inputs);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Input DBN version isn't set!");
}

TEST_F(MergeDriver, TheFirstTargetFixesTheGeneration) {
  Inputs inputs{WithTarget(3), WithTarget(3)};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(qv::spec::ArchSpec::arch(), qv::spec::versions::v3_0_0);
  EXPECT_EQ(run.root().getTopologies().getTarget(), dbn2_0_0::DbnTargetDev::JY);

  qv::spec::ArchSpec::reset();
  // A generation chosen beforehand stays: the merge for target 3 would choose v3_0_0 by itself,
  // yet it succeeds under v4_0_0 and leaves that choice in place.
  qv::spec::ArchSpec::set_arch(qv::spec::versions::v4_0_0);
  auto again = RunMerge(inputs);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(qv::spec::ArchSpec::arch(), qv::spec::versions::v4_0_0);

  qv::spec::ArchSpec::reset();
  // Target 0 chooses no generation. The merge succeeds because these programs have nothing to lay
  // out.
  Inputs none{WithTarget(0)};
  ASSERT_TRUE(RunMerge(none).ok);
  EXPECT_FALSE(qv::spec::ArchSpec::is_arch_set());
}

// Merges on several threads of one process, of two different targets: the
// first target to arrive fixes the generation, every merge succeeds and none
// ends the process. Run under the thread sanitizer as well.
TEST_F(MergeDriver, ConcurrentMergesShareTheGenerationChoice) {
  // Runs in a child process, so a merge that ends its process shows up as a failed result here and
  // does not take the other tests with it.
  const auto result = qv::testing::RunInChild([] {
    std::atomic<bool> go{false};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (uint16_t t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop goes on changing t while the
      // threads run.
      threads.emplace_back([&, t] {
        const uint16_t target = t % 2 == 0 ? 3 : 4;
        Inputs inputs{WithTarget(target), WithTarget(target)};
        // Each thread builds its own inputs first and then spins here, so that the merges start
        // close together and compete for the choice of generation.
        while (!go.load()) {
        }
        if (RunMerge(inputs).ok) ++succeeded;
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    const auto arch = qv::spec::ArchSpec::arch();
    // Which target arrives first is up to the scheduler, so either generation is accepted. Two
    // threads use target 3 and two use target 4, and "4 1" means that all four merges succeeded
    // under one of the two.
    const bool one_of_them = arch == qv::spec::versions::v3_0_0 || arch == qv::spec::versions::v4_0_0;
    std::printf("%d %d", succeeded.load(), one_of_them ? 1 : 0);
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "4 1") << result.err;
}

// Target Vo selects no generation: a program that needs one for its layout is
// refused (asking the architecture library would end the process).
TEST_F(MergeDriver, LayoutWithoutAGenerationIsRefused) {
  const auto result = qv::testing::RunInChild([] {
    fx::Program p = WithTarget(0);
    p.vsnodes.resize(1);
    p.vsnodes[0].segments.resize(1);
    // The segment of 64 bytes is what makes a layout necessary. Without segments, target 0 merges
    // without a generation.
    p.vsnodes[0].segments[0].size = 64;
    Inputs inputs{p};
    std::printf("%s", RunMerge(inputs).error.c_str());
  });
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "resize_segments: At DbnMain::topoInfo[0].DbnTopoInfo::vsnodeInfo[0].DbnVsnodeInfo::segments, the layout "
            "needs a chip generation, but the inputs' target Vo selects none");
}

// With strip set, the number of inputs is checked before the size overrides, and both before
// anything is written to the output.
TEST_F(MergeDriver, StripChecksComeFirst) {
  dbn_merging_options options;
  options.strip = true;
  Inputs two{fx::Program{}, fx::Program{}};
  auto run = RunMerge(two, &options);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error,
            "DBN cannot be stripped when merging multiple DBNs! Please merge the DBNs first and then create a "
            "stripped version.");
  EXPECT_FALSE(run.root().hasIdentHeader());  // the output is untouched

  // Strip is still set. A single input passes the first check, so the run gets as far as the
  // override check.
  options.ddr_segment_size_overrides[0] = 4096;
  Inputs one{fx::Program{}};
  run = RunMerge(one, &options);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Segments sizes cannot be overridden when stripping the dbn.");
}

TEST_F(MergeDriver, MetadataIsConcatenatedAndOtherListsMustAgree) {
  fx::Program a;
  a.metadata = {fx::MetadataEntry::KeyValue("k", "1")};
  fx::Program b;
  b.metadata = {fx::MetadataEntry::KeyValue("k", "2"), fx::MetadataEntry::KeyValue("j", "3")};
  Inputs inputs{a, b};
  auto run = RunMerge(inputs);
  ASSERT_TRUE(run.ok) << run.error;
  // 1 + 2 entries: the key "k" occurs in both inputs with different values and is kept twice,
  // without a comparison.
  EXPECT_EQ(run.root().getTopoInfo()[0].getMetadata().size(), 3u);

  // Without replace_schedules the all-reduce operand lists take the generic rule.
  a.all_reduce_sections = {1};
  b.all_reduce_sections = {2};
  Inputs differing{a, b};
  dbn_merging_options options;
  run = RunMerge(differing, &options);
  EXPECT_FALSE(run.ok);
  // Searching backwards from position 0 tests for a prefix, so the rest of the message is left
  // open.
  EXPECT_EQ(run.error.rfind("merge_value: At DbnMain::topoInfo[0].DbnTopoInfo::allReduceSectionNumOperands[0]", 0), 0u)
      << run.error;
}

// The vector form and the pair form must give the same output, compared as text. The single-input
// form also stamps the output version, raising 2.19 to 2.30, and accepts null for both the error
// buffer and the options.
TEST_F(MergeDriver, EntryPointsAgree) {
  fx::Program p;
  p.version = std::array<uint32_t, 3>{2, 19, 0};
  p.metadata = {fx::MetadataEntry::KeyValue("k", "v")};
  Inputs inputs{p, p};
  auto by_vector = RunMerge(inputs);
  ASSERT_TRUE(by_vector.ok) << by_vector.error;

  testing::MergeRun by_pair;
  char err[1024];
  by_pair.ok =
      merge(inputs.readers()[0], inputs.readers()[1], by_pair.output->initRoot<dbn2_0_0::DbnMain>(), err, nullptr);
  ASSERT_TRUE(by_pair.ok) << err;
  EXPECT_EQ(by_pair.text(), by_vector.text());

  testing::MergeRun edited;
  edited.ok = edit(inputs.readers()[0], edited.output->initRoot<dbn2_0_0::DbnMain>(), nullptr, nullptr);
  ASSERT_TRUE(edited.ok);
  EXPECT_EQ(edited.root().getIdentHeader().getVersion().getMinor(), 30u);
}

TEST_F(MergeDriver, EmptyInputListIsRefused) {
  Inputs none;
  auto run = RunMerge(none);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "merge_dbns: no input DBNs to merge");
}

TEST_F(MergeDriver, NullBufferAndNullOptions) {
  // Mismatching targets force an error, so the merge has a message to report but no buffer for it.
  // It must still return false. merge_dbns is called directly because RunMerge passes a buffer
  // every time.
  Inputs inputs{WithTarget(3), WithTarget(4)};
  capnp::MallocMessageBuilder out;
  EXPECT_FALSE(merge_dbns(inputs.readers(), out.initRoot<dbn2_0_0::DbnMain>(), nullptr, nullptr));
}

// Names are all of their bytes: a NUL inside one is kept, and the names of
// two inputs that agree only up to it stay apart, behind their prefixes too.
TEST_F(MergeDriver, NamesWithNulBytesStayWhole) {
  auto program = [](const std::string& name) {
    fx::Program p;
    p.vsnodes.resize(1);
    p.vsnodes[0].segments.resize(1);
    p.vsnodes[0].segments[0].size = 64;
    fx::Symbol s;
    s.size = 8;
    p.symbols = {s};
    fx::Argin a;
    p.argins = {a};
    fx::Schedule schedule;
    p.schedules = {schedule};
    // Symbol, argin and schedule are created without names above so that index 0 exists in each
    // list. The edit then writes the name with its full length, as the plain string fields of the
    // other tests are not used for names holding a NUL.
    p.raw_edit = [name](dbn2_0_0::DbnMain::Builder root) {
      auto topo = root.getTopoInfo()[0];
      const capnp::Text::Reader text(name.data(), name.size());
      topo.getSymbols()[0].setName(text);
      topo.getArgins()[0].setName(text);
      topo.getSchedules()[0].setName(text);
    };
    return p;
  };
  const std::string x("n\0x", 3);
  const std::string y("n\0y", 3);
  Inputs inputs{program(x), program(y)};
  dbn_merging_options options;
  options.name_prefixes = {{0, "p0_"}, {1, "p1_"}};
  auto run = RunMerge(inputs, &options);
  ASSERT_TRUE(run.ok) << run.error;
  auto bytes = [](capnp::Text::Reader t) { return std::string(t.cStr(), t.size()); };
  auto topo = run.root().getTopoInfo()[0];
  // Nothing folds, so output i is the entry of input i in all three lists. The expected text is
  // the prefix followed by all three bytes of the name.
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string want = (i == 0 ? "p0_" + x : "p1_" + y);
    EXPECT_EQ(bytes(topo.getSymbols()[i].getName()), want);
    EXPECT_EQ(bytes(topo.getArgins()[i].getName()), want);
    EXPECT_EQ(bytes(topo.getSchedules()[i].getName()), want);
  }
}

}  // namespace
}  // namespace dbn_merge
