# The installation: `cmake --install build --prefix P` lays out the tree that
# INSTALL_ROOT names for a scale-out job, and a CMake package over it.
#
#   P/bin/mox-follower                  where launch_follower("") looks under INSTALL_ROOT
#   P/lib/lib<library>.so               the deliverables, each finding the others beside it
#   P/lib/libc_zunta_runtime.so         opened at run time from beside libKivoRuntime:
#   P/lib/libxconv.so                     the simulated device and the conversion library
#   P/include/...                       the public headers and every header they include,
#                                       by the paths they are included with
#   P/lib/cmake/LvuHostStack/           the package: find_package(LvuHostStack [version])
#
# The libraries and the follower carry run paths relative to themselves
# ($ORIGIN, $ORIGIN/../lib), so the tree works wherever it is put.

# Everything the deliverables link or open that the build makes: the
# platform stand-ins sit beside the libraries that load them.
set(QV_INSTALLED_LIBRARIES
  QvBase ChipSpec KivoDbnApi KivoRuntime DbnNormal MoxApi
  DbnCapnp DbnDowngrade BrelCompiler DbnBitfilePatching c_zunta_runtime xconv)
install(TARGETS ${QV_INSTALLED_LIBRARIES} LIBRARY DESTINATION lib)
install(TARGETS mox_follower RUNTIME DESTINATION bin)

# The public headers, included from these roots as "kivo/mox_api/MoxApi",
# "runtime/src/lib/KivoRuntime", "qvbase/types/Result" and so on. Every
# header they include (with quotes) is installed by the same path; one that
# none of the roots holds (a generated or a build-tree header) stops the
# configuration, since an installation without it could not be compiled
# against.
set(_qv_include_roots
  "${PROJECT_SOURCE_DIR}/mox_api/include"
  "${PROJECT_SOURCE_DIR}/dbn_api/include"
  "${PROJECT_SOURCE_DIR}/common/dbn/include"
  "${PROJECT_SOURCE_DIR}")

function(_qv_resolve_include include from out)
  foreach(root IN LISTS _qv_include_roots)
    if(EXISTS "${root}/${include}" AND NOT IS_DIRECTORY "${root}/${include}")
      set(${out} "${root}/${include}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${from} includes \"${include}\", which no installed include root holds")
endfunction()

set(_qv_pending ${MOX_API_PUBLIC_HEADERS} ${KIVO_DBN_API_PUBLIC_HEADERS} ${QV_RUNTIME_PUBLIC_HEADERS})
set(_qv_installed_headers "")
while(_qv_pending)
  list(POP_FRONT _qv_pending _qv_header)
  if(_qv_header IN_LIST _qv_installed_headers)
    continue()
  endif()
  list(APPEND _qv_installed_headers "${_qv_header}")
  _qv_resolve_include("${_qv_header}" "the public header list" _qv_file)
  get_filename_component(_qv_dir "${_qv_header}" DIRECTORY)
  install(FILES "${_qv_file}" DESTINATION "include/${_qv_dir}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_qv_file}")
  file(STRINGS "${_qv_file}" _qv_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_qv_line IN LISTS _qv_lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _qv_included "${_qv_line}")
    _qv_resolve_include("${_qv_included}" "${_qv_header}" _qv_unused)
    list(APPEND _qv_pending "${_qv_included}")
  endforeach()
endwhile()

# The package's version file: find_package(LvuHostStack 1.34) takes any
# installation of the same major version and at least that version.
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/LvuHostStackConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
# The package asks for the nlohmann-json release whose headers the libraries
# were compiled with, read from those headers.
find_path(QV_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp)
set(_qv_json_versions "${QV_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann/detail/abi_macros.hpp")
if(NOT EXISTS "${_qv_json_versions}")
  set(_qv_json_versions "${QV_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann/json.hpp")
endif()
file(STRINGS "${_qv_json_versions}" _qv_json_lines REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
set(QV_NLOHMANN_JSON_VERSION "")
foreach(_qv_part MAJOR MINOR PATCH)
  if(NOT _qv_json_lines MATCHES "NLOHMANN_JSON_VERSION_${_qv_part} +([0-9]+)")
    message(FATAL_ERROR "no nlohmann-json version in ${_qv_json_versions}")
  endif()
  string(APPEND QV_NLOHMANN_JSON_VERSION "${CMAKE_MATCH_1}.")
endforeach()
string(REGEX REPLACE "\\.$" "" QV_NLOHMANN_JSON_VERSION "${QV_NLOHMANN_JSON_VERSION}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/LvuHostStackConfig.cmake"
               "${PROJECT_BINARY_DIR}/LvuHostStackConfig.cmake" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/LvuHostStackConfig.cmake"
              "${PROJECT_BINARY_DIR}/LvuHostStackConfigVersion.cmake"
        DESTINATION lib/cmake/LvuHostStack)
