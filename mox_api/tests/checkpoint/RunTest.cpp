// Runs of a checkpoint's schedules: the input check and its message, the
// inputs a first successful run makes valid, what a run that fails on the
// device leaves, the refusals that come before any input is written, and
// debug mode's one device run per instruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox_api/tests/checkpoint/AccessFixture.h"
#include "platform/zunta_runtime/zunta_sim_hooks.h"

namespace kivo::mox_api::test {
namespace {

std::string UninitializedMessage(const std::string& schedule, const std::string& names) {
  return "Schedule \"" + schedule + "\" has the following uninitialized inputs: " + names +
         "\n"
         "Please initialize these inputs via Checkpoint.set_tensors(), or by passing them as a parameter to the "
         "run() call.\n"
         "If you believe these specific inputs should be valid (for instance, because you set them via "
         "MoxTensor.recv()), you can use Checkpoint.mark_inputs_valid() to manually indicate that these inputs are "
         "initialized.\n"
         "You can also use Checkpoint.mark_schedule_inputs_valid() or Checkpoint.mark_all_schedule_inputs_valid() "
         "to more generally disable this check.";
}

// s0 takes {"x", ""} and produces "h"; s1 takes {"h", "x"}.
TEST(RunTest, AProducerRunMakesItsConsumerRunnableOnlyWhenItSucceeds) {
  InAccessCase(false, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    EXPECT_EQ(FirstMessage(ckpt.run({}, {}, "s1")), UninitializedMessage("s1", "[\"h\", \"x\"]"));
    EXPECT_EQ(FirstMessage(ckpt.run({}, {}, "s0")), UninitializedMessage("s0", "[\"x\"]"));

    ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    HostFloats x(Pattern(1));
    sim.zunta_sim_fail_runs(global_session->device_context(), nullptr, 1);
    ASSERT_NE(FirstMessage(ckpt.run({{"x", x.user()}}, {}, "s0")), "ok");
    // The input given to the failed run stays written; what s0 produces does
    // not become valid.
    EXPECT_EQ(FirstMessage(ckpt.run({}, {}, "s1")), UninitializedMessage("s1", "[\"h\"]"));

    ASSERT_EQ(FirstMessage(ckpt.run({}, {}, "s0")), "ok");
    EXPECT_EQ(FirstMessage(ckpt.run({}, {}, "s1")), "ok");
    EXPECT_EQ(Invalid(ckpt, 1), 0);
  });
}

// A run that fails on the device may have written part of its outputs:
// they hold no value, also as another schedule's input (s1 takes h), until
// a run makes them again; the input the failed run wrote stays written, and
// a waiver stays. The error names the caller's schedule above the device's.
TEST(RunTest, AFailedRunLeavesTheOutputsWithoutValueAndItsInputWritten) {
  InAccessCase(false, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    HostFloats x(Pattern(1)), x2(Pattern(2));
    ASSERT_EQ(FirstMessage(ckpt.run({{"x", x.user()}}, {}, "s0")), "ok");
    ASSERT_EQ(FirstMessage(ckpt.run({}, {}, "s1")), "ok");
    EXPECT_FALSE(ckpt.io_value_lost("h"));

    sim.zunta_sim_fail_runs(global_session->device_context(), nullptr, 1);
    const qv::Result<void> failed = ckpt.run({{"x", x2.user()}}, {}, "s0");
    ASSERT_FALSE(failed.is_ok());
    const std::vector<std::string> messages = failed.error()->messages();
    EXPECT_EQ(messages.front(),
              "Run of schedule \"s0\" failed on the device, which does not say at which of its " +
                  std::to_string(ckpt.schedule_states[0]->schedule->instruction_count()) +
                  " instructions (a run in debug mode does); the checkpoint's outputs hold no value until a run makes "
                  "them again");
    EXPECT_EQ(messages.back(), "Failed to run schedule " + ckpt.schedule_states[0]->schedule->name() + "!");
    EXPECT_TRUE(ckpt.io_value_lost("h"));
    EXPECT_EQ(FirstMessage(ckpt.run({}, {}, "s1")), UninitializedMessage("s1", "[\"h\"]"));
    EXPECT_FALSE(ckpt.io_value_lost("x"));
    EXPECT_EQ(Read(ckpt, "x"), x2.values);

    // The written input runs; what the run makes is valid again.
    ASSERT_EQ(FirstMessage(ckpt.run({}, {}, "s0")), "ok");
    EXPECT_FALSE(ckpt.io_value_lost("h"));
    EXPECT_EQ(FirstMessage(ckpt.run({}, {}, "s1")), "ok");

    // A schedule whose check the caller waived stays waived.
    ckpt.mark_schedule_inputs_valid(std::string("s1"));
    sim.zunta_sim_fail_runs(global_session->device_context(), nullptr, 1);
    ASSERT_NE(FirstMessage(ckpt.run({}, {}, "s0")), "ok");
    EXPECT_LE(Invalid(ckpt, 1), 0);
    EXPECT_EQ(FirstMessage(ckpt.run({}, {}, "s1")), "ok");
  });
}

TEST(RunTest, RefusalsBeforeAnyInputIsWritten) {
  InAccessCase(true, [](AccessCase& c) {
    const CheckpointImpl& ckpt = *c.ckpt;
    HostFloats x(Pattern(1));
    EXPECT_EQ(FirstMessage(ckpt.run({{"x", x.user()}}, {}, "nope")), "Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".");
    EXPECT_EQ(FirstMessage(ckpt.run({{"x", x.user()}}, {0}, "s0")),
              "Cannot partially run a schedule with debug mode off! Turn debug mode on by using "
              "mox_api.set_debug_mode(true)");
    EXPECT_EQ(Invalid(ckpt, 0), 1);  // x was not written

    // Without memory ownership and without IO memory nothing runs.
    auto io = c.ckpt->io_coallocation;
    c.ckpt->io_coallocation.reset();
    EXPECT_EQ(FirstMessage(ckpt.run({{"x", x.user()}}, {}, "s0")),
              "run: checkpoint unexpectedly did not have memory ownership! This is a bug.");
    c.ckpt->io_coallocation = io;
    EXPECT_EQ(Invalid(ckpt, 0), 1);

    // A failed input write leaves the schedule unrun and the input unmarked.
    HostFloats wrong(Pattern(1, 3));
    EXPECT_NE(FirstMessage(ckpt.run({{"x", wrong.user()}}, {}, "s0")), "ok");
    EXPECT_EQ(Invalid(ckpt, 0), 1);
    EXPECT_EQ(FirstMessage(ckpt.run({{"x", x.user()}}, {}, "s0")), "ok");
  });
}

TEST(RunTest, DebugModeRunsEachInstructionInItsOwnEvent) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    global_session.config_mutable().debug_mode = true;
    AccessCase c = StartAccessCase(dir, false);
    const CheckpointImpl& ckpt = *c.ckpt;
    const runtime::KivoSchedule& s0 = *ckpt.schedule_states[0]->schedule;
    const uint32_t section = *s0.instruction_to_section_id(0);
    const std::string event = "get counters for section: " + std::to_string(section);
    ZuntaSimHooks sim;
    ASSERT_TRUE(sim.find());
    auto runs = [&] {
      zunta_sim_schedule_info_s info{};
      EXPECT_EQ(sim.zunta_sim_schedule_info(global_session->device_context(), s0.name().c_str(), &info),
                ZUNTA_SUCCESS);
      return info.run_count;
    };

    global_session.profiler().start_profile();
    HostFloats x(Pattern(1));
    ASSERT_EQ(FirstMessage(ckpt.run({{"x", x.user()}}, {}, "s0")), "ok");  // every instruction: one
    EXPECT_EQ(runs(), 1u);
    ASSERT_EQ(FirstMessage(ckpt.run({}, {0, 0}, "s0")), "ok");
    EXPECT_EQ(runs(), 3u);
    // An instruction beyond the schedule fails after the earlier ones ran,
    // and the error names it.
    const qv::Result<void> beyond = ckpt.run({}, {0, 1}, "s0");
    ASSERT_FALSE(beyond.is_ok());
    EXPECT_EQ(beyond.error()->messages().at(1),
              "Instruction 1 of " + std::to_string(s0.instruction_count()) + " failed");
    EXPECT_EQ(runs(), 4u);
    global_session.profiler().end_profile();

    std::vector<nlohmann::json> args;
    for (const auto& e : global_session.profiler().get_events()) {
      if (e.name == event && e.ph == "E") args.push_back(e.args);
    }
    ASSERT_EQ(args.size(), 4u);
    const nlohmann::json expected = {{"schedule", "s0"}, {"instruction_id", 0}, {"section_id", section}};
    for (const auto& a : args) EXPECT_EQ(a, expected);
    EXPECT_EQ(EventsNamed("s0"), 6u);                  // three runs, begin and end
    EXPECT_EQ(EventsNamed("run_global_session"), 6u);
  });
}

}  // namespace
}  // namespace kivo::mox_api::test
