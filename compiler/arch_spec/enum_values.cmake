# The enum encoding values of every generation (data/enum_values/*.txt) are
# held to their expected shape (data/enum_values/expected.dat: per type and
# generation the number of answers, the code range, the unused and the shared
# codes) before ChipSpec is built; a mismatch fails the build with the file
# and line of each offending value.
set(_enum_values_dir "${CMAKE_CURRENT_SOURCE_DIR}/data/enum_values")
set(_enum_values_checker "${CMAKE_CURRENT_SOURCE_DIR}/tools/check_enum_values.py")
set(_enum_values_expected "${_enum_values_dir}/expected.dat")
set(_enum_values_stamp "${CMAKE_CURRENT_BINARY_DIR}/enum_values_checked.stamp")

file(GLOB _enum_values_files CONFIGURE_DEPENDS "${_enum_values_dir}/*.txt")
list(SORT _enum_values_files)

add_custom_command(
  OUTPUT "${_enum_values_stamp}"
  COMMAND /usr/bin/python3 "${_enum_values_checker}"
          --expected "${_enum_values_expected}"
          --stamp "${_enum_values_stamp}"
          ${_enum_values_files}
  DEPENDS "${_enum_values_checker}" "${_enum_values_expected}" ${_enum_values_files}
  COMMENT "Checking the enum encoding values against data/enum_values/expected.dat"
  VERBATIM)
add_custom_target(arch_spec_enum_values_check DEPENDS "${_enum_values_stamp}")
add_dependencies(ChipSpec arch_spec_enum_values_check)
