// The register writes of device program control: the values and register
// tables, the worked transitions, the checkpoint, and the state invariant
// over every legacy transition.
#include <gtest/gtest.h>

#include <tuple>

#include "common/dbn/tests/program_control/ProgramControlSupport.h"

namespace dbn_utils::testing {
namespace {

// Pins the numbers that the other tests rely on, either written out or through the two lookup
// functions.
TEST(ProgramControlTables, ValuesAndRegisterIdsPerTarget) {
  struct Row {
    uint16_t target;
    DeviceProgramControlPatchRegisterIds ids;
  };
  // Rows follow the member order of the struct. For target 3 that is AL_EXEC load 3222, load 3223,
  // checkpoint 3230, done 3221 and argload exec 3236, then four pick registers, which are 0 for
  // targets 1 and 2.
  const Row rows[] = {
      {1, {2863, 2864, 2871, 2862, 2875, 0, 0, 0, 0}},
      {2, {2863, 2864, 2871, 2862, 2875, 0, 0, 0, 0}},
      {3, {3222, 3223, 3230, 3221, 3236, 87, 86, 1053, 1052}},
      {4, {4441, 4442, 4449, 4440, 4455, 88, 87, 1519, 1518}},
      {5, {4517, 4518, 4529, 4516, 4535, 88, 87, 1519, 1518}},
  };
  for (const Row& row : rows) {
    const auto values = get_device_program_control_patch_values(Target(row.target));
    // Both lookups return an optional, so the ASSERT must stop the test before the members are
    // read through it.
    ASSERT_TRUE(values.has_value());
    // The five values are the same for each listed target; only the register ids differ.
    EXPECT_EQ(std::tie(values->off_value, values->program_done_off_value, values->program_load_value,
                       values->argload_exec_value, values->checkpoint_program_load_value),
              std::make_tuple(0u, 255u, 133u, 130u, 131u));
    const auto ids = get_device_program_control_patch_reg_ids(Target(row.target));
    ASSERT_TRUE(ids.has_value());
    const auto& e = row.ids;
    EXPECT_EQ(std::tie(ids->al_exec_program_load_reg, ids->program_load_reg, ids->checkpoint_reg,
                       ids->program_done_reg, ids->argload_exec_reg, ids->udc_pick_done_reg, ids->udc_pick_pl_reg,
                       ids->udc_pick_al_exec_reg, ids->udc_pick_start_reg),
              std::tie(e.al_exec_program_load_reg, e.program_load_reg, e.checkpoint_reg, e.program_done_reg,
                       e.argload_exec_reg, e.udc_pick_done_reg, e.udc_pick_pl_reg, e.udc_pick_al_exec_reg,
                       e.udc_pick_start_reg))
        << "target " << row.target;
  }
}

// Targets just outside 1 to 5 get an empty optional and a report, and a transition for them fails
// without a write.
TEST(ProgramControlTables, UnknownTargetsHaveNoRecord) {
  for (uint16_t target : {0, 6}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(get_device_program_control_patch_values(Target(target)).has_value());
    EXPECT_FALSE(get_device_program_control_patch_reg_ids(Target(target)).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": Assert failed: false.\n[error] Unknown DbnTargetDev.\n"), std::string::npos) << err;

    // The layout of target 3 plays no part here; the image only supplies zeroed bytes to compare.
    Image image(3);
    ::testing::internal::CaptureStderr();
    // The next state is one that known targets accept, which leaves the target as the reason for
    // the refusal.
    EXPECT_EQ(patch_schedule_modality(Target(target), image.data(), {}, {Position::kFirst, Stages::kDeviceAlExec},
                                      PRG_CTL_PATCH_LEGACY),
              1);
    const std::string modality_err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(modality_err.find("[error] Unknown DbnTargetDev.\n"), std::string::npos);
    EXPECT_EQ(image.bytes, std::vector<uint8_t>(kImageBytes, 0));
  }
}

// A middle section is both a first and a last one, so a single transition writes the load and done
// registers of the one role and the argload exec register of the other.
TEST(ProgramControl, SingleToMiddleOnJyWritesLoadDoneAndArgloadExec) {
  Image image(3);
  const State prev{Position::kSingle, Stages::kDone, false};
  const State next{Position::kMiddle, Stages::kDeviceAlExec, false};
  ASSERT_EQ(patch_schedule_modality(Target(3), image.data(), prev, next, PRG_CTL_PATCH_LEGACY), 0);
  // 133, 255 and 130 are the program load, program done off and argload exec values from the table
  // test.
  EXPECT_EQ(image.Agcu(3222), 133u);
  EXPECT_EQ(image.Agcu(3221), 255u);
  EXPECT_EQ(image.Agcu(3236), 130u);
  EXPECT_EQ(image.Agcu(3223), 0u);  // the non-AL_EXEC program-load register stays
  EXPECT_EQ(image.Agcu(3230), 0u);
}

// Equal states return success before touching a register. The fill of 0x3C would reveal writes of
// zero too, and the checkpoint is on to show that it is not written again either.
TEST(ProgramControl, SameStateWritesNothing) {
  for (uint16_t target : {1, 3, 4, 5}) {
    Image image(target);
    for (auto& b : image.bytes) b = 0x3C;
    const State s{Position::kMiddle, Stages::kDeviceAlExec, true};
    EXPECT_EQ(patch_schedule_modality(Target(target), image.data(), s, s, PRG_CTL_PATCH_LEGACY), 0);
    EXPECT_EQ(image.bytes, std::vector<uint8_t>(kImageBytes, 0x3C)) << "target " << target;
  }
}

// Only the checkpoint flag differs between the two states. Besides the checkpoint register, one
// dependent register changes: the program load for kFirst and kMiddle, the program done for
// kSingle and kLast.
TEST(ProgramControl, CheckpointToggleInPlace) {
  struct Case {
    Position position;
    Stages stages;
    bool on;
    uint64_t checkpoint, dependent;
    bool dependent_is_load;
  };
  // Turning the checkpoint on lowers the load value from 133 to 131. The done register holds the
  // load value minus one, so it reads 130 with a checkpoint and 132 without.
  const Case cases[] = {
      {Position::kFirst, Stages::kDeviceAlExec, true, 133, 131, true},
      {Position::kMiddle, Stages::kDeviceAlExec, true, 133, 131, true},
      {Position::kSingle, Stages::kDone, true, 133, 130, false},
      {Position::kLast, Stages::kDeviceAlExec, true, 133, 130, false},
      {Position::kFirst, Stages::kDeviceAlExec, false, 0, 133, true},
      {Position::kLast, Stages::kDeviceAlExec, false, 0, 132, false},
  };
  for (const Case& c : cases) {
    // The image starts at zero, not in the registers of prev, so the nonzero values read back must
    // come from the toggle itself.
    Image image(4);
    const State prev{c.position, c.stages, !c.on};
    const State next{c.position, c.stages, c.on};
    ASSERT_EQ(patch_schedule_modality(Target(4), image.data(), prev, next, PRG_CTL_PATCH_LEGACY), 0);
    EXPECT_EQ(image.Agcu(4449), c.checkpoint);
    // On target 4, 4441 is the AL_EXEC program load register and 4440 the program done register.
    EXPECT_EQ(image.Agcu(c.dependent_is_load ? 4441 : 4440), c.dependent)
        << static_cast<int>(c.position) << " checkpoint " << c.on;
  }
}

// The registers a legacy state leaves, for a chain whose non-single sections
// all use the AL_EXEC stage (so the program load sits in one register).
struct Expected {
  uint64_t al_exec_load, load, checkpoint, done, argload_exec;
};

// Computes the registers from the state alone, independent of the path taken to it. kMiddle with a
// checkpoint gives {131, 0, 133, 255, 130}; kLast without one gives {0, 0, 0, 132, 130}.
Expected ExpectedRegisters(const State& s) {
  // kMiddle sets both flags, as it takes part in both roles; kSingle sets neither.
  const bool first = s.position == Position::kFirst || s.position == Position::kMiddle;
  const bool last = s.position == Position::kMiddle || s.position == Position::kLast;
  const uint64_t load_value = s.checkpoint ? 131 : 133;
  return {first ? load_value : 0, 0, s.checkpoint ? 133u : 0u, first ? 255 : load_value - 1, last ? 130u : 0u};
}

// kSingle must go with kDone and the other positions with a running stage, otherwise the
// transition is refused.
State LegacyState(int position, bool checkpoint) {
  const auto p = static_cast<Position>(position);
  return {p, p == Position::kSingle ? Stages::kDone : Stages::kDeviceAlExec, checkpoint};
}

// Walks 64 pairs of states per target, including pairs of equal states, and compares all five
// legacy registers after each.
TEST(ProgramControl, EveryLegacyTransitionLeavesTheRegistersOfItsNextState) {
  for (uint16_t target : {1, 3, 5}) {
    const auto ids = *get_device_program_control_patch_reg_ids(Target(target));
    for (int a = 0; a < 8; ++a) {
      for (int b = 0; b < 8; ++b) {
        // An index packs the state as position + 4 x checkpoint: 6 is position 2 with a
        // checkpoint, 3 is position 3 without.
        const State from = LegacyState(a % 4, a >= 4);
        const State to = LegacyState(b % 4, b >= 4);
        // A compiled section: single, no checkpoint; program done active.
        Image image(target);
        // 132 is the done value of a single section without checkpoint. It has to be preset: for 0
        // -> 0 both transitions have equal states and write nothing, yet 132 is expected at the
        // end.
        WriteRegister(target, image.bytes.data(), FirstAgcu(target), uint32_t(ids.program_done_reg), 132);
        const State compiled = LegacyState(0, false);
        // The start state is reached by a transition as well, so the second call works on
        // registers that the code under test left behind.
        ASSERT_EQ(patch_schedule_modality(Target(target), image.data(), compiled, from, PRG_CTL_PATCH_LEGACY), 0);
        ASSERT_EQ(patch_schedule_modality(Target(target), image.data(), from, to, PRG_CTL_PATCH_LEGACY), 0);
        const Expected e = ExpectedRegisters(to);
        const std::string where = "target " + std::to_string(target) + ", " + std::to_string(a) + " -> " +
                                  std::to_string(b) + " (position + 4 x checkpoint)";
        // Registers that the next state does not use are compared too. Going from kMiddle to
        // kSingle must clear the load and argload exec registers and bring done back from 255.
        EXPECT_EQ(image.Agcu(ids.al_exec_program_load_reg), e.al_exec_load) << where;
        EXPECT_EQ(image.Agcu(ids.program_load_reg), e.load) << where;
        EXPECT_EQ(image.Agcu(ids.checkpoint_reg), e.checkpoint) << where;
        EXPECT_EQ(image.Agcu(ids.program_done_reg), e.done) << where;
        EXPECT_EQ(image.Agcu(ids.argload_exec_reg), e.argload_exec) << where;
      }
    }
  }
}

// Starts at target 3, because targets 1 and 2 have no pick registers and refuse non-legacy
// patching.
TEST(ProgramControl, NonLegacyTransitionWritesPickRegisters) {
  for (uint16_t target : {3, 4, 5}) {
    const auto ids = *get_device_program_control_patch_reg_ids(Target(target));
    Image image(target);
    // Presets the single state: done and start picks are 1, the other two 0. The done and program
    // load picks sit in component 0, the AL_EXEC and start picks in the first AGCU.
    WriteRegister(target, image.bytes.data(), 0, uint32_t(ids.udc_pick_done_reg), 1);
    WriteRegister(target, image.bytes.data(), FirstAgcu(target), uint32_t(ids.udc_pick_start_reg), 1);
    const State single{Position::kSingle, Stages::kDone, false};
    const State middle{Position::kMiddle, Stages::kDeviceAlExec, false};
    ASSERT_EQ(patch_schedule_modality(Target(target), image.data(), single, middle, PRG_CTL_PATCH_NON_LEGACY), 0);
    EXPECT_EQ(image.Switch00(ids.udc_pick_done_reg), 0u);
    EXPECT_EQ(image.Switch00(ids.udc_pick_pl_reg), 1u);
    EXPECT_EQ(image.Agcu(ids.udc_pick_al_exec_reg), 1u);
    EXPECT_EQ(image.Agcu(ids.udc_pick_start_reg), 0u);
    // Goes back on the same image, so all four picks must flip again, which shows that the
    // transition can be undone.
    ASSERT_EQ(patch_schedule_modality(Target(target), image.data(), middle, single, PRG_CTL_PATCH_NON_LEGACY), 0);
    EXPECT_EQ(image.Switch00(ids.udc_pick_done_reg), 1u);
    EXPECT_EQ(image.Switch00(ids.udc_pick_pl_reg), 0u);
    EXPECT_EQ(image.Agcu(ids.udc_pick_al_exec_reg), 0u);
    EXPECT_EQ(image.Agcu(ids.udc_pick_start_reg), 1u);
    EXPECT_EQ(image.Agcu(ids.program_load_reg), 0u);  // legacy registers untouched
  }
}

}  // namespace
}  // namespace dbn_utils::testing
