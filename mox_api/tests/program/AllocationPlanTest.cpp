// The weight allocation plan of a program, built from its DBN and metadata
// on a started session (mock mode): rows, their order and sources, the
// representative schedule of each symbol, the schedule list with its limit,
// and the weights signature the build records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "kivo/mox_api/MoxMetadata"
#include "kivo/mox_api/TensorSet"
#include "mox_api/src/lib/program/WeightsSignature"
#include "mox_api/tests/program/PlanFixture.h"
#include "testing/mox_fixtures/CheckpointProgram.h"
#include "testing/mox_fixtures/TensorSetProgram.h"
#include "testing/mox_session/CheckpointApp.h"

namespace kivo::mox_api::test {
namespace {

namespace mx = qv::testing::mox;

// The checkpoint test model's plan, built: every row the hand-made plan of
// the checkpoint tests lists, with the same mask, source and schedule, in
// the build's order (weights by name, then the auxiliary tensor, then inputs
// and outputs by name). "t" has no row: no metadata names it and it is in no
// group. A second build keeps the first plan.
TEST(AllocationPlan, BuildsTheCheckpointModelsHandMadePlan) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    const mx::CheckpointProgram program = mx::MakeCheckpointProgram({});
    const std::string dbn = mx::WriteCheckpointProgram(program, dir.path());
    MLApp app(dbn, false, false);
    MoxMemoryManager& manager = StartSession();
    MLAppImpl& impl = app.implementation();
    ASSERT_EQ(ErrorText(impl.create_allocation_plan(manager)), "ok");
    const auto plan = impl.dbn_info->allocation_plan;

    const auto hand = mx::MakeCheckpointApp(program, dbn, false);
    std::map<uint32_t, Row> hand_rows;
    for (const Row& row : Rows(*hand->dbn_info->allocation_plan)) hand_rows[row.id] = row;
    std::vector<Row> expected;
    for (const char* name : {"g_a", "g_b", "w_ddr", "w_hbm", "aux", "h", "x", "y"}) {
      expected.push_back(hand_rows.at(program.tensor(name).id));
    }
    EXPECT_EQ(Rows(*plan), expected);
    EXPECT_EQ(plan->rows.at(runtime::physical_tensor_id_t{program.tensor("x").id}), 6u);
    EXPECT_EQ(app.kivo_tensors(), (std::set<std::string>{"aux", "g_a", "g_b", "h", "w_ddr", "w_hbm", "x", "y"}));
    for (const char* name : {"w_ddr", "w_hbm", "g_a", "aux", "y"}) {
      EXPECT_EQ(impl.dbn_info->tensor_schedules.at(name), hand->dbn_info->tensor_schedules.at(name)) << name;
    }
    EXPECT_EQ(ErrorText(impl.can_share_weights_with(impl.dbn_info)), "ok");

    ASSERT_EQ(ErrorText(impl.create_allocation_plan(manager)), "ok");
    EXPECT_EQ(impl.dbn_info->allocation_plan, plan);
  });
}

// A symbol "w" of two shards read by schedules s0 and s2 (s1 reads only
// the input "x").
PlanProgramSpec TwoShardProgram(std::vector<std::string> s0_uses, std::vector<std::string> s2_uses) {
  PlanProgramSpec spec;
  spec.symbols = {{"w", 2}, {"x"}};
  spec.graphs = {
      {"s0", {"x"}, {}, std::move(s0_uses)}, {"s1", {"x"}, {}, {"x"}}, {"s2", {"x"}, {}, std::move(s2_uses)}};
  spec.parameters = {{"w", {{"w", "symbol"}}}};
  return spec;
}

// The representative schedule holds every tensor of the symbol: a strict
// superset wins, a tie keeps the first; an entry's schedule is the first
// that uses it.
TEST(AllocationPlan, RepresentativeScheduleHoldsTheWholeSymbol) {
  const struct {
    const char* what;
    std::vector<std::string> s0, s2;
    uint8_t representative;
    std::vector<Row> rows;  // ids: w shards 0 and 1, x 2
  } cases[] = {
      {"superset in s2", {"w#0", "x"}, {"w", "x"}, 2,
       {{0, 0b101, Source::kWeights, 0}, {1, 0b100, Source::kWeights, 2}, {2, 0b111, Source::kIo, 0}}},
      {"equal", {"w", "x"}, {"w", "x"}, 0,
       {{0, 0b101, Source::kWeights, 0}, {1, 0b101, Source::kWeights, 0}, {2, 0b111, Source::kIo, 0}}},
  };
  for (const auto& c : cases) {
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      UseMockMode();
      EnterSessionDirectory(dir);
      auto app = PlanApp(dir.File("m.dbn"), TwoShardProgram(c.s0, c.s2));
      MLAppImpl& impl = app->implementation();
      ASSERT_EQ(ErrorText(impl.create_allocation_plan(StartSession())), "ok") << c.what;
      EXPECT_EQ(impl.dbn_info->tensor_schedules.at("w"), c.representative) << c.what;
      EXPECT_EQ(Rows(*impl.dbn_info->allocation_plan), c.rows) << c.what;
    });
  }
}

// Weights, then inputs, register in byte order of their names: names that
// share their first eight bytes, one that ends where another goes on, and
// bytes above 0x7f, listed out of order.
TEST(AllocationPlan, RegistersInByteOrderOfNames) {
  const std::vector<std::string> weights = {"parameter_b", "parameter_a", "param", "p\xc3\xa9",
                                            "pz",          "parameter_",  "Pa",    "parameter_ab"};
  const std::vector<std::string> inputs = {"input_zz_1", "input_zz_0", "i", "input_z\xc3\xa9", "I"};
  PlanProgramSpec spec;
  spec.graphs = {{"s0", {}, {}, {}}};
  for (const std::string& name : weights) {
    spec.symbols.push_back({name});
    spec.parameters.push_back({name, {{name, "symbol"}}});
    spec.graphs[0].uses.push_back(name);
  }
  for (const std::string& name : inputs) {
    spec.symbols.push_back({name});
    spec.graphs[0].inputs.push_back(name);
    spec.graphs[0].uses.push_back(name);
  }
  // Ids follow the list above; rows follow the sorted names.
  std::vector<Row> expected;
  for (const std::vector<std::string>* names : {&weights, &inputs}) {
    std::vector<std::string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());
    const uint32_t first = names == &weights ? 0 : static_cast<uint32_t>(weights.size());
    const Source source = names == &weights ? Source::kWeights : Source::kIo;
    for (const std::string& name : sorted) {
      const auto at = static_cast<uint32_t>(std::find(names->begin(), names->end(), name) - names->begin());
      expected.push_back({first + at, 0b1, source, 0});
    }
  }
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    auto app = PlanApp(dir.File("m.dbn"), spec);
    MLAppImpl& impl = app->implementation();
    ASSERT_EQ(ErrorText(impl.create_allocation_plan(StartSession())), "ok");
    EXPECT_EQ(Rows(*impl.dbn_info->allocation_plan), expected);
    std::vector<std::string> signature_names;
    for (const auto& tensor : impl.dbn_info->weights_signature->tensors) signature_names.push_back(tensor.name);
    std::vector<std::string> sorted = weights;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(signature_names, sorted);
  });
}

// A weight's shards split across schedules, or one shard read by none: no
// schedule holds the whole symbol, and the second shard would have no
// memory.
TEST(AllocationPlan, SplitSymbolHasNoRepresentativeSchedule) {
  const struct {
    const char* what;
    std::vector<std::string> s2;
  } cases[] = {{"split", {"w#1", "x"}}, {"second shard unread", {"x"}}};
  for (const auto& c : cases) {
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      UseMockMode();
      EnterSessionDirectory(dir);
      auto app = PlanApp(dir.File("m.dbn"), TwoShardProgram({"w#0", "x"}, c.s2));
      MLAppImpl& impl = app->implementation();
      MoxMemoryManager& manager = StartSession();
      const std::set<runtime::physical_tensor_id_t> all{{0}, {1}}, held{{0}}, missing{{1}};
      EXPECT_EQ(ErrorText(impl.create_allocation_plan(manager)),
                qv::format("DBN \"{}\" does not have a representative schedule for symbol \"w\". This symbol "
                           "consists of symbol ids {} but the candidate schedule \"s0\" only has symbol ids {} for "
                           "\"w\" (missing {}).",
                           dir.File("m.dbn"), all, held, missing))
          << c.what;
      EXPECT_FALSE(impl.plan_created) << c.what;
    });
  }
}

// Groups are laid out as one: an input with an unnamed tensor stays an
// input, an input beside an auxiliary tensor becomes auxiliary, and a
// weight beside an input cannot be shared, so the weight rows become
// auxiliary. A group of weights alone stays weights, its members' places
// in the signature.
TEST(AllocationPlan, GroupMembersTakeTheGroupsKind) {
  const struct {
    const char* what;
    std::vector<std::string> group;
    std::vector<std::string> aux;
    std::vector<std::string> weights;
    std::vector<Row> rows;  // ids: the group's members in order, then x
    std::string sharing;    // "ok" or the recorded reason
  } cases[] = {
      {"input and unnamed", {"x", "pad"}, {}, {}, {{0, 1, Source::kIo, 0}, {1, 1, Source::kIo, 0}}, "ok"},
      {"input and auxiliary", {"x", "a"}, {"a"}, {}, {{1, 1, Source::kAux, 0}, {0, 1, Source::kAux, 0}}, "ok"},
      {"weight and input", {"w", "x"}, {}, {"w"}, {{0, 1, Source::kAux, 0}, {1, 1, Source::kAux, 0}},
       qv::format("Symbol ID {} is a weight symbol, but is grouped with non-weight symbols!",
                  runtime::physical_tensor_id_t{0})},
      {"weights alone", {"w", "v"}, {}, {"v", "w"},
       {{1, 1, Source::kWeights, 0}, {0, 1, Source::kWeights, 0}, {2, 1, Source::kIo, 0}}, "ok"},
  };
  for (const auto& c : cases) {
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      UseMockMode();
      EnterSessionDirectory(dir);
      PlanProgramSpec spec;
      for (const std::string& name : c.group) spec.symbols.push_back({name, 1, name != "pad"});
      if (c.group.back() != "x" && c.group.front() != "x") spec.symbols.push_back({"x"});
      spec.groups = {{c.group}};
      spec.graphs = {{"g", {"x"}, {}, {"x"}}};
      if (c.group.front() != "x") spec.graphs[0].uses.push_back(c.group.front());
      spec.aux_inputs = c.aux;
      for (const std::string& w : c.weights) spec.parameters.push_back({w, {{w, "symbol"}}});
      auto app = PlanApp(dir.File("m.dbn"), spec);
      MLAppImpl& impl = app->implementation();
      ASSERT_EQ(ErrorText(impl.create_allocation_plan(StartSession())), "ok") << c.what;
      EXPECT_EQ(Rows(*impl.dbn_info->allocation_plan), c.rows) << c.what;
      const qv::Result<void> shared = impl.can_share_weights_with(impl.dbn_info);
      EXPECT_EQ(shared.is_ok() ? "ok" : shared.error()->messages().back(), c.sharing) << c.what;
    });
  }
}

// A checkpoint tensor with an argin target: its weights cannot be shared,
// and its symbol rows become auxiliary; an auxiliary tensor no schedule
// uses leaves the list and gets no row.
TEST(AllocationPlan, ArginTargetsAndUnusedAuxiliaryTensors) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    PlanProgramSpec spec;
    spec.symbols = {{"w"}, {"x"}, {"a"}, {"unused"}};
    spec.graphs = {{"g", {"x", "x"}, {}, {"w", "x", "a"}, {{"lr", 3}}}};
    spec.aux_inputs = {"a", "unused"};
    spec.parameters = {{"w", {{"w", "symbol"}, {"lr", "argin"}}}};
    auto app = PlanApp(dir.File("m.dbn"), spec);
    MLAppImpl& impl = app->implementation();
    ASSERT_EQ(ErrorText(impl.create_allocation_plan(StartSession())), "ok");
    EXPECT_EQ(Rows(*impl.dbn_info->allocation_plan),
              (std::vector<Row>{{0, 1, Source::kAux, 0}, {2, 1, Source::kAux, 0}, {1, 1, Source::kIo, 0}}));
    EXPECT_EQ(impl.dbn_info->aux_tensor_names, std::set<std::string>{"a"});
    EXPECT_EQ(app->kivo_tensors(), (std::set<std::string>{"a", "w", "x"}));
    const std::string reason =
        "Tensor \"w\" has a target of type kArgin, but weights can only be shared if all tensor targets have type "
        "kSymbol!";
    for (int attempt = 0; attempt < 2; ++attempt) {
      const qv::Result<void> shared = impl.can_share_weights_with(impl.dbn_info);
      ASSERT_FALSE(shared.is_ok());
      EXPECT_EQ(shared.error()->messages(),
                (std::vector<std::string>{qv::format("DBN \"{}\" cannot share weights.", dir.File("m.dbn")), reason}));
    }
  });
}

// The schedule list: graphs in name order, "" as the main schedule; a graph
// the DBN lacks fails every attempt (no half-filled list passes later); a
// weight no schedule uses is corrupt metadata.
TEST(AllocationPlan, ScheduleListAndMetadataErrors) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    PlanProgramSpec spec;
    spec.symbols = {{"x"}, {"w"}};
    spec.graphs = {{"", {"x"}, {}, {"x"}}, {"b", {"x"}, {}, {"x"}}};
    auto main = PlanApp(dir.File("main.dbn"), spec);
    ASSERT_TRUE(mox_fixtures::write_plan_program(dir.File("ghost.dbn"), spec));
    mox_fixtures::MetadataBuilder metadata = mox_fixtures::plan_metadata(spec);
    metadata.graph("a_ghost", {"x"}, {});
    ASSERT_TRUE(metadata.write(dir.File("ghost.dbn")));
    auto ghost = std::make_unique<MLApp>(dir.File("ghost.dbn"), false, false);
    spec.parameters = {{"w", {{"w", "symbol"}}}};
    auto unused = PlanApp(dir.File("unused.dbn"), spec);
    MoxMemoryManager& manager = StartSession();

    MLAppImpl& impl = main->implementation();
    ASSERT_EQ(ErrorText(impl.create_allocation_plan(manager)), "ok");
    ASSERT_EQ(impl.schedules.size(), 2u);
    EXPECT_EQ(impl.schedules[0].first, "");
    EXPECT_EQ(impl.schedules[0].second, global_session->schedule(impl.dbn_info->symbol_prefix + "__main__"));
    EXPECT_EQ(impl.schedules[1].first, "b");
    EXPECT_EQ(impl.dbn_info->schedule_indices.at("b"), 1u);

    const std::string missing = qv::format(
        "DBN \"{}\" has invalid metadata! Metadata calls for schedule \"a_ghost\", but this schedule does not exist!",
        dir.File("ghost.dbn"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(ErrorText(ghost->implementation().create_allocation_plan(manager)), missing) << attempt;
      EXPECT_TRUE(ghost->implementation().schedules.empty());
    }
    EXPECT_EQ(ErrorText(unused->implementation().create_allocation_plan(manager)),
              qv::format("DBN \"{}\" has corrupt metadata! The metadata specifies a symbol \"w\" but this symbol is "
                         "not used by any of the DBN's schedules!",
                         dir.File("unused.dbn")));
  });
}

// Masks have 64 bits: 64 graphs fill them, a 65th is refused before any
// schedule is looked up.
TEST(AllocationPlan, AtMostSixtyFourGraphs) {
  for (const size_t graphs : {64u, 65u}) {
    fx::TempDir dir;
    ExpectPassesInChild([&] {
      UseMockMode();
      EnterSessionDirectory(dir);
      PlanProgramSpec spec;
      spec.symbols = {{"x"}};
      for (size_t i = 0; i < graphs; ++i) spec.graphs.push_back({qv::format("g{}", 100 + i), {"x"}, {}, {"x"}});
      auto app = PlanApp(dir.File("m.dbn"), spec);
      MLAppImpl& impl = app->implementation();
      const qv::Result<void> built = impl.create_allocation_plan(StartSession());
      if (graphs == 64) {
        ASSERT_EQ(ErrorText(built), "ok");
        EXPECT_EQ(Rows(*impl.dbn_info->allocation_plan), (std::vector<Row>{{0, ~uint64_t{0}, Source::kIo, 0}}));
      } else {
        EXPECT_EQ(ErrorText(built),
                  qv::format("DBN \"{}\" has 65 graphs; at most 64 are supported", dir.File("m.dbn")));
        EXPECT_TRUE(impl.schedules.empty());
      }
    });
  }
}

// Every category but "default_category" is recorded with the plan rows of
// its symbols, which the checkpoints place; the tensor-set model's rows are
// its categories' symbols.
TEST(AllocationPlan, TensorSetsListThePlanRowsOfTheirSymbols) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    const mx::CheckpointProgram program = mx::MakeTensorSetProgram();
    MLApp app(mx::WriteCheckpointProgram(program, dir.path()), false, false);
    MLAppImpl& impl = app.implementation();
    ASSERT_EQ(ErrorText(impl.create_allocation_plan(StartSession())), "ok");
    const MLAppImpl::DbnInfo& info = *impl.dbn_info;
    ASSERT_EQ(info.tensor_set_infos.size(), 2u);
    std::unordered_set<uint32_t> rows;
    for (const char* category : {mx::kAdapterA, mx::kAdapterB}) {
      for (const auto& [symbol, symbol_rows] : info.tensor_set_infos.at(category)->symbol_entries) {
        ASSERT_EQ(symbol_rows.size(), 1u) << symbol;
        EXPECT_EQ(info.allocation_plan->tensor_ids.at(symbol_rows[0]).id, program.tensor(symbol).id) << symbol;
        rows.insert(symbol_rows[0]);
      }
    }
    EXPECT_EQ(info.tensor_set_entries, rows);
  });
}

// A symbol that two checkpoint tensors target has its weight rows twice:
// the rows after it are not the build's entry positions, and the tensor
// sets name rows.
TEST(AllocationPlan, TensorSetRowsFollowRepeatedWeightRows) {
  fx::TempDir dir;
  ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    PlanProgramSpec spec;
    spec.symbols = {{"w"}, {"z"}, {"x"}};
    spec.graphs = {{"g", {"x"}, {}, {"w", "z", "x"}}};
    spec.parameters = {{"p1", {{"w", "symbol"}}}, {"p2", {{"w", "symbol"}}}, {"z", {{"z", "symbol"}}}};
    spec.metadata_keys["category_weights_map"] = {{"cat", {"z"}}, {"default_category", {"p1"}}};
    auto app = PlanApp(dir.File("m.dbn"), spec);
    MLAppImpl& impl = app->implementation();
    ASSERT_EQ(ErrorText(impl.create_allocation_plan(StartSession())), "ok");
    const MLAppImpl::DbnInfo& info = *impl.dbn_info;
    EXPECT_EQ(Rows(*info.allocation_plan), (std::vector<Row>{{0, 1, Source::kWeights, 0},
                                                             {0, 1, Source::kWeights, 0},
                                                             {1, 1, Source::kWeights, 0},
                                                             {2, 1, Source::kIo, 0}}));
    ASSERT_EQ(info.tensor_set_infos.size(), 1u);
    EXPECT_EQ(info.tensor_set_infos.at("cat")->symbol_entries.at("z"), std::vector<uint32_t>{2});
    EXPECT_EQ(info.tensor_set_entries, std::unordered_set<uint32_t>{2});
  });
}

// Tensor sets that cannot be recorded leave the plan built and say so.
TEST(AllocationPlan, UnrecordedTensorSetsAreReported) {
  fx::TempDir dir;
  const qv::testing::ChildResult child = ExpectPassesInChild([&] {
    UseMockMode();
    EnterSessionDirectory(dir);
    PlanProgramSpec spec;
    spec.symbols = {{"w"}, {"x"}};
    spec.graphs = {{"g", {"x"}, {}, {"w", "x"}, {{"lr", 1}}}};
    spec.parameters = {{"w", {{"w", "symbol"}}}, {"lr", {{"lr", "argin"}}}};
    spec.metadata_keys["category_weights_map"] = {{"cat", {"lr"}}};
    auto app = PlanApp(dir.File("m.dbn"), spec);
    MLAppImpl& impl = app->implementation();
    ASSERT_EQ(ErrorText(impl.create_allocation_plan(StartSession())), "ok");
    EXPECT_TRUE(impl.plan_created);
    EXPECT_TRUE(impl.dbn_info->tensor_set_infos.empty());
  });
  EXPECT_NE(child.err.find(qv::format("[mox_api][warn]: The tensor sets of DBN \"{}\" were not recorded: Only Mox "
                                      "symbol targets are supported in TensorSet",
                                      dir.File("m.dbn"))),
            std::string::npos)
      << child.err;
}

}  // namespace
}  // namespace kivo::mox_api::test
