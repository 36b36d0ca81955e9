// Device program control: the single steps and the state transition of one
// section bitfile. First-section patches (device-initiated program load,
// program done switched off) are in place exactly for the first and middle
// sections of a chain, last-section patches (device-initiated argload-exec)
// exactly for the middle and last ones; a single section has neither.
#include "dbn/dbn_device_program_control"

#include <string_view>

#include "common/dbn/src/lib/patching/internal/PatchReport"

namespace dbn_utils {
namespace {

using Position = DeviceProgramControlPosition;
using Stages = DeviceProgramControlStages;
using State = DeviceProgramControlBitfileState;
using Values = DeviceProgramControlPatchValues;
using RegIds = DeviceProgramControlPatchRegisterIds;
using merge_internal::report_failure;

// Passed to report_failure as the failed condition, both for a single register write and for a
// whole step that failed.
constexpr std::string_view kWriteFailed = "dbn_err != DBN_SUCCESS";
constexpr uint32_t kSwitch00 = 0;  // the switch at row 0, column 0

// The first AGCU of the target's tiles.
uint32_t first_agcu(dbn2_0_0::DbnTargetDev target) {
  // These ids are the first entries of the AGCU lists in the chunk layouts. Targets 1 and 2 take
  // the default.
  switch (static_cast<uint16_t>(target)) {
    case 3:
    case 4:
      return 4099;
    case 5:
      return 4100;
    default:
      return 4103;
  }
}

// The program-load value while first-section patches are in place.
uint32_t program_load(const Values& values, bool checkpoint) {
  // The value depends on the checkpoint flag alone. The program-done register is set from it too,
  // as this value minus one.
  return checkpoint ? values.checkpoint_program_load_value : values.program_load_value;
}

uint32_t program_load_reg(const RegIds& reg_ids, Stages stages) {
  // The stage decides which register holds the program load. A patch therefore passes the stages
  // of the next state, and an unpatch those of the previous state, or it would clear a register
  // that was not the one set.
  return static_cast<uint32_t>(stages == Stages::kDeviceAlExec ? reg_ids.al_exec_program_load_reg
                                                               : reg_ids.program_load_reg);
}

bool first_section_patched(Position position) { return position == Position::kFirst || position == Position::kMiddle; }

// A previous position above 3 makes patch_schedule_modality stop after the checkpoint step and
// return 0 without running any section step.
bool known(Position position) { return static_cast<uint32_t>(position) <= 3; }

// Writes one register; on failure reports `message` from `line`.
bool write(dbn2_0_0::DbnTargetDev target, void* bitfile, uint32_t value, uint32_t component, uint64_t reg, int line,
           std::string_view message) {
  // Zero means success. The line comes from the caller so that the report points at the failing
  // step and not at this helper.
  if (patch_argin_one_dest(target, bitfile, value, component, static_cast<uint32_t>(reg)) == 0) return true;
  report_failure(__FILE__, line, kWriteFailed, message);
  return false;
}

// The switch and AGCU pick registers exist from jy on; elsewhere their ids are
// 0, and writing "register 0" would change an unrelated field.
bool non_legacy_supported(dbn2_0_0::DbnTargetDev target) {
  const uint16_t t = static_cast<uint16_t>(target);
  if (t >= 3 && t <= 5) return true;
  report_failure(__FILE__, __LINE__, "(version != PRG_CTL_PATCH_LEGACY)",
                 "Current arch only supports legacy program control patching!");
  return false;
}

// Rewrites the register whose value depends on the checkpoint flag while the
// first-section patches stay as they are: the program-load register of a
// first or middle section, the program-done register of a single or last one.
int rewrite_checkpoint_dependent(dbn2_0_0::DbnTargetDev target, void* bitfile, const Values& values,
                                 const RegIds& reg_ids, const State& prev, const State& next) {
  const uint32_t agcu = first_agcu(target);
  // The callers get here only when both positions agree on whether first-section patches are in
  // place, so testing the previous one is enough. In the other branch the program-done register is
  // active and takes the load value minus one: a load value of 9 gives 8.
  if (first_section_patched(prev.position)) {
    if (!write(target, bitfile, program_load(values, next.checkpoint), agcu, program_load_reg(reg_ids, prev.stages),
               __LINE__, "Could not patch checkpoint for first/middle section")) {
      return 1;
    }
  } else if (!write(target, bitfile, program_load(values, next.checkpoint) - 1, agcu, reg_ids.program_done_reg,
                    __LINE__, "Could not patch checkpoint for last section")) {
    return 1;
  }
  return 0;
}

}  // namespace

// Legacy patching sets the program load and switches program done off, both on the first AGCU. The
// other version leaves those registers alone and changes two pick registers on switch 0. The first
// failed write ends the step with 1, and writes made before it stay in the bitfile.
int patch_tile_device_program_control_first_section(dbn2_0_0::DbnTargetDev target, void* bitfile,
                                                    const Values& values, const RegIds& reg_ids, const State&,
                                                    const State& next, DeviceProgramControlPatchVersion version) {
  if (version == PRG_CTL_PATCH_LEGACY) {
    const uint32_t agcu = first_agcu(target);
    // The register follows the stages being entered, and the value already uses the new checkpoint
    // flag. That is why the checkpoint step can leave this register alone when a transition adds
    // the first-section patches.
    if (!write(target, bitfile, program_load(values, next.checkpoint), agcu, program_load_reg(reg_ids, next.stages),
               __LINE__, "Could not patch device-initiated program-load")) {
      return 1;
    }
    if (!write(target, bitfile, values.program_done_off_value, agcu, reg_ids.program_done_reg, __LINE__,
               "Could not patch program-done deactivation")) {
      return 1;
    }
    return 0;
  }
  // Checked before either write, so a target without the pick registers is left unchanged.
  if (!non_legacy_supported(target)) return 1;
  // The two picks are set as a pair: done 0 and pl 1 while the patch is in place, done 1 and pl 0
  // once it is removed. A change to one of these functions needs its mirror in the other.
  if (!write(target, bitfile, 0, kSwitch00, reg_ids.udc_pick_done_reg, __LINE__,
             "Could not patch device-program-control first: switch_0_0_udc_pick_done")) {
    return 1;
  }
  if (!write(target, bitfile, 1, kSwitch00, reg_ids.udc_pick_pl_reg, __LINE__,
             "Could not patch device-program-control first: switch_0_0_udc_pick_pl")) {
    return 1;
  }
  return 0;
}

// Undoes the first-section step. The load register is switched off and the program-done register
// gets an active value again.
int unpatch_tile_device_program_control_first_section(dbn2_0_0::DbnTargetDev target, void* bitfile,
                                                      const Values& values, const RegIds& reg_ids, const State& prev,
                                                      const State& next, DeviceProgramControlPatchVersion version) {
  if (version == PRG_CTL_PATCH_LEGACY) {
    const uint32_t agcu = first_agcu(target);
    // Uses the previous stages, since they decided which register was set when the patch was
    // applied.
    if (!write(target, bitfile, values.off_value, agcu, program_load_reg(reg_ids, prev.stages), __LINE__,
               "Could not unpatch device-initiated program-load")) {
      return 1;
    }
    // Written with the next checkpoint flag, so a flag that changes in the same transition is
    // already covered here.
    if (!write(target, bitfile, program_load(values, next.checkpoint) - 1, agcu, reg_ids.program_done_reg, __LINE__,
               "Could not unpatch program-done deactivation")) {
      return 1;
    }
    return 0;
  }
  if (!non_legacy_supported(target)) return 1;
  if (!write(target, bitfile, 1, kSwitch00, reg_ids.udc_pick_done_reg, __LINE__,
             "Could not patch device-program-control first: switch_0_0_udc_pick_done")) {
    return 1;
  }
  if (!write(target, bitfile, 0, kSwitch00, reg_ids.udc_pick_pl_reg, __LINE__,
             "Could not patch device-program-control first: switch_0_0_udc_pick_pl")) {
    return 1;
  }
  return 0;
}

// For legacy patching only the kDeviceAlExec stage needs a write; other stages succeed with the
// bitfile unchanged. The non-legacy branch does not look at the stages and sets its picks each
// time.
int patch_tile_device_program_control_last_section(dbn2_0_0::DbnTargetDev target, void* bitfile,
                                                   const Values& values, const RegIds& reg_ids, const State&,
                                                   const State& next, DeviceProgramControlPatchVersion version) {
  const uint32_t agcu = first_agcu(target);
  if (version == PRG_CTL_PATCH_LEGACY) {
    if (next.stages == Stages::kDeviceAlExec &&
        !write(target, bitfile, values.argload_exec_value, agcu, reg_ids.argload_exec_reg, __LINE__,
               "Could not patch device-initiated argload-exec")) {
      return 1;
    }
    return 0;
  }
  if (!non_legacy_supported(target)) return 1;
  // These picks sit on the first AGCU, unlike the first-section picks, which are on switch 0.
  // Applied, al_exec is 1 and start is 0; the unpatch step writes the opposite pair.
  if (!write(target, bitfile, 1, agcu, reg_ids.udc_pick_al_exec_reg, __LINE__,
             "Could not patch device-program-control last: program_control_vag_udc_pick_al_exec")) {
    return 1;
  }
  if (!write(target, bitfile, 0, agcu, reg_ids.udc_pick_start_reg, __LINE__,
             "Could not patch device-program-control last: program_control_vag_udc_pick_start")) {
    return 1;
  }
  return 0;
}

// Undoes the last-section step, with the same split between legacy and pick registers.
int unpatch_tile_device_program_control_last_section(dbn2_0_0::DbnTargetDev target, void* bitfile,
                                                     const Values& values, const RegIds& reg_ids, const State& prev,
                                                     const State&, DeviceProgramControlPatchVersion version) {
  const uint32_t agcu = first_agcu(target);
  if (version == PRG_CTL_PATCH_LEGACY) {
    // Has to test the previous stages. When the section becomes single, the next stages are kDone,
    // which would not show that argload-exec had been switched on.
    if (prev.stages == Stages::kDeviceAlExec &&
        !write(target, bitfile, values.off_value, agcu, reg_ids.argload_exec_reg, __LINE__,
               "Could not unpatch device-initiated argload-exec")) {
      return 1;
    }
    return 0;
  }
  if (!non_legacy_supported(target)) return 1;
  if (!write(target, bitfile, 0, agcu, reg_ids.udc_pick_al_exec_reg, __LINE__,
             "Could not patch device-program-control last: program_control_vag_udc_pick_al_exec")) {
    return 1;
  }
  if (!write(target, bitfile, 1, agcu, reg_ids.udc_pick_start_reg, __LINE__,
             "Could not patch device-program-control last: program_control_vag_udc_pick_start")) {
    return 1;
  }
  return 0;
}

// A middle section carries both sets of patches, so this runs the first-section step and then the
// last-section step. patch_schedule_modality gets the same effect from separate rows of its table,
// so a new middle-only write would have to be added there as well.
int patch_tile_device_program_control_middle_section(dbn2_0_0::DbnTargetDev target, void* bitfile,
                                                     const Values& values, const RegIds& reg_ids, const State& prev,
                                                     const State& next, DeviceProgramControlPatchVersion version) {
  if (patch_tile_device_program_control_first_section(target, bitfile, values, reg_ids, prev, next, version) != 0) {
    // The step has already reported the failing write; this second report adds that it happened
    // while patching a middle section.
    report_failure(__FILE__, __LINE__, kWriteFailed, "Could not patch first section patches to middle section");
    return 1;
  }
  if (patch_tile_device_program_control_last_section(target, bitfile, values, reg_ids, prev, next, version) != 0) {
    report_failure(__FILE__, __LINE__, kWriteFailed, "Could not patch last section patches to middle section");
    return 1;
  }
  return 0;
}

// Removes both sets in the same order as they are applied. Both steps read the previous stages to
// find the registers to clear, so prev must describe the bitfile as it is now.
int unpatch_tile_device_program_control_middle_section(dbn2_0_0::DbnTargetDev target, void* bitfile,
                                                       const Values& values, const RegIds& reg_ids, const State& prev,
                                                       const State& next, DeviceProgramControlPatchVersion version) {
  if (unpatch_tile_device_program_control_first_section(target, bitfile, values, reg_ids, prev, next, version) !=
      0) {
    report_failure(__FILE__, __LINE__, kWriteFailed, "Could not unpatch first section patches from middle section");
    return 1;
  }
  if (unpatch_tile_device_program_control_last_section(target, bitfile, values, reg_ids, prev, next, version) != 0) {
    report_failure(__FILE__, __LINE__, kWriteFailed, "Could not unpatch last section patches from middle section");
    return 1;
  }
  return 0;
}

// Sets the checkpoint register and, where no section step will do so, the register whose value
// depends on the flag. An unchanged flag returns first, so non-legacy patching is refused only
// when the flag really changes.
int patch_tile_device_program_control_checkpoint(dbn2_0_0::DbnTargetDev target, void* bitfile, const Values& values,
                                                 const RegIds& reg_ids, const State& prev, const State& next,
                                                 DeviceProgramControlPatchVersion version) {
  if (prev.checkpoint == next.checkpoint) return 0;
  if (version != PRG_CTL_PATCH_LEGACY) {
    report_failure(__FILE__, __LINE__, "version != PRG_CTL_PATCH_LEGACY",
                   "Checkpoint not supported for non-legacy device-program-control");
    return 1;
  }
  const uint32_t agcu = first_agcu(target);
  // The checkpoint register takes the plain program_load_value when switched on;
  // checkpoint_program_load_value is meant for the program-load register.
  if (!write(target, bitfile, next.checkpoint ? values.program_load_value : values.off_value, agcu,
             reg_ids.checkpoint_reg, __LINE__, "Could not toggle checkpoint for next state")) {
    return 1;
  }
  if (prev.position != next.position) {
    // The section steps of the transition rewrite the checkpoint-dependent
    // register only when they move the first-section patches; when those stay
    // (single <-> last, first <-> middle) it is rewritten here, or it would
    // keep the value of the old checkpoint flag.
    if (!known(prev.position) || !known(next.position) ||
        first_section_patched(prev.position) != first_section_patched(next.position)) {
      // From single to first, the first-section step writes both registers with the new flag, so
      // nothing is left to do here. From first to middle only the last-section step runs, so the
      // code goes on to the rewrite below.
      return 0;
    }
  }
  return rewrite_checkpoint_dependent(target, bitfile, values, reg_ids, prev, next);
}

// Moves one section bitfile from the previous state to the next. All arguments are checked first,
// so a refused transition leaves the bitfile unchanged; then comes the checkpoint step, and then
// the section steps picked from the table. prev_state must match what is in the bitfile, because
// it decides which patches are removed. Returns 0 on success and 1 on failure.
int patch_schedule_modality(dbn2_0_0::DbnTargetDev target, void* bitfile, const State& prev_state,
                            const State& next_state, DeviceProgramControlPatchVersion version) {
  const auto values = get_device_program_control_patch_values(target);
  if (!values) return 1;
  const auto reg_ids = get_device_program_control_patch_reg_ids(target);
  if (!reg_ids) return 1;
  const uint16_t t = static_cast<uint16_t>(target);
  // Refused here, ahead of the checkpoint step, although the section steps have the same check: a
  // transition that runs no section step would never reach theirs.
  if ((t == 1 || t == 2) && version != PRG_CTL_PATCH_LEGACY) {
    report_failure(__FILE__, __LINE__, "(version != PRG_CTL_PATCH_LEGACY)",
                   "Current arch only supports legacy program control patching!");
    return 1;
  }
  if (next_state.stages == Stages::kAlExec) {
    report_failure(__FILE__, __LINE__, "true",
                   "AL_EXEC DeviceProgramControlStages is currently not supported for patching schedule modality!");
    return 1;
  }
  // The steps below run only when the position changes, so a change of stages alone would never
  // move the values to the registers of the new stage.
  if (prev_state.position == next_state.position && prev_state.stages != next_state.stages) {
    report_failure(__FILE__, __LINE__,
                   "(prev_state.position == next_state.position) && (prev_state.stages != next_state.stages)",
                   "Changing DeviceProgramControlStages while keeping the same DeviceProgramControlPosition is "
                   "currently not supported!");
    return 1;
  }
  // Compares two conditions, so it rejects a mismatch either way: kDone with kFirst fails, and so
  // does kDeviceAlExec with kSingle.
  if ((next_state.stages == Stages::kDone) != (next_state.position == Position::kSingle)) {
    report_failure(__FILE__, __LINE__,
                   "!((next_state.stages == DeviceProgramControlStages::kDone) && (next_state.position == "
                   "DeviceProgramControlPosition::kSingle))",
                   "For device program control state transition, if transitioning to SW-managed execution flow, "
                   "must set next_state staging to kDone and next state position to kSingle");
    return 1;
  }
  // Runs before the position test below, because the flag may change while the section keeps its
  // position.
  if (patch_tile_device_program_control_checkpoint(target, bitfile, *values, *reg_ids, prev_state, next_state,
                                                   version) != 0) {
    report_failure(__FILE__, __LINE__, kWriteFailed, "Could not toggle checkpoint point in section bitfile");
    return 1;
  }
  if (prev_state.position == next_state.position || !known(prev_state.position)) return 0;

  using Step = int (*)(dbn2_0_0::DbnTargetDev, void*, const Values&, const RegIds&, const State&, const State&,
                       DeviceProgramControlPatchVersion);
  // A row applies when the section leaves `from` and the next position is either of the two listed
  // ones.
  struct Row {
    Position from;
    Step step;
    Position when_a, when_b;
    const char* message;
  };
  // Each row adds or removes one set of patches, and a transition may need two rows. Single to
  // middle runs the first two, first to last removes the first-section patches and then adds the
  // last-section ones, and middle to first only removes the last-section ones. Matching rows run
  // in table order.
  static constexpr Row kRows[] = {
      {Position::kSingle, patch_tile_device_program_control_first_section, Position::kFirst, Position::kMiddle,
       "Could not patch single->first/middle section bitfile"},
      {Position::kSingle, patch_tile_device_program_control_last_section, Position::kMiddle, Position::kLast,
       "Could not patch single->last/middle section bitfile"},
      {Position::kFirst, unpatch_tile_device_program_control_first_section, Position::kLast, Position::kSingle,
       "Could not patch first->single/last section bitfile"},
      {Position::kFirst, patch_tile_device_program_control_last_section, Position::kMiddle, Position::kLast,
       "Could not patch first->middle/last section bitfile"},
      {Position::kMiddle, unpatch_tile_device_program_control_last_section, Position::kSingle, Position::kFirst,
       "Could not patch middle->first/single section bitfile"},
      {Position::kMiddle, unpatch_tile_device_program_control_first_section, Position::kLast, Position::kSingle,
       "Could not patch middle->last/single section bitfile"},
      {Position::kLast, patch_tile_device_program_control_first_section, Position::kFirst, Position::kMiddle,
       "Could not patch last->first/middle section bitfile"},
      {Position::kLast, unpatch_tile_device_program_control_last_section, Position::kSingle, Position::kFirst,
       "Could not patch last->first/single section bitfile"},
  };
  for (const Row& row : kRows) {
    // The loop goes on after a match, since a second row may apply to the same transition.
    if (row.from != prev_state.position) continue;
    if (next_state.position != row.when_a && next_state.position != row.when_b) continue;
    if (row.step(target, bitfile, *values, *reg_ids, prev_state, next_state, version) != 0) {
      // Names the transition on top of the report made by the failed step. Rows that ran earlier
      // are not rolled back.
      report_failure(__FILE__, __LINE__, kWriteFailed, row.message);
      return 1;
    }
  }
  return 0;
}

}  // namespace dbn_utils
