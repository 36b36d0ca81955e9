// Runs of a program object on the simulated device: outputs that show the
// weights of the checkpoint that ran, positional inputs placed by the
// schedule's input list, activation under the "lru" strategy only, and the
// refusals that come before the device sees anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mox_api/tests/program/PlanFixture.h"
#include "mox_api/tests/program/RunFixture.h"
#include "testing/mox_fixtures/SafetensorsWriter.h"

namespace kivo::mox_api::test {
namespace {

using Positional = MLAppImpl::PositionalInputs;

constexpr const char* kOtherProgram = "Cannot run the provided checkpoint---it is from a different MLAppImpl!";
constexpr const char* kPartial =
    "Cannot partially run a schedule with debug mode off! Turn debug mode on by using mox_api.set_debug_mode(true)";

Words DeviceWords(const CheckpointLock& lock, const std::string& name) {
  HostWords out(Words(16, 0));
  const qv::Result<void> read = lock->read()->impl->get_tensors({{name, out.user()}});
  EXPECT_TRUE(read.is_ok()) << name << ": " << Message(read);
  return out.values;
}

// The input list h, x, (empty), t: t2 goes nowhere; t4, past the list, is
// refused in both forms, naming both counts.
TEST(ProgramRunTest, PositionalInputsFollowTheScheduleInputList) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    ProgramRun r = StartProgramRun(dir, false);
    r.app->implementation().dbn_info->schedule_inputs["s1"] = {"h", "x", "", "t"};
    const CheckpointLock a = CheckpointWithWeights(r, Counting(0));
    HostWords t0(Counting(10)), t1(Counting(20)), t2(Counting(30)), t3(Counting(40)), t4(Counting(50));
    {
      const Positional five = {t0.user(), t1.user(), t2.user(), t3.user(), t4.user()};
      const std::string refusal = "5 inputs given, but schedule \"s1\" takes 4";
      EXPECT_EQ(Message(r.app->run(*r.s.manager, *a->write(), five, {}, "s1")), refusal);
      EXPECT_EQ(Message(r.app->implementation().run(*r.s.manager, *a->write()->impl, five, {}, "s1")), refusal);
      qv::Result<MLApp::OutputLock> output =
          r.app->run(*r.s.manager, *a->write(), Positional{t0.user(), t1.user(), t2.user(), t3.user()}, {}, "s1");
      ASSERT_TRUE(output.is_ok()) << Message(output);
      EXPECT_EQ(OutputWords(*output).first, Sum(t0.values, Counting(0)));
    }
    EXPECT_EQ(DeviceWords(a, "x"), t1.values);
    EXPECT_EQ(DeviceWords(a, "t"), t3.values);
    runtime::WriteGuard<Checkpoint> c = a->write();

    // Three inputs: a full run misses t, in both forms; a partial one leaves
    // it out and meets the debug-mode rule.
    const Positional three = {t0.user(), t1.user(), t2.user()};
    EXPECT_EQ(Message(r.app->run(*r.s.manager, *c, three, {}, "s1")), "Missing input \"t\" at index 3");
    MLAppImpl& impl = r.app->implementation();
    EXPECT_EQ(Message(impl.run(*r.s.manager, *c->impl, three, {}, "s1")), "Missing input \"t\" at index 3");
    EXPECT_EQ(Message(impl.run(*r.s.manager, *c->impl, three, {0}, "s1")), kPartial);
    EXPECT_EQ(Message(r.app->run(*r.s.manager, *c, three, {0}, "s1")), kPartial);
    // An entry without input is an input not given: the run uses the t
    // written above, in both forms, as the named form does without "t".
    const Positional unnamed_t = {t0.user(), t1.user(), t2.user(), qv::nullopt};
    const qv::Result<void> ran = impl.run(*r.s.manager, *c->impl, unnamed_t, {}, "s1");
    ASSERT_TRUE(ran.is_ok()) << Message(ran);
    qv::Result<MLApp::OutputLock> output = r.app->run(*r.s.manager, *c, unnamed_t, {}, "s1");
    ASSERT_TRUE(output.is_ok()) << Message(output);
    HostWords t_read(Words(16, 0));
    ASSERT_TRUE(c->impl->get_tensors({{"t", t_read.user()}}).is_ok());
    EXPECT_EQ(t_read.values, t3.values);
    EXPECT_EQ(Message(impl.run(*r.s.manager, *c->impl, three, {}, "nope")), "Unknown schedule \"nope\"! The program's schedules: \"s0\", \"s1\".");
    EXPECT_EQ(thrown_text([&] { (void)r.app->run(*r.s.manager, *c, three, {}, "nope"); }),
              "[mox_api][error]: Unknown schedule: \"nope\"! The program's schedules: \"s0\", \"s1\".");
  });
}

TEST(ProgramRunTest, APartialRunInDebugModeLeavesAMissingInputOut) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    global_session.config_mutable().debug_mode = true;
    ProgramRun r = StartProgramRun(dir, false);
    r.app->implementation().dbn_info->schedule_inputs["s1"] = {"h", "x", "", "t"};
    const CheckpointLock a = CheckpointWithWeights(r, Counting(100));
    a->read()->impl->mark_schedule_inputs_valid(qv::nullopt);
    const Words t_before = DeviceWords(a, "t");
    HostWords t0(Counting(10)), t1(Counting(20));
    qv::Result<MLApp::OutputLock> output =
        r.app->run(*r.s.manager, *a->write(), Positional{t0.user(), t1.user(), qv::nullopt}, {0}, "s1");
    ASSERT_TRUE(output.is_ok()) << Message(output);
    EXPECT_EQ(OutputWords(*output).first, Sum(t0.values, Counting(100)));
    EXPECT_EQ(DeviceWords(a, "t"), t_before);
  });
}

TEST(ProgramRunTest, SchedulesAreActivatedUnderTheLruStrategyOnly) {
  for (const BitfileStrategy strategy : {BitfileStrategy::kLru, BitfileStrategy::kDefault}) {
    ExpectPassesInChild([strategy] {
      fx::TempDir dir;
      global_session.config_mutable().bitfile_strategy = strategy;
      ProgramRun r = StartProgramRun(dir, false);
      const CheckpointLock a = CheckpointWithWeights(r, Counting(0));
      HostWords h(Counting(1)), x(Counting(2));
      ASSERT_TRUE(r.app->run(*r.s.manager, *a->write(), Positional{h.user(), x.user()}, {}, "s1").is_ok());
      // The checkpoint runs its own copy of the program's schedule.
      const std::string schedule = a->read()->impl->schedule_states[1]->schedule->name();
      zunta_sim_schedule_info_s info{};
      ASSERT_EQ(SimulatedDeviceMemory().zunta_sim_schedule_info(global_session->device_context(), schedule.c_str(),
                                                                &info),
                ZUNTA_SUCCESS);
      EXPECT_EQ(info.active, strategy == BitfileStrategy::kLru ? 1u : 0u) << qv::format("{}", strategy);
      EXPECT_EQ(info.run_count, 1u);
    });
  }
}

// Another program's checkpoint would take this program's positional
// mapping: refused whoever made it, even from an equal record, before its
// HBM copy moves.
TEST(ProgramRunTest, AnotherProgramsCheckpointIsRefusedInEveryForm) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    ProgramRun r = StartProgramRun(dir, false);
    MLAppImpl bare;
    MLAppImpl twin;
    twin.dbn_info = std::make_shared<MLAppImpl::DbnInfo>(*r.app->implementation().dbn_info);
    HostWords h(Counting(1)), x(Counting(2));
    for (const MLAppImpl* other : {&bare, &twin}) {
      const CheckpointLock foreign = CheckpointCreationForTests::wrap(other->construct_checkpoint(""));
      runtime::WriteGuard<Checkpoint> c = foreign->write();
      const uint64_t epoch = c->impl->io_epoch;
      EXPECT_EQ(Message(r.app->run(*r.s.manager, *c, Positional{h.user(), x.user()}, {}, "s1")), kOtherProgram);
      EXPECT_EQ(Message(r.app->run(*r.s.manager, *c, MLAppImpl::NamedInputs{{"h", h.user()}}, {}, "s1")),
                kOtherProgram);
      EXPECT_EQ(Message(r.app->implementation().run(*r.s.manager, *c->impl, Positional{h.user(), x.user()}, {}, "s1")),
                kOtherProgram);
      EXPECT_EQ(c->impl->io_epoch, epoch);
    }
  });
}

// The device would read as many words as the tensor holds: a shorter buffer
// is refused before the HBM copy or any write.
TEST(ProgramRunTest, AnInputThatDoesNotFitItsTensorIsRefusedBeforeTheDevice) {
  for (const bool convert : {true, false}) {
    ExpectPassesInChild([convert] {
      fx::TempDir dir;
      global_session.config_mutable().runtime_dtype_conversion = convert;
      ProgramRun r = StartProgramRun(dir, true);
      const CheckpointLock a = CheckpointWithWeights(r, Counting(0));
      const CheckpointLock b = CheckpointWithWeights(r, Counting(0));  // a's HBM copy is gone
      const Words h_before = DeviceWords(a, "h");
      HostWords short_h(Counting(1, 8)), x(Counting(2)), int_h(Counting(3), TENSOR_DTYPE_INT32);
      const std::string fp32 = qv::format("{}", TENSOR_DTYPE_FP32);
      const std::string short_message =
          "Input \"h\" does not fit tensor \"h\": 8 elements of type " + fp32 + " given, 16 of type " + fp32 +
          " expected";
      const std::string typed_message = "Input \"h\" does not fit tensor \"h\": 16 elements of type " +
                                        qv::format("{}", TENSOR_DTYPE_INT32) + " given, 16 of type " + fp32 +
                                        " expected";
      {
        runtime::WriteGuard<Checkpoint> c = a->write();
        const uint64_t epoch = c->impl->io_epoch;
        MLAppImpl& impl = r.app->implementation();
        EXPECT_EQ(Message(r.app->run(*r.s.manager, *c, Positional{short_h.user(), x.user()}, {}, "s1")), short_message);
        EXPECT_EQ(Message(impl.run(*r.s.manager, *c->impl, Positional{short_h.user(), x.user()}, {}, "s1")),
                  short_message);
        if (!convert) {
          EXPECT_EQ(Message(r.app->run(*r.s.manager, *c, Positional{int_h.user(), x.user()}, {}, "s1")), typed_message);
        }
        EXPECT_EQ(c->impl->io_epoch, epoch);
        EXPECT_FALSE(c->has_hbm_copy());
      }
      EXPECT_EQ(DeviceWords(a, "h"), h_before);
      // With conversions on, another element type of the same count runs.
      if (convert) {
        EXPECT_EQ(Message(r.app->run(*r.s.manager, *a->write(), Positional{int_h.user(), x.user()}, {}, "s1")), "ok");
      }
    });
  }
}

// The whole road: the program constructed, the session initialised, two
// dummy checkpoints of a swappable program created by the program with
// room for one's weights in HBM, so that runs take turns there.
struct Road {
  ProgramRun r;
  CheckpointLock a, b;
  Words wa = Counting(1000), wb = Counting(50000);
  HostWords h{Counting(7)}, x{Counting(0)};
  BitfileStrategy strategy = BitfileStrategy::kDefault;

  // Takes the checkpoint's write lock, as a caller of run does.
  qv::Result<MLApp::OutputLock> run(const CheckpointLock& lock, bool positional = false) {
    runtime::WriteGuard<Checkpoint> c = lock->write();
    return positional ? r.app->run(*r.s.manager, *c, Positional{h.user(), x.user()}, {}, "s1")
                      : r.app->run(*r.s.manager, *c, MLAppImpl::NamedInputs{{"h", h.user()}, {"x", x.user()}}, {}, "s1");
  }
  // The run's first output and "ok", or its failure's message.
  std::pair<Words, std::string> output_of(const CheckpointLock& lock, bool positional = false) {
    qv::Result<MLApp::OutputLock> output = run(lock, positional);
    if (!output.is_ok()) return {{}, Message(output)};
    return OutputWords(*output);
  }
};

void StartRoad(const fx::TempDir& dir, Road& road) {
  ProgramRun& r = road.r;
  UseSimulatedDevice();
  EnterSessionDirectory(dir);
  mx::CheckpointProgramOptions options;
  options.idle_instruction = true;
  r = ProgramRun{{mx::MakeCheckpointProgram(options), "", nullptr}, nullptr, "_out/combined_stripped.dbn"};
  // "t", which no metadata names, gets no place in the program's plan.
  auto& s1_args = r.s.program.program.schedules[1].section_calls[0].args;
  std::erase_if(s1_args, [&](const auto& arg) { return arg.symbol == r.s.program.tensor("t").id; });
  r.s.dbn_path = mx::WriteCheckpointProgram(r.s.program, dir.path());
  const uint64_t aux_bytes = r.s.program.tensor("aux").bytes;
  const auto aux =
      mox_fixtures::SafetensorsEntrySpec{"aux", "F32", {aux_bytes / 4}, std::vector<uint8_t>(aux_bytes), std::nullopt};
  ASSERT_TRUE(mox_fixtures::write_safetensors(mox_fixtures::aux_tensors_path(r.s.dbn_path),
                                              mox_fixtures::packed({aux})));
  mx::WriteCheckpointMemCopyProgram(dir.path());
  MoxApiConfig& config = config_mutable();
  config.checkpoint_loading_threads = 2;
  config.tensor_loading_threads = 2;
  config.memcopy_bundle_path = dir.path();
  config.override_hbm_swap_area_size = 10240;
  config.bitfile_strategy = road.strategy;
  r.app = std::make_unique<MLApp>(r.s.dbn_path, false, /*swappable=*/true);
  r.s.manager = &StartSession();
  r.s.manager->impl().lru_cache.set_enabled(road.strategy == BitfileStrategy::kLru);
  TeachS1(r);
  auto created = [&] {
    qv::Result<MLApp::CheckpointLock> made = r.app->create_dummy_checkpoint(*r.s.manager);
    if (!made.is_ok()) throw std::runtime_error(qv::format("{}", *made.error()));
    return *made;
  };
  road.a = created();
  road.b = created();
  SetWeights(r, road.a, road.wa);
  SetWeights(r, road.b, road.wb);
}

TEST(ProgramRunTest, RunsOfCheckpointsTheProgramCreatedTakeTurnsInHbm) {
  ExpectPassesInChild([] {
    fx::TempDir dir;
    Road road;
    StartRoad(dir, road);
    const CheckpointLock &a = road.a, &b = road.b;
    // The output is the input plus the weights of the checkpoint that ran:
    // each run brings its weights back into HBM, displacing the other's.
    EXPECT_EQ(road.output_of(a, true), std::make_pair(Sum(road.h.values, road.wa), std::string("ok")));
    EXPECT_FALSE(b->read()->has_hbm_copy());
    EXPECT_EQ(road.output_of(b), std::make_pair(Sum(road.h.values, road.wb), std::string("ok")));
    EXPECT_FALSE(a->read()->has_hbm_copy());
    EXPECT_EQ(road.output_of(a), std::make_pair(Sum(road.h.values, road.wa), std::string("ok")));
  });
}

// A run that would take over the memory of a checkpoint whose lock the
// calling thread holds, or a creation that would place it again, is
// refused with a message naming that lock, before any memory changes owner:
// waiting for the lock would wait for ever, and every checkpoint keeps its
// memory and HBM copy. Each case's child ends on an alarm rather than hang.
TEST(ProgramRunTest, ALockTheCallerHoldsIsRefusedAndChangesNoResidency) {
  struct Case {
    const char* what;
    bool hold_write;
    BitfileStrategy strategy;
  };
  const Case cases[] = {{"a's write lock", true, BitfileStrategy::kDefault},
                        {"a's read lock", false, BitfileStrategy::kDefault},
                        {"a's read lock, a deactivation victim", false, BitfileStrategy::kLru}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const bool hold_write = k.hold_write;
    ExpectPassesInChild([&] {
      ::alarm(60);
      fx::TempDir dir;
      Road road;
      road.strategy = k.strategy;
      StartRoad(dir, road);
      const CheckpointLock &a = road.a, &b = road.b;
      const auto a_ran = std::make_pair(Sum(road.h.values, road.wa), std::string("ok"));
      const auto b_ran = std::make_pair(Sum(road.h.values, road.wb), std::string("ok"));
      ASSERT_EQ(road.output_of(a), a_ran);
      const uint64_t a_id = a->read()->id(), b_id = b->read()->id();
      {
        std::optional<runtime::WriteGuard<Checkpoint>> write;
        std::optional<runtime::ReadGuard<Checkpoint>> read;
        if (hold_write) {
          write.emplace(a->write());
        } else {
          read.emplace(a->read());
        }
        EXPECT_EQ(road.output_of(b).second,
                  k.strategy == BitfileStrategy::kLru
                      ? qv::format("Checkpoint {} may deactivate checkpoint {}, whose lock this thread holds: under "
                                   "the \"lru\" strategy a run takes the write lock of every activated checkpoint it "
                                   "deactivates, so the caller may hold no other checkpoint's lock",
                                   b_id, a_id)
                      : qv::format("Checkpoint {} needs the memory of checkpoint {}, whose lock this thread holds: a "
                                   "run or load takes the write lock of every checkpoint whose memory it takes over, "
                                   "so the caller may hold no other checkpoint's lock",
                                   b_id, a_id));
        qv::Result<MLApp::CheckpointLock> made = road.r.app->create_dummy_checkpoint(*road.r.s.manager);
        EXPECT_EQ(Message(made), qv::format("Cannot create a checkpoint while this thread holds the lock of checkpoint "
                                            "{}: creating one takes the write lock of every checkpoint of the memory "
                                            "manager, so the caller may hold no checkpoint's lock",
                                            a_id));
      }
      EXPECT_TRUE(Owns(a));
      EXPECT_TRUE(a->read()->has_hbm_copy());
      EXPECT_FALSE(b->read()->has_hbm_copy());
      EXPECT_EQ(road.output_of(a), a_ran);
      EXPECT_EQ(road.output_of(b), b_ran);
      EXPECT_EQ(road.output_of(a), a_ran);
      EXPECT_EQ(road.output_of(b), b_ran);
    });
  }
}

}  // namespace
}  // namespace kivo::mox_api::test
