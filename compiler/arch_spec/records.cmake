# The configuration records of every chip generation, generated from
# compiler/arch_spec/data/records by compiler/arch_spec/tools/gen_arch_records.py
# into ${PROJECT_BINARY_DIR}/arch_records/compiler/arch_spec/gen (a root of
# their own: the constants generator owns its directory). The generator
# validates the data first; a failed validation fails the build.
set(QV_ARCH_RECORDS_ROOT "${PROJECT_BINARY_DIR}/arch_records")
set(_records_generator "${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_arch_records.py")
set(_records_data_dir "${CMAKE_CURRENT_SOURCE_DIR}/data/records")
file(GLOB _records_data CONFIGURE_DEPENDS "${_records_data_dir}/*.txt")

# The outputs follow from the data files' names (one source per file).
execute_process(
  COMMAND /usr/bin/python3 -B "${_records_generator}" --data "${_records_data_dir}" --list-outputs
  OUTPUT_VARIABLE _records_names
  ERROR_VARIABLE _records_error
  RESULT_VARIABLE _records_result)
if(NOT _records_result EQUAL 0)
  message(FATAL_ERROR "gen_arch_records.py --list-outputs failed:\n${_records_error}")
endif()
string(REPLACE "\n" ";" _records_names "${_records_names}")
list(FILTER _records_names EXCLUDE REGEX "^$")

set(_records_outputs "")
set(_records_sources "")
foreach(name ${_records_names})
  list(APPEND _records_outputs "${QV_ARCH_RECORDS_ROOT}/${name}")
  if(name MATCHES "\\.cpp$" AND NOT name STREQUAL "RecordRegistry.cpp")
    list(APPEND _records_sources "${QV_ARCH_RECORDS_ROOT}/${name}")
  endif()
endforeach()
# Only the record tests compile the registry.
set(QV_ARCH_RECORD_REGISTRY "${QV_ARCH_RECORDS_ROOT}/RecordRegistry.cpp")

add_custom_command(
  OUTPUT ${_records_outputs} "${QV_ARCH_RECORDS_ROOT}/.stamp"
  COMMAND /usr/bin/python3 -B "${_records_generator}"
          --data "${_records_data_dir}"
          --headers "${CMAKE_CURRENT_SOURCE_DIR}"
          --out "${QV_ARCH_RECORDS_ROOT}"
          --stamp "${QV_ARCH_RECORDS_ROOT}/.stamp"
  DEPENDS "${_records_generator}" "${CMAKE_CURRENT_SOURCE_DIR}/tools/archspec_data.py" ${_records_data}
          "${CMAKE_CURRENT_SOURCE_DIR}/BitsInteger" "${CMAKE_CURRENT_SOURCE_DIR}/PackedArray"
          "${CMAKE_CURRENT_SOURCE_DIR}/ArrayLE"
  COMMENT "Generating the configuration records from compiler/arch_spec/data/records"
  VERBATIM)

target_sources(ChipSpec PRIVATE ${_records_sources})
target_include_directories(ChipSpec PUBLIC "${QV_ARCH_RECORDS_ROOT}")
