// The expert-program writer: what it writes is what the readers, the merge
// and the runtime's start-up take.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivo/dbn_api/KivoDbnApi"
#include "kivo/mox_api/MoxMetadata"
#include "mox_api/tests/program/ProgramFixture.h"
#include "runtime/src/lib/KivoRuntime"
#include "testing/mox_session/MoxSession.h"

namespace kivo::mox_api::test {
namespace {

// The two graphs share x and y, and aux and w are inputs of fwd as well as entries in the lists
// below, so the program has four distinct symbols, not eight. The literal values in the first test
// depend on this description and must change with it.
ExpertProgramSpec TwoNodeSpec() {
  ExpertProgramSpec spec;
  spec.graphs = {{"fwd", {"x", "aux", "w"}, {"y"}, {{"lr", 7}}}, {"bwd", {"y"}, {"x"}, {{"lr", 2}, {"beta", 1}}}};
  spec.aux_inputs = {"aux"};
  spec.weights = {"w"};
  spec.vsnodes = 2;
  spec.dbn_metadata = {{"origin", "fixture"}};
  return spec;
}

TEST(ExpertProgram, ReadersSeeTheDescription) {
  fx::TempDir dir;
  const ExpertProgramSpec spec = TwoNodeSpec();
  const std::string path = WriteExpert(dir.File("m.dbn"), spec);

  auto dbn = dbn_api::KivoDbnApi::open_checked(path);
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(dbn.is_ok()) << qv::format(*dbn.error());
  EXPECT_EQ((*dbn)->get_nvsnodes(), 2u);
  EXPECT_EQ((*dbn)->get_metadata().at("origin"), "fixture");
  std::vector<std::string> symbols;
  // Keeps the reader's order, which the vector comparison checks: x, aux and w from fwd's inputs,
  // then its output y; bwd adds no new name.
  for (const auto& [name, property] : (*dbn)->get_device_symbol_properties()) symbols.push_back(name);
  EXPECT_EQ(symbols, (std::vector<std::string>{"x", "aux", "w", "y"}));
  EXPECT_EQ(symbols, mox_fixtures::expert_symbol_names(spec));
  const auto schedules = (*dbn)->get_dbn_schedules();
  EXPECT_TRUE(schedules.contains("fwd") && schedules.contains("bwd"));

  const MoxMetadata metadata(path);
  EXPECT_EQ(metadata.graphs.at("fwd").inputs, (std::vector<std::string>{"x", "aux", "w"}));
  // Argument names carry no program prefix here, and lr is kept per graph: 2 in bwd, 7 in fwd.
  EXPECT_EQ(metadata.graphs.at("bwd").argins, (std::unordered_map<std::string, runtime::KivoArgin>{{"lr", 2}, {"beta", 1}}));
  EXPECT_EQ(metadata.aux_tensor_names, (std::set<std::string>{"aux"}));
  EXPECT_EQ(metadata.checkpoint_symbols, (std::unordered_set<std::string>{"w"}));
}

TEST(ExpertProgram, RuntimeStartsOnTheMergedProgram) {
  fx::TempDir dir;
  const std::string path = WriteExpert(dir.File("m.dbn"), TwoNodeSpec());
  // The session is process-wide, so it is started in a child.
  ExpectPassesInChild([&] {
    auto manager = qv::testing::mox::StartMoxSession({{path, 2, 4}}, dir.File("merged.dbn"), /*mock=*/true);
    ASSERT_TRUE(manager.is_ok()) << qv::format(*manager.error());
    // Merged schedules are looked up under the program's prefix, so fwd of the first program
    // becomes dbn_0_fwd.
    EXPECT_NE(global_session->schedule("dbn_0_fwd"), nullptr);
    EXPECT_NE(global_session->schedule("dbn_0_bwd"), nullptr);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
