// A merged program is one the reader opens and the runtime runs: three
// programs merged, the result merged again with the stripping options (as
// the expert-model session does at start-up), then opened and started in
// mock mode and on the simulated device, and one schedule run.
#include <gtest/gtest.h>

#include <cstring>

#include "common/dbn/tests/ProgramFixtures.h"
#include "compiler/arch_spec/ArchSpec"
#include "dbn/dbn_merging"
#include "dbn/dbn_utils"
#include "kivo/dbn_api/KivoDbnApi"
#include "runtime/src/lib/KivoRuntime"
#include "runtime/src/lib/KivoSchedule"
#include "runtime/src/lib/device/ZuntaSchedule"
#include "runtime/src/lib/utils/Profiler"

namespace dbn_merge {
namespace {

using testing::SmallProgram;
namespace fx = qv::testing::dbn;
namespace rt = kivo::runtime;

class LoadMerged : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::spec::ArchSpec::reset();
    std::vector<std::string> inputs;
    for (const char* tag : {"a", "b", "c"}) {
      inputs.push_back(dir_.File(std::string(tag) + ".dbn"));
      fx::WriteProgram(SmallProgram(tag), inputs.back());
    }
    char err[1024] = {};
    ASSERT_TRUE(merge_dbns(inputs, merged_, err, nullptr)) << err;
    dbn_merging_options strip;
    strip.strip = true;
    ASSERT_TRUE(edit(merged_, stripped_, err, &strip)) << err;
  }

  rt::KivoRuntimeParameters Params() {
    rt::KivoRuntimeParameters params;
    params.num_queues = 2;
    params.num_worker_threads = 2;
    return params;
  }

  fx::TempDir dir_;
  std::string merged_ = dir_.File("merged.dbn");
  std::string stripped_ = dir_.File("stripped.dbn");
  rt::utils::Profiler profiler_;
};

TEST_F(LoadMerged, ReaderSeesTheMergedProgram) {
  kivo::dbn_api::KivoDbnApi merged(merged_);
  EXPECT_EQ(merged.get_num_bitfiles(), 6u);
  EXPECT_EQ(merged.get_dbn_argins().size(), 6u);
  const auto segments = merged.get_segments();
  EXPECT_EQ(segments.size(), 2u);
  kivo::dbn_api::KivoDbnApi stripped(stripped_);
  EXPECT_EQ(stripped.get_num_bitfiles(), 6u);
}

TEST_F(LoadMerged, StrippedReMergeKeepsTheLayout) {
  dbn_utils::DbnBuilderObject merged;
  dbn_utils::DbnBuilderObject stripped;
  char err[1024] = {};
  ASSERT_TRUE(dbn_utils::read_dbn(merged, merged_, err)) << err;
  ASSERT_TRUE(dbn_utils::read_dbn(stripped, stripped_, err)) << err;
  auto a = merged.root.asReader().getTopoInfo()[0].getVsnodeInfo()[0].getSegments();
  auto b = stripped.root.asReader().getTopoInfo()[0].getVsnodeInfo()[0].getSegments();
  ASSERT_EQ(a.size(), b.size());
  for (uint32_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].getVaddr(), b[k].getVaddr()) << k;
    EXPECT_EQ(a[k].getSize(), b[k].getSize()) << k;
  }
  EXPECT_EQ(stripped.root.asReader().getTopoInfo()[0].getSchedules().size(), 0u);
}

TEST_F(LoadMerged, RuntimeStartsInMockMode) {
  if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::versions::v4_0_0);
  auto started = rt::KivoRuntime::initialize(merged_, profiler_, /*mock=*/true, Params());
  ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
  auto& runtime = started->second;
  for (const char* name : {"run_a", "run_b", "run_c"}) EXPECT_NE(runtime->schedule(name), nullptr) << name;
}

TEST_F(LoadMerged, RuntimeRunsAMergedScheduleOnTheSimulatedDevice) {
  if (!qv::spec::ArchSpec::is_arch_set()) qv::spec::ArchSpec::set_arch(qv::spec::versions::v4_0_0);
  {
    // The stripped program serves as the metadata of the full one.
    auto params = Params();
    params.dbn_metadata_path = stripped_;
    auto with_metadata = rt::KivoRuntime::initialize(merged_, profiler_, /*mock=*/false, params);
    ASSERT_TRUE(with_metadata.is_ok()) << qv::format("{}", *with_metadata.error());
  }
  auto started = rt::KivoRuntime::initialize(merged_, profiler_, /*mock=*/false, Params());
  ASSERT_TRUE(started.is_ok()) << qv::format("{}", *started.error());
  auto& runtime = started->second;
  rt::KivoSchedule* schedule = runtime->schedule("run_b");
  ASSERT_NE(schedule, nullptr);
  // A one-instruction schedule is left to the DBN at start-up; the simulated
  // device runs only schedules whose sections it was given.
  schedule->destroy_schedule();
  schedule->create_schedule({});
  ASSERT_TRUE(schedule->schedule_allocated());
  auto state = schedule->finalization_state();
  auto result = state->device_schedule->run({0}, 0, nullptr);
  EXPECT_TRUE(result.is_ok()) << qv::format("{}", *result.error());
}

}  // namespace
}  // namespace dbn_merge
