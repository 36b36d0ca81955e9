// Construction of checkpoints (ids, what a weight-sharing copy shares), the
// input-validity marks of a schedule state, and the schedule set-up: input
// validity, input targets, what a run makes valid, merged host attributes
// and the program-size limit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "mox_api/tests/checkpoint/CheckpointFixture.h"

namespace kivo::mox_api::test {
namespace {

using Lists = std::vector<std::vector<uint32_t>>;
constexpr uint32_t kNo = CheckpointImpl::kNotUsed;

// A set-up checkpoint of the model on a started session.
struct SetUpModel {
  fx::TempDir dir;
  CheckpointSession session;
  std::shared_ptr<MLAppImpl> app;
  explicit SetUpModel(bool mock = true) : session(StartCheckpointSession(dir, Options(mock))) {
    app = MakeCheckpointApp(session, false);
  }
};

TEST(CheckpointConstructionTest, IdsAreNeverReusedAndCopiesShareOnlyTheWeights) {
  ExpectPassesInChild([] {
    MLAppImpl app;
    app.swappable = true;
    app.schedules.resize(3);
    qv::indirect<CheckpointImpl> first = app.construct_checkpoint("/ckpt/a");
    EXPECT_EQ(first->id, 0u);
    EXPECT_TRUE(first->swappable);
    EXPECT_EQ(first->path, "/ckpt/a");
    EXPECT_EQ(first->schedule_states.size(), 3u);
    EXPECT_EQ(first->dbn_info, app.dbn_info);
    EXPECT_FALSE(first->execution_group->id.has_value());
    EXPECT_EQ(first->io_epoch, 0u);

    // Made later, from another (non-swappable) program: the copy keeps the
    // source's flag and path but counts its slots by its own program.
    first->resident_allocations = std::make_shared<SharedAllocations>();
    MLAppImpl other;
    other.schedules.resize(1);
    qv::indirect<CheckpointImpl> copy = other.construct_checkpoint(*first);
    EXPECT_EQ(copy->id, 1u);
    EXPECT_TRUE(copy->swappable);
    EXPECT_EQ(copy->path, "/ckpt/a");
    EXPECT_EQ(copy->schedule_states.size(), 1u);
    EXPECT_EQ(copy->dbn_info, other.dbn_info);
    EXPECT_EQ(copy->resident_allocations, first->resident_allocations);
    EXPECT_EQ(copy->ddr_swap_handle, first->ddr_swap_handle);
    EXPECT_EQ(copy->shared_allocations, first->shared_allocations);
    EXPECT_NE(copy->execution_group, first->execution_group);
    EXPECT_EQ(copy->swappable_allocations, nullptr);
    EXPECT_EQ(copy->io_coallocation, nullptr);

    // Destroying checkpoints frees no id.
    first = app.construct_checkpoint("");
    EXPECT_EQ(first->id, 2u);
    EXPECT_NE(first->ddr_swap_handle, copy->ddr_swap_handle);
    EXPECT_EQ(MLAppImpl().construct_checkpoint("")->id, 3u);
  });
}

// Marks set each flag once; a count driven to 0 by marking every input at
// once goes below 0 when one input is marked later, and still lets the
// schedule run (a count above 0 is what refuses a run).
TEST(CheckpointConstructionTest, InputMarksCountOnceAndStaySignedBelowZero) {
  ExpectPassesInChild([] {
    SetUpModel s;
    const runtime::KivoSchedule* const sources[] = {s.app->schedules[0].second};
    CheckpointImpl::ScheduleState state(3, global_session->concatenate_schedules(sources));
    static_assert(std::is_signed_v<decltype(state.invalid_input_count.load())>);
    EXPECT_EQ(state.invalid_input_count.load(), 3);
    state.mark_input_valid(1);
    state.mark_input_valid(1);
    EXPECT_EQ(state.invalid_input_count.load(), 2);
    EXPECT_EQ(state.input_valid[1].load(), 1);
    EXPECT_THROW(state.mark_input_valid(3), std::out_of_range);
    EXPECT_EQ(state.invalid_input_count.load(), 2);

    state.invalid_input_count.store(0);  // every input of the schedule marked at once
    state.mark_input_valid(0);
    EXPECT_EQ(state.invalid_input_count.load(), -1);
    EXPECT_LE(state.invalid_input_count.load(), 0);
  });
}

TEST(CheckpointSetupTest, SchedulesInputsAndWhatRunsMakeValid) {
  ExpectPassesInChild([] {
    SetUpModel s;
    auto ckpt = s.app->construct_checkpoint("");
    auto done = ckpt->init_schedules(*s.app);
    ASSERT_TRUE(done.is_ok()) << qv::format("{}", *done.error());

    // s0 takes {"x", ""}: the empty name is valid from the start.
    const CheckpointImpl::ScheduleState& s0 = *ckpt->schedule_states[0];
    const CheckpointImpl::ScheduleState& s1 = *ckpt->schedule_states[1];
    EXPECT_EQ(s0.name, "s0");
    EXPECT_EQ(s0.invalid_input_count.load(), 1);
    EXPECT_EQ(s0.input_valid[0].load(), 0);
    EXPECT_EQ(s0.input_valid[1].load(), 1);
    EXPECT_EQ(s1.invalid_input_count.load(), 2);
    EXPECT_NE(&*s0.schedule, s.app->schedules[0].second);  // a private copy

    // "x", taken by both schedules: one entry with two positions.
    EXPECT_EQ(ckpt->input_targets.size(), 2u);
    EXPECT_EQ(*ckpt->input_targets.at("x").positions.load(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(*ckpt->input_targets.at("h").positions.load(), (std::vector<uint32_t>{kNo, 0}));
    // s0's output "h" is s1's input 0; s1's "y" feeds nothing.
    EXPECT_EQ(*s0.valid_after_run.load(), (Lists{{}, {0}}));
    EXPECT_EQ(*s1.valid_after_run.load(), (Lists{{}, {}}));

    // Plan indices: every row of a schedule's mask has its raw index.
    for (uint32_t i = 0; i < 2; ++i) {
      const auto& state = *ckpt->schedule_states[i];
      ASSERT_EQ(state.tensor_indices.size(), s.session.program.tensors.size());
      for (uint32_t row = 0; row < state.tensor_indices.size(); ++row) {
        const mx::CheckpointTensor& t = s.session.program.tensors[row];
        const bool used = (t.schedule_mask >> i & 1) != 0;
        auto raw = state.schedule->tensor_raw_index(runtime::physical_tensor_id_t{t.id});
        EXPECT_EQ(state.tensor_indices[row], used ? raw->index : kNo) << t.name << " in s" << i;
      }
    }
    // Both schedules carry "mode" = 1: one attribute.
    EXPECT_EQ(ckpt->host_attributes.size(), 1u);
    EXPECT_EQ(ckpt->host_attributes.at("dbn_0_mode").value, 1u);

    // Marking "x" through its holder marks it in both schedules, once.
    auto positions = ckpt->input_targets.at("x").positions.exchange(nullptr);
    for (uint32_t k = 0; k < positions->size(); ++k) {
      if ((*positions)[k] != kNo) ckpt->schedule_states[k]->mark_input_valid((*positions)[k]);
    }
    EXPECT_EQ(s0.invalid_input_count.load(), 0);
    EXPECT_EQ(s1.invalid_input_count.load(), 1);
    EXPECT_EQ(ckpt->input_targets.at("x").positions.load(), nullptr);
  });
}

// Program tables that set-up refuses or reads differently, one change each.
// "{s1}" in a message stands for the name of the checkpoint's copy of s1.
TEST(CheckpointSetupTest, TableOfProgramShapes) {
  struct Case {
    const char* what;
    void (*change)(MLAppImpl& app);
    std::string message;  // "ok" when set-up succeeds
    uint64_t mode1 = 1;   // s1's "mode"; s0's is 1
  };
  const Case cases[] = {
      {"a schedule without inputs list", [](MLAppImpl& a) { a.dbn_info->schedule_inputs.erase("s1"); },
       "MLApp is in a corrupt state! It has a schedule \"s1\" that does not have an inputs list!"},
      {"a schedule without outputs list", [](MLAppImpl& a) { a.dbn_info->schedule_outputs.erase("s0"); },
       "MLApp is in a corrupt state! It has a schedule \"s0\" that does not have an outputs list!"},
      {"a plan row the schedule lacks",
       [](MLAppImpl& a) {
         a.dbn_info->allocation_plan->add(runtime::physical_tensor_id_t{1000}, 0b10,
                                          MLAppImpl::AllocationPlan::Source::kIo, 1);
       },
       "Schedule \"{s1}\" does not have a physical tensor with id 1000"},
      {"differing host attribute values", [](MLAppImpl&) {}, "Have differing values for host attribute \"dbn_0_mode\"!",
       2},
      {"65 schedules", [](MLAppImpl& a) { while (a.schedules.size() < 65) a.schedules.push_back(a.schedules[0]); },
       "Program \"PATH\" has 65 schedules; at most 64 are supported"},
      {"64 schedules", [](MLAppImpl& a) { while (a.schedules.size() < 64) a.schedules.push_back(a.schedules[0]); },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectPassesInChild([&] {
      fx::TempDir dir;
      CheckpointSessionOptions options;
      options.program.mode1 = c.mode1;
      CheckpointSession session = StartCheckpointSession(dir, options);
      auto app = MakeCheckpointApp(session, false);
      c.change(*app);
      auto ckpt = app->construct_checkpoint("");
      const std::string message = FirstMessage(ckpt->init_schedules(*app));
      std::string expected = c.message;
      if (auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, session.dbn_path);
      if (auto at = expected.find("{s1}"); at != std::string::npos) {
        expected.replace(at, 4, ckpt->schedule_states[1]->schedule->name());
      }
      EXPECT_EQ(message, expected);
    });
  }
}

// What a run or a first mark takes out goes to exactly one of many racing
// takers; a later store makes it available again.
TEST(CheckpointConstructionTest, TakenOnceHandsTheValueToOneTaker) {
  TakenOnce<std::vector<uint32_t>> holder(std::make_shared<const std::vector<uint32_t>>(1, 7u));
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> takers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (holder.exchange(nullptr) != nullptr) ++takers;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(takers.load(), 1) << "round " << round;
    EXPECT_EQ(holder.exchange(nullptr), nullptr);
    EXPECT_EQ(holder.load(), nullptr);
    holder.store(std::make_shared<const std::vector<uint32_t>>(1, 8u));
  }
  EXPECT_EQ(*holder.load(), std::vector<uint32_t>(1, 8u));
}

// A schedule that writes one of its own inputs makes it valid after its run;
// a second set-up replaces the schedules and keeps one target per name.
TEST(CheckpointSetupTest, OwnInputAfterRunAndRepeatedSetUp) {
  ExpectPassesInChild([] {
    SetUpModel s;
    s.app->dbn_info->schedule_outputs["s1"] = {"y", "h", "x"};
    auto ckpt = s.app->construct_checkpoint("");
    ASSERT_TRUE(ckpt->init_schedules(*s.app).is_ok());
    EXPECT_EQ(*ckpt->schedule_states[1]->valid_after_run.load(), (Lists{{0}, {0, 1}}));
    const runtime::KivoSchedule* before = &*ckpt->schedule_states[1]->schedule;
    auto holder = ckpt->input_targets.at("h").positions.load();
    ASSERT_TRUE(ckpt->init_schedules(*s.app).is_ok());
    EXPECT_NE(&*ckpt->schedule_states[1]->schedule, before);
    EXPECT_EQ(ckpt->input_targets.size(), 2u);
    EXPECT_EQ(ckpt->input_targets.at("h").positions.load(), holder);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
