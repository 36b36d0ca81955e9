# The LVU host stack as installed by `cmake --install`: its shared libraries
# as imported targets that carry what a program compiled against them needs.
#
#   find_package(LvuHostStack REQUIRED)       # or LvuHostStack 1.34: that version or a newer 1.x
#   target_link_libraries(my_program PRIVATE LvuHostStack::MoxApi)
#
# The version beside this file (LvuHostStackConfigVersion.cmake) is the
# stack's: the newest runtime version it prepares programs for.
# LvuHostStack::MoxApi, the expert-model interface, brings the include
# directory, C++20, nlohmann-json (its headers use it; the release the stack
# was built with) and the libraries its inline code calls (KivoRuntime,
# KivoDbnApi, QvBase). LvuHostStack::KivoRuntime
# and LvuHostStack::KivoDbnApi stand for the runtime and the DBN reader alone.
# The headers need GCC 12 or clang 16 (__builtin_source_location).
cmake_minimum_required(VERSION 3.19)

if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
   OR (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16))
  set(LvuHostStack_FOUND FALSE)
  set(LvuHostStack_NOT_FOUND_MESSAGE
      "its headers need GCC 12 or clang 16 (__builtin_source_location), not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  return()
endif()

include(CMakeFindDependencyMacro)
find_dependency(Threads)
# The libraries export functions of nlohmann-json's types, whose namespace
# names its exact version (json_abi_v3_11_2): another release, even of the
# same minor version, links against symbols the libraries do not have.
find_dependency(nlohmann_json @QV_NLOHMANN_JSON_VERSION@ EXACT)

get_filename_component(_lvu_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET LvuHostStack::MoxApi)
  foreach(_lvu_library QvBase ChipSpec KivoDbnApi DbnNormal KivoRuntime MoxApi)
    add_library(LvuHostStack::${_lvu_library} SHARED IMPORTED)
    set_target_properties(LvuHostStack::${_lvu_library} PROPERTIES
      IMPORTED_LOCATION "${_lvu_prefix}/lib/lib${_lvu_library}.so"
      IMPORTED_SONAME "lib${_lvu_library}.so")
  endforeach()
  set_target_properties(LvuHostStack::QvBase PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_lvu_prefix}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  set_target_properties(LvuHostStack::ChipSpec PROPERTIES INTERFACE_LINK_LIBRARIES LvuHostStack::QvBase)
  set_target_properties(LvuHostStack::KivoDbnApi PROPERTIES INTERFACE_LINK_LIBRARIES LvuHostStack::QvBase)
  set_target_properties(LvuHostStack::DbnNormal PROPERTIES INTERFACE_LINK_LIBRARIES LvuHostStack::ChipSpec)
  set_target_properties(LvuHostStack::KivoRuntime PROPERTIES
    INTERFACE_LINK_LIBRARIES "LvuHostStack::KivoDbnApi;LvuHostStack::QvBase")
  set_target_properties(LvuHostStack::MoxApi PROPERTIES
    INTERFACE_LINK_LIBRARIES
      "LvuHostStack::KivoRuntime;LvuHostStack::KivoDbnApi;LvuHostStack::DbnNormal;LvuHostStack::QvBase;nlohmann_json::nlohmann_json")
endif()
unset(_lvu_prefix)
