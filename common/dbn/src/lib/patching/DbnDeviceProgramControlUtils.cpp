// Component ids, the register values and ids of device program control, and
// the one-register writer every device-program-control step goes through.
#include <cstring>

#include "common/dbn/src/lib/patching/internal/BitfilePatchMeta"
#include "common/dbn/src/lib/patching/internal/PatchReport"
#include "dbn/dbn_component_ids"
#include "dbn/dbn_device_program_control"

namespace dbn_utils {

using merge_internal::report_failure;

// Looks up the component id by target number, where targets 1 and 2 share one id, 3 and 4 another,
// and 5 has its own. The id is written only when 0 is returned.
int get_agcu_component_id(dbn2_0_0::DbnTargetDev target, uint8_t agcu_idx, uint32_t* id) {
  if (agcu_idx != 0) {
    report_failure(__FILE__, __LINE__, "agcu_idx != 0", "get_agcu_component_id only supported for agcu_idx=0");
    return 1;
  }
  switch (static_cast<uint16_t>(target)) {
    case 1:
    case 2:
      *id = 4103;
      return 0;
    case 3:
    case 4:
      *id = 4099;
      return 0;
    case 5:
      *id = 4100;
      return 0;
    default:
      // No generation, no AGCU: leaving the id unwritten but reporting
      // success would hand the caller an uninitialised id.
      report_failure(__FILE__, __LINE__, "false", "Unknown DbnTargetDev.");
      return 1;
  }
}

// Packs the column into the low 7 bits and the row above them: column 3, row 2 gives 3 | 256 =
// 259. A column must stay below 128, or its top bit lands on the row's lowest bit. The target
// plays no part.
int get_switch_component_id(dbn2_0_0::DbnTargetDev, uint8_t column, uint8_t row, uint32_t* id) {
  *id = uint32_t{column} | (uint32_t{row} << 7);
  return 0;
}

std::optional<DeviceProgramControlPatchValues> get_device_program_control_patch_values(
    dbn2_0_0::DbnTargetDev target) {
  const uint16_t t = static_cast<uint16_t>(target);
  // The values are the same for targets 1 to 5, so the target is only checked for range.
  if (t < 1 || t > 5) {
    report_failure(__FILE__, __LINE__, "false", "Unknown DbnTargetDev.");
    return std::nullopt;
  }
  return DeviceProgramControlPatchValues{0, 255, 133, 130, 131};
}

std::optional<DeviceProgramControlPatchRegisterIds> get_device_program_control_patch_reg_ids(
    dbn2_0_0::DbnTargetDev target) {
  switch (static_cast<uint16_t>(target)) {
    case 1:
    case 2:
      // Initialised by position, so the order must match the struct's fields. Targets 1 and 2
      // carry 0 in the last four places, which the other targets fill.
      return DeviceProgramControlPatchRegisterIds{2863, 2864, 2871, 2862, 2875, 0, 0, 0, 0};
    case 3:
      return DeviceProgramControlPatchRegisterIds{3222, 3223, 3230, 3221, 3236, 87, 86, 1053, 1052};
    case 4:
      return DeviceProgramControlPatchRegisterIds{4441, 4442, 4449, 4440, 4455, 88, 87, 1519, 1518};
    case 5:
      return DeviceProgramControlPatchRegisterIds{4517, 4518, 4529, 4516, 4535, 88, 87, 1519, 1518};
    default:
      report_failure(__FILE__, __LINE__, "false", "Unknown DbnTargetDev.");
      return std::nullopt;
  }
}

// Looks up where the register lies in the target's bitfile, then writes the value there. No length
// is passed along, so the caller must supply a buffer that covers that place.
int patch_argin_one_dest(dbn2_0_0::DbnTargetDev target, void* bitfile, uint32_t value, uint32_t component_id,
                         uint32_t register_id) {
  BitfilePatchOp patch_op{};
  if (get_bitfile_patch_meta(static_cast<uint16_t>(target), component_id, register_id, &patch_op) != 0) {
    report_failure(__FILE__, __LINE__, "dbn_err != DBN_SUCCESS", "Failed to get patch meta.");
    return 1;
  }
  // The op starts zeroed, so a lookup that reports success without filling in a field size is
  // stopped here, before the bitfile is touched.
  if (patch_op.field_meta.size == 0) {
    report_failure(__FILE__, __LINE__, "patch_op.field_meta.size == 0", "Invalid patch meta");
    return 1;
  }
  patch_op.value = value;
  if (dbn_bitfile_patch_op(bitfile, &patch_op) != DBN_SUCCESS) {
    report_failure(__FILE__, __LINE__, "dbn_err != DBN_SUCCESS", "Failed to patch bitfile.");
    return 1;
  }
  return 0;
}

}  // namespace dbn_utils
