# The architecture constants, features and constraints of every chip
# generation, generated from compiler/arch_spec/data by
# compiler/arch_spec/tools/gen_arch_constants.py into
# ${PROJECT_BINARY_DIR}/compiler/arch_spec/gen. The generator validates the
# data first; a failed validation fails the build.
set(QV_ARCH_GEN_DIR "${PROJECT_BINARY_DIR}/compiler/arch_spec/gen")
set(_arch_generator "${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_arch_constants.py")
set(_arch_python /usr/bin/python3)

# The generator names its outputs; the names do not depend on the data.
execute_process(
  COMMAND "${_arch_python}" -B "${_arch_generator}" --list-outputs
  OUTPUT_VARIABLE _arch_gen_names
  RESULT_VARIABLE _arch_gen_result)
if(NOT _arch_gen_result EQUAL 0)
  message(FATAL_ERROR "gen_arch_constants.py --list-outputs failed")
endif()
string(REPLACE "\n" ";" _arch_gen_names "${_arch_gen_names}")
list(FILTER _arch_gen_names EXCLUDE REGEX "^$")

set(_arch_gen_outputs "")
set(_arch_gen_sources "")
foreach(name ${_arch_gen_names})
  list(APPEND _arch_gen_outputs "${QV_ARCH_GEN_DIR}/${name}")
  if(name MATCHES "\\.cpp$" AND NOT name STREQUAL "ConstantsProbeTable.cpp")
    list(APPEND _arch_gen_sources "${QV_ARCH_GEN_DIR}/${name}")
  endif()
endforeach()
# Only the test probe compiles the accessor-name table.
set(QV_ARCH_PROBE_TABLE "${QV_ARCH_GEN_DIR}/ConstantsProbeTable.cpp")

file(GLOB _arch_data CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/data/*.txt"
  "${CMAKE_CURRENT_SOURCE_DIR}/data/enum_values/*.txt")

add_custom_command(
  OUTPUT ${_arch_gen_outputs} "${QV_ARCH_GEN_DIR}/.stamp"
  COMMAND "${_arch_python}" -B "${_arch_generator}"
          --data "${CMAKE_CURRENT_SOURCE_DIR}/data"
          --out "${QV_ARCH_GEN_DIR}"
          --stamp "${QV_ARCH_GEN_DIR}/.stamp"
  DEPENDS "${_arch_generator}" "${CMAKE_CURRENT_SOURCE_DIR}/tools/archspec_data.py" ${_arch_data}
  COMMENT "Generating architecture constants from compiler/arch_spec/data"
  VERBATIM)

target_sources(ChipSpec PRIVATE ${_arch_gen_sources})
# The base bodies are thousands of cold one-line calls of the failure path:
# optimising them or describing them to a debugger costs two thirds of their
# compile time and buys nothing. Their reported locations come from #line.
set(_arch_base_sources ${_arch_gen_sources})
list(FILTER _arch_base_sources INCLUDE REGEX "/ArchConstants_base_[0-9]+\\.cpp$")
set_source_files_properties(${_arch_base_sources} PROPERTIES COMPILE_OPTIONS "-O0;-g0")
# Each generation's feature and constraint overrides stay in their own
# translation unit: batched with the defaults, identical bodies (`return
# false;`) are folded into one function and the tables' overrides can no longer
# be told from the defaults they replace.
set(_arch_table_sources ${_arch_gen_sources})
list(FILTER _arch_table_sources INCLUDE REGEX "/Arch(Features|Constraints)[_a-z]*\\.cpp$")
set_source_files_properties(${_arch_table_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(ChipSpec PUBLIC "${PROJECT_BINARY_DIR}")
