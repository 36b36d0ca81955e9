// Runs through the facade and their outputs: the bytes an output reads, the
// runs and takeovers that invalidate it, and the index checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivo/mox_api/ModelOutput"
#include "kivo/mox_api/MoxTypes"
#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "mox_api/tests/facade/FacadeFixture.h"

namespace kivo::mox_api::test {
namespace {

using OutputLock = std::shared_ptr<runtime::RwLock<ModelOutput>>;

constexpr const char* kInvalidated = "ModelOutput was invalidated, please use the output from the latest run call";

// The model's s0 leaves its output "h" as written; "both" writes "x" and "h"
// alike, so the output of a run equals what the run was given.
struct RunCase {
  CheckpointSession s;
  std::shared_ptr<MLAppImpl> app;
};

RunCase StartRunCase(const fx::TempDir& dir, bool swappable,
                     std::vector<std::string> s0_outputs = {"h"}) {
  CheckpointSession s = StartSwapSession(dir, /*mock=*/false, 2);
  AddTargets(s);
  auto app = MakeCheckpointApp(s, swappable);
  app->dbn_info->schedule_outputs["s0"] = std::move(s0_outputs);
  return {std::move(s), std::move(app)};
}

CheckpointLock ReadyCheckpoint(RunCase& r) {
  CheckpointLock lock = CreateCheckpoint(r.s, r.app);
  runtime::WriteGuard<Checkpoint> c = lock->write();
  c->impl->mark_schedule_inputs_valid(qv::nullopt);
  const qv::Result<void> owned = c->ensure_hbm_copy(*r.s.manager, false);
  if (!owned.is_ok()) throw std::runtime_error(qv::format("{}", *owned.error()));
  return lock;
}

OutputLock RunS0(const CheckpointLock& lock, float base) {
  HostFloats given(Pattern(base));
  qv::Result<OutputLock> output = lock->write()->run({{"both", given.user()}}, {}, "s0");
  if (!output.is_ok()) throw std::runtime_error(qv::format("{}", *output.error()));
  return *output;
}

// The output's first entry, or the message of its failure.
std::pair<Floats, std::string> Output(const OutputLock& output, size_t index = 0) {
  HostFloats out(Floats(16, -1.0f));
  const qv::Result<void> read = output->read()->get_output(index, out.user());
  return {out.values, FirstMessage(read)};
}

TEST(RunOutputTest, AnOutputReadsItsOwnRunUntilTheNextOne) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    RunCase r = StartRunCase(dir, false);
    const CheckpointLock a = ReadyCheckpoint(r);
    const OutputLock first = RunS0(a, 1.0f);
    EXPECT_EQ(Output(first), std::make_pair(Pattern(1.0f), std::string("ok")));
    // A second direct run, no ensure_hbm_copy between: the first output
    // must not read the second run's data.
    const OutputLock second = RunS0(a, 100.0f);
    EXPECT_EQ(Output(first).second, kInvalidated);
    EXPECT_EQ(Output(second), std::make_pair(Pattern(100.0f), std::string("ok")));
    // The application's path: the next ensure_hbm_copy ends it too.
    ASSERT_TRUE(a->write()->ensure_hbm_copy(*r.s.manager, false).is_ok());
    EXPECT_EQ(Output(second).second, kInvalidated);
    EXPECT_EQ(second->read()->output_layout(0).error()->messages().front(), kInvalidated);
  });
}

TEST(RunOutputTest, AnotherCheckpointTakingTheMemoryInvalidates) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    RunCase r = StartRunCase(dir, true);
    const CheckpointLock a = ReadyCheckpoint(r), b = ReadyCheckpoint(r);
    ASSERT_TRUE(a->write()->ensure_hbm_copy(*r.s.manager, false).is_ok());
    const OutputLock output = RunS0(a, 3.0f);
    EXPECT_EQ(Output(output).second, "ok");
    ASSERT_TRUE(b->write()->ensure_hbm_copy(*r.s.manager, false).is_ok());
    EXPECT_EQ(Output(output).second, kInvalidated);
  });
}

// A new planning pass (here the one that places a further checkpoint)
// gives back every checkpoint's IO memory: an output of a run before it
// must not read what now lies there, whether that is another checkpoint's
// run or nothing at all.
TEST(RunOutputTest, ANewPlanningPassInvalidates) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    RunCase r = StartRunCase(dir, true);
    const CheckpointLock a = ReadyCheckpoint(r);
    const OutputLock before_pass = RunS0(a, 3.0f);
    EXPECT_EQ(Output(before_pass), std::make_pair(Pattern(3.0f), std::string("ok")));
    const CheckpointLock b = ReadyCheckpoint(r);
    const OutputLock of_b = RunS0(b, 50.0f);
    EXPECT_EQ(Output(of_b), std::make_pair(Pattern(50.0f), std::string("ok")));
    EXPECT_EQ(Output(before_pass).second, kInvalidated);
    // The pass alone, with nobody taking the memory after it, as well.
    const OutputLock last = RunS0(b, 60.0f);
    ASSERT_TRUE(Checkpoint::finalize_configuration(*r.s.manager).is_ok());
    EXPECT_EQ(Output(last).second, kInvalidated);
  });
}

TEST(RunOutputTest, RefusedRunsAndIndexes) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    RunCase r = StartRunCase(dir, false, {"", "h"});
    const CheckpointLock a = ReadyCheckpoint(r);
    const uint64_t epoch = a->read()->impl->io_epoch;
    const qv::Result<OutputLock> unknown = a->write()->run({}, {}, "nope");
    ASSERT_FALSE(unknown.is_ok());
    EXPECT_EQ(unknown.error()->messages().front(), "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".");
    EXPECT_EQ(a->read()->impl->io_epoch, epoch);

    const OutputLock output = RunS0(a, 9.0f);
    const runtime::ReadGuard<ModelOutput> o = output->read();
    // An unnamed output has no layout, and nothing to read.
    ASSERT_TRUE(o->output_layout(0).is_ok());
    EXPECT_EQ(*o->output_layout(0), nullptr);
    EXPECT_EQ(Output(output, 0).second, "Invalid output index: 0");
    EXPECT_NE(*o->output_layout(1), nullptr);
    EXPECT_EQ(Output(output, 1), std::make_pair(Pattern(9.0f), std::string("ok")));
    EXPECT_EQ(o->output_layout(2).error()->messages().front(), "Invalid output index: 2");
    EXPECT_EQ(Output(output, 2).second, "Invalid output index: 2");
  });
}

// Runs find their schedule and outputs through the index made with the
// plans: outputs of alternating schedules read their own lists, an output
// list named anew in the program's record reads its new name rather than
// what the index resolved before, and without the index runs and reads go
// by name with the same results.
TEST(RunOutputTest, RunsAndOutputsFollowTheRecordThroughTheIndex) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    RunCase r = StartRunCase(dir, false);
    const CheckpointLock a = ReadyCheckpoint(r);
    HostFloats x(Pattern(2.0f)), h(Pattern(7.0f));
    ASSERT_TRUE(a->read()->impl->set_tensors({{"x", x.user()}, {"h", h.user()}}).is_ok());
    const auto run = [&](const char* schedule) {
      qv::Result<OutputLock> output = a->write()->run({}, {}, schedule);
      if (!output.is_ok()) throw std::runtime_error(qv::format("{}", *output.error()));
      return *output;
    };
    const auto by_name = [](const OutputLock& output, const std::string& name) {
      HostFloats out(Floats(16, -1.0f));
      const qv::Result<void> read = output->read()->get_output(name, out.user());
      return std::make_pair(out.values, FirstMessage(read));
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "indexed" : "without the index");
      EXPECT_EQ(Output(run("s0")), std::make_pair(Pattern(7.0f), std::string("ok")));
      const OutputLock s1 = run("s1");
      EXPECT_EQ(Output(s1), by_name(s1, "y"));
      EXPECT_EQ(Output(s1, 1).second, "Invalid output index: 1");
      r.app->dbn_info->schedule_outputs["s0"] = {"x"};
      EXPECT_EQ(Output(run("s0")), std::make_pair(Pattern(2.0f), std::string("ok")));
      r.app->dbn_info->schedule_outputs["s0"] = {"h"};
      const qv::Result<OutputLock> unknown = a->write()->run({}, {}, "nope");
      ASSERT_FALSE(unknown.is_ok());
      EXPECT_EQ(unknown.error()->messages().front(), "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".");
      a->write()->impl->run_index.clear();
    }
  });
}

// The run iterator runs the checkpoint under its read lock (it is then the
// only runner), so an earlier output checked under a read lock of its own
// reads the IO epoch while the runs raise it. Once the runs are done that
// output is refused.
TEST(RunOutputTest, AnOutputIsCheckedWhileRunsUnderTheReadLockRaiseTheEpoch) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    RunCase r = StartRunCase(dir, false);
    const CheckpointLock a = ReadyCheckpoint(r);
    const OutputLock earlier = RunS0(a, 4.0f);
    constexpr int kRuns = 20;
    std::thread runner([&] {
      const runtime::ReadGuard<Checkpoint> held = a->read();
      Checkpoint& checkpoint = const_cast<Checkpoint&>(*held);
      for (int i = 0; i < kRuns; ++i) {
        if (!checkpoint.run({}, {}, "s0").is_ok()) return;
      }
    });
    for (int i = 0; i < kRuns; ++i) (void)earlier->read()->output_layout(0);
    runner.join();
    EXPECT_EQ(Output(earlier).second, kInvalidated);
  });
}

// The follower request holds at most 2,048 instructions: a longer list is
// refused before anything is sent or run.
TEST(RunOutputTest, AMultiProcessRunOfTooManyInstructionsIsRefused) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    // A partial run needs debug mode: what is refused is the request's size.
    global_session.config_mutable().debug_mode = true;
    RunCase r = StartRunCase(dir, false);
    const CheckpointLock a = ReadyCheckpoint(r);
    mpi_dispatcher.write()->enabled = true;
    ::setenv("PMI_SIZE", "2", 1);
    const qv::Result<OutputLock> refused = a->write()->run({}, std::vector<uint32_t>(2049, 0), "s0");
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error()->messages().front(), "A run of 2049 instructions does not fit the request (at most 2048)");
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
