// What device program control refuses, in which order, with which messages,
// and that a refusal before any write leaves the bitfile as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/dbn/tests/program_control/ProgramControlSupport.h"

namespace dbn_utils::testing {
namespace {

// The "[error] " lines of `err` without the source place: the condition line
// keeps what follows "Assert failed: ".
std::vector<std::string> Lines(const std::string& err) {
  // Splits at newlines. Empty input gives an empty list, and a final newline adds no empty entry
  // because pos then equals err.size(); a blank line in the middle would stay as an empty string.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    const size_t end = err.find('\n', pos);
    // With no newline left, end is npos and substr cuts the oversized count to the rest of the
    // text.
    std::string line = err.substr(pos, end - pos);
    const size_t assert_at = line.find("Assert failed: ");
    // 15 is the length of "Assert failed: ", so "[error] p: Assert failed: false." becomes "[cond]
    // false.", free of paths and line numbers that change with the source.
    lines.push_back(assert_at == std::string::npos ? line : "[cond] " + line.substr(assert_at + 15));
    // npos + 1 would wrap to 0 and start the text again, so an unterminated last line moves pos to
    // the end.
    pos = end == std::string::npos ? err.size() : end + 1;
  }
  return lines;
}

// Compares the complete list of reports for each case, so a check that ran too late, or a second
// check that also reported, would change the result.
TEST(ProgramControlRefusals, StateChecksInOrder) {
  const State single{Position::kSingle, Stages::kDone, false};
  struct Case {
    const char* name;
    uint16_t target;
    State prev, next;
    DeviceProgramControlPatchVersion version;
    std::vector<std::string> lines;
  };
  // kDone and kSingle are only accepted together. Two cases below each break one half: kFirst with
  // kDone, and kSingle with kDeviceAlExec; both expect this pair of lines.
  const std::string sw_managed =
      "[error] For device program control state transition, if transitioning to SW-managed execution flow, must "
      "set next_state staging to kDone and next state position to kSingle";
  const std::string sw_cond =
      "[cond] !((next_state.stages == DeviceProgramControlStages::kDone) && (next_state.position == "
      "DeviceProgramControlPosition::kSingle)).";
  // A failed check gives a condition line, then its message. The first case also asks for kAlExec,
  // which the second case shows to be refused, yet only the version is reported, so the version is
  // checked first. The checkpoint case expects two pairs, since the caller adds its own report to
  // that of the failing inner step.
  const Case cases[] = {
      {"non-legacy on qot",
       2,
       single,
       {Position::kFirst, Stages::kAlExec, false},
       PRG_CTL_PATCH_NON_LEGACY,
       {"[cond] (version != PRG_CTL_PATCH_LEGACY).",
        "[error] Current arch only supports legacy program control patching!"}},
      {"AL_EXEC before the SW-managed check",
       3,
       single,
       {Position::kFirst, Stages::kAlExec, false},
       PRG_CTL_PATCH_LEGACY,
       {"[cond] true.",
        "[error] AL_EXEC DeviceProgramControlStages is currently not supported for patching schedule modality!"}},
      {"same position, other stages",
       3,
       {Position::kFirst, Stages::kDeviceAlExec, false},
       {Position::kFirst, static_cast<Stages>(3), false},
       PRG_CTL_PATCH_LEGACY,
       {"[cond] (prev_state.position == next_state.position) && (prev_state.stages != next_state.stages).",
        "[error] Changing DeviceProgramControlStages while keeping the same DeviceProgramControlPosition is "
        "currently not supported!"}},
      {"first and done", 3, single, {Position::kFirst, Stages::kDone, false}, PRG_CTL_PATCH_LEGACY,
       {sw_cond, sw_managed}},
      {"single and device AL_EXEC", 4, {Position::kLast, Stages::kDeviceAlExec, false},
       {Position::kSingle, Stages::kDeviceAlExec, false}, PRG_CTL_PATCH_LEGACY, {sw_cond, sw_managed}},
      {"checkpoint change, non-legacy", 5, single, {Position::kSingle, Stages::kDone, true},
       PRG_CTL_PATCH_NON_LEGACY,
       {"[cond] version != PRG_CTL_PATCH_LEGACY.",
        "[error] Checkpoint not supported for non-legacy device-program-control", "[cond] dbn_err != DBN_SUCCESS.",
        "[error] Could not toggle checkpoint point in section bitfile"}},
  };
  for (const Case& c : cases) {
    // A new zeroed image per case keeps the final comparison independent of earlier cases.
    Image image(c.target);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around this call alone and must be fetched before the next capture
    // starts, as gtest allows one at a time.
    EXPECT_EQ(patch_schedule_modality(Target(c.target), image.data(), c.prev, c.next, c.version), 1) << c.name;
    EXPECT_EQ(Lines(::testing::internal::GetCapturedStderr()), c.lines) << c.name;
    EXPECT_EQ(image.bytes, std::vector<uint8_t>(kImageBytes, 0)) << c.name;
  }
}

// Calls the section steps directly, without patch_schedule_modality in front, to show that they
// refuse non-legacy patching on targets 1 and 2 themselves.
TEST(ProgramControlRefusals, NonLegacyStepsOnQoWriteNothing) {
  for (uint16_t target : {1, 2}) {
    const auto values = *get_device_program_control_patch_values(Target(target));
    const auto ids = *get_device_program_control_patch_reg_ids(Target(target));
    Image image(target);
    // With a nonzero fill, even a write of zero would show in the last comparison.
    for (auto& b : image.bytes) b = 0xA5;
    const State prev{Position::kSingle, Stages::kDone, false};
    const State next{Position::kMiddle, Stages::kDeviceAlExec, false};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(patch_tile_device_program_control_first_section(Target(target), image.data(), values, ids, prev, next,
                                                              PRG_CTL_PATCH_NON_LEGACY),
              1);
    EXPECT_EQ(unpatch_tile_device_program_control_last_section(Target(target), image.data(), values, ids, prev,
                                                               next, PRG_CTL_PATCH_NON_LEGACY),
              1);
    // The middle section step builds on the first section step: the inner refusal is reported
    // first, then the outer one, so this call accounts for four of the eight lines.
    EXPECT_EQ(patch_tile_device_program_control_middle_section(Target(target), image.data(), values, ids, prev,
                                                               next, PRG_CTL_PATCH_NON_LEGACY),
              1);
    const auto lines = Lines(::testing::internal::GetCapturedStderr());
    // Two lines, two lines and four lines make 8. This has to be an ASSERT, because the indexing
    // below would run past a shorter list.
    ASSERT_EQ(lines.size(), 8u);
    // Odd indexes hold the messages: 1 and 3 for the first two calls, 5 for the inner step of the
    // third and 7 for its outer report.
    EXPECT_EQ(lines[1], "[error] Current arch only supports legacy program control patching!");
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(lines[5], lines[1]);
    EXPECT_EQ(lines[7], "[error] Could not patch first section patches to middle section");
    EXPECT_EQ(image.bytes, std::vector<uint8_t>(kImageBytes, 0xA5));
  }
}

// Covers the three stages at which a single register write can be refused: finding the register's
// metadata, finding an empty field in it, and fitting the value into the field.
TEST(ProgramControlRefusals, OneRegisterWriter) {
  struct Case {
    const char* name;
    uint16_t target;
    uint32_t component, reg, value;
    std::vector<std::string> lines;
  };
  // A register beyond the table fails the lookup itself, while register 5 is found but has a field
  // of size 0, hence the different reports.
  const Case cases[] = {
      {"target 0", 0, 4103, 2864, 1, {"[cond] dbn_err != DBN_SUCCESS.", "[error] Failed to get patch meta."}},
      {"target 6", 6, 4103, 2864, 1, {"[cond] dbn_err != DBN_SUCCESS.", "[error] Failed to get patch meta."}},
      {"register beyond its table", 3, 4099, 5727, 1,
       {"[cond] dbn_err != DBN_SUCCESS.", "[error] Failed to get patch meta."}},
      {"register without field", 3, 4099, 5, 1,
       {"[cond] patch_op.field_meta.size == 0.", "[error] Invalid patch meta"}},
      {"value wider than the field", 1, 4103, 5178, 133,
       {"[cond] dbn_err != DBN_SUCCESS.", "[error] Failed to patch bitfile."}},
  };
  for (const Case& c : cases) {
    // One image serves all targets, since a refusal must come before the buffer is touched. For
    // target 1, register 5178 lies beyond these 256 KiB, so a late check would write outside the
    // vector.
    Image image(3);
    ::testing::internal::CaptureStderr();
    // The value goes before component and register, unlike the order in Case; all three are
    // integers, so the compiler would not notice a swap.
    EXPECT_EQ(patch_argin_one_dest(Target(c.target), image.data(), c.value, c.component, c.reg), 1) << c.name;
    EXPECT_EQ(Lines(::testing::internal::GetCapturedStderr()), c.lines) << c.name;
    EXPECT_EQ(image.bytes, std::vector<uint8_t>(kImageBytes, 0)) << c.name;
  }
  // Register 5178 sits in the last AGCU chunk, past 640 KiB.
  std::vector<uint8_t> qo_image(1 << 20);
  // Same target and register as the last refused case: 0x2A is 42 and needs six bits, where 133
  // needs eight. Success here shows that the value was refused, not the register.
  EXPECT_EQ(patch_argin_one_dest(Target(1), qo_image.data(), 0x2A, 4103, 5178), 0);
  EXPECT_EQ(ReadRegister(1, qo_image.data(), 4103, 5178), 0x2Au);
}

// Lines() drops the source place, so the paths are checked here. Moving either source file means
// changing these strings.
TEST(ProgramControlRefusals, SourcePlaceOfTheReports) {
  Image image(3);
  ::testing::internal::CaptureStderr();
  // The empty braces give a value-initialized previous state. This call must come first, because
  // its report is expected at the very start of the captured text.
  EXPECT_EQ(patch_schedule_modality(Target(3), image.data(), {}, {Position::kFirst, Stages::kDone, false},
                                    PRG_CTL_PATCH_LEGACY),
            1);
  EXPECT_EQ(patch_argin_one_dest(Target(0), image.data(), 1, 0, 0), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can only match at the start, so 0 means that the text begins with this
  // path.
  EXPECT_EQ(err.rfind("[error] common/dbn/src/lib/patching/DbnDeviceProgramControl.cpp:", 0), 0u) << err;
  // The leading newline requires the second path to open a later line instead of appearing inside
  // a message.
  EXPECT_NE(err.find("\n[error] common/dbn/src/lib/patching/DbnDeviceProgramControlUtils.cpp:"), std::string::npos);
}

}  // namespace
}  // namespace dbn_utils::testing
