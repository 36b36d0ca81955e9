# Project-wide compile settings and the helpers every directory uses.

# Source locations in messages are relative to the source root: files named on
# the command line come out as "qvbase/log/Log.cpp", headers found through the
# "<root>/." include path come out as "./qvbase/types/Result".
set(QV_ROOT "${PROJECT_SOURCE_DIR}")
add_compile_options(
  "-fmacro-prefix-map=${QV_ROOT}/="
  "-ffile-prefix-map=${QV_ROOT}/="
  -Wall -Wextra -Wno-unused-parameter)
# CI builds turn every warning in our own code into an error. Generated code
# and outside headers are compiled with -w or included as system headers, so
# they never trip it.
if(QV_WERROR)
  add_compile_options(-Werror)
  if(QV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Under the sanitizers' instrumentation GCC 12 reports std::function
    # members inside std::regex as maybe uninitialized; it stays a warning.
    # Clang has no such warning and refuses the unknown option under -Werror.
    add_compile_options(-Wno-error=maybe-uninitialized)
  endif()
endif()
# CMake normalises include_directories(), which would drop the "/." that gives
# headers their "./" prefix, so the flag is passed verbatim.
string(APPEND CMAKE_CXX_FLAGS " -I${QV_ROOT}/.")
string(APPEND CMAKE_C_FLAGS " -I${QV_ROOT}/.")
# Targets that also name the plain root as an include directory put it ahead
# of the flags, and the compiler keeps only the first spelling of a directory,
# so the "/." spelling is also placed first on every compile line. Its prefix
# mapping is spelled out too: compiler caches compare preprocessed text with
# normalised paths, and the extra option keeps them from reusing objects built
# when the plain spelling came first.
foreach(lang CXX C)
  string(REPLACE "<DEFINES> <INCLUDES>" "-I${QV_ROOT}/. <DEFINES> <INCLUDES>"
         CMAKE_${lang}_COMPILE_OBJECT "${CMAKE_${lang}_COMPILE_OBJECT}")
endforeach()
add_compile_options("-fmacro-prefix-map=${QV_ROOT}/./=./")
# Clang drops "." components from remapped names by default ("./qvbase/..."
# would come out as "qvbase/..."); GCC keeps them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fno-file-reproducible)
endif()

if((QV_SANITIZE AND QV_TSAN) OR (QV_FUZZ AND QV_TSAN))
  message(FATAL_ERROR "QV_TSAN cannot be combined with QV_SANITIZE or QV_FUZZ")
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (scripts/fuzz.sh configures clang-16)")
  endif()
  # ASan and UBSan everywhere; libFuzzer's coverage only where a fuzz target
  # runs (fuzz/CMakeLists.txt adds it to the targets and everything they
  # link): the tests and the rest of the stack would compile a fifth slower
  # for counters nobody reads. Only the targets link the fuzzer's main.
  # QV_FUZZ also turns the process-ending paths into a way back to the target
  # (qvbase/sys/FuzzEscape).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QV_FUZZ=1)
endif()
if(QV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# LLVM's linker links the test executables and libraries in a quarter of the
# CPU time of the default one; without it (or with QV_LLD=OFF) the default
# linker is used.
option(QV_LLD "Link with lld when it is installed" ON)
find_program(QV_LLD_PROGRAM ld.lld)
if(QV_LLD AND QV_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()
# Sanitized shared libraries leave the runtime's symbols to the executable.
if(QV_SANITIZE OR QV_FUZZ OR QV_TSAN)
  set(QV_NO_UNDEFINED_FLAG "")
else()
  set(QV_NO_UNDEFINED_FLAG "-Wl,--no-undefined")
endif()

# Every shared library finds its siblings in its own directory.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_SKIP_BUILD_RPATH OFF)
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN")
# Test and tool binaries in bin/ find the libraries in ../lib.
set(QV_EXE_RPATH "$ORIGIN/../lib")

# qv_hide_symbols(<target>...): compile with hidden visibility, inline
# functions included. A shared library then exports only what its export
# macro marks (see qvbase/Export); static and object libraries folded into a
# shared library need the same so that they add no exports of their own.
function(qv_hide_symbols)
  set_target_properties(${ARGN} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# qv_add_shared_library(<target> OUTPUT_NAME <name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]
#                       [EXPORTS <allow-list>] [DEFAULT_VISIBILITY])
# Symbols are hidden unless marked for export; DEFAULT_VISIBILITY is only for
# libraries made wholly of generated interface code. The exports_<target>
# test checks the exported symbols against EXPORTS (default: exports.txt in
# the calling directory).
function(qv_add_shared_library target)
  cmake_parse_arguments(A "DEFAULT_VISIBILITY" "OUTPUT_NAME;EXPORTS" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  if(NOT A_DEFAULT_VISIBILITY)
    qv_hide_symbols(${target})
  endif()
  if(NOT A_EXPORTS)
    set(A_EXPORTS "${CMAKE_CURRENT_SOURCE_DIR}/exports.txt")
  endif()
  qv_check_exports(${target} "${A_EXPORTS}")
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  target_link_options(${target} PRIVATE "-Wl,--enable-new-dtags" ${QV_NO_UNDEFINED_FLAG})
  if(A_PUBLIC_LIBS)
    target_link_libraries(${target} PUBLIC ${A_PUBLIC_LIBS})
  endif()
  if(A_PRIVATE_LIBS)
    target_link_libraries(${target} PRIVATE ${A_PRIVATE_LIBS})
  endif()
endfunction()

# qv_check_exports(<target> <allow-list>): a unit test that fails when the
# shared library exports a symbol its allow-list does not name (see
# cmake/check_exports.py for the list's format).
function(qv_check_exports target allow_list)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  set(lenient "")
  if(QV_FUZZ)
    set(lenient "--clang-sanitized")
  endif()
  add_test(NAME exports_${target}
    COMMAND /usr/bin/python3 -B "${PROJECT_SOURCE_DIR}/cmake/check_exports.py" ${lenient}
            "$<TARGET_FILE:${target}>" "${allow_list}")
  set_tests_properties(exports_${target} PROPERTIES LABELS "unit;exports")
endfunction()

# qv_add_executable(<target> SOURCES ... [LIBS ...])
function(qv_add_executable target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "${QV_EXE_RPATH}" INSTALL_RPATH "${QV_EXE_RPATH}" BUILD_WITH_INSTALL_RPATH ON)
  target_link_options(${target} PRIVATE "-Wl,--enable-new-dtags")
  if(A_LIBS)
    target_link_libraries(${target} PRIVATE ${A_LIBS})
  endif()
endfunction()

# qv_add_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...])
# One executable per test area; CTest runs it as one test (or a few shards) so that a clean build
# does not pay for a discovery step per binary.
function(qv_add_gtest target)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  qv_add_executable(${target} SOURCES ${A_SOURCES}
    LIBS ${A_LIBS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Test code is template-heavy and compiled once per file: without the
  # optimiser it compiles in half the time (a third under the sanitizers),
  # while the libraries it tests keep the build's own optimisation.
  target_compile_options(${target} PRIVATE -O0 -g1)
  # QV_TEST_PCH_SKIP names test binaries whose options differ from the
  # shared header's.
  if(TARGET qv_test_pch AND NOT target IN_LIST QV_TEST_PCH_SKIP)
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  endif()
  set(env "LLVM_DISABLE_SYMBOLIZATION=1" "QV_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}" ${A_ENV})
  # A binary that runs far longer than the others (set QV_GTEST_SHARDS_<target>
  # before the call) is split into shards that CTest can run side by side.
  set(shards 1)
  if(DEFINED QV_GTEST_SHARDS_${target})
    set(shards ${QV_GTEST_SHARDS_${target}})
  endif()
  if(shards GREATER 1)
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      set(name ${target}_${n}of${shards})
      add_test(NAME ${name} COMMAND ${target})
      set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}"
        LABELS "unit;${A_LABELS}" TIMEOUT 600)
    endforeach()
  else()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}" LABELS "unit;${A_LABELS}" TIMEOUT 600)
  endif()
endfunction()

# qv_add_test_pch(): the precompiled header every unit test binary shares
# (testing/support/PrecompiledTestHeaders.h: GoogleTest, the JSON library and
# the standard headers most tests include). Each test binary is about one
# unity batch, so a header of its own would be parsed as often as without one;
# shared, it is parsed (and its templates instantiated) once per tree. Only
# with clang: its precompiled headers load lazily, while GCC maps in the whole
# file and on these tests spends about as much on that as it saves on parsing.
# A consumer must be compiled with the producer's options, so the producer is
# built as the test binaries are (position-independent executable code, test
# optimisation level, GoogleTest's definitions). Call it from the top-level
# directory, where only the project-wide options apply.
option(QV_TEST_PCH "Compile the unit tests against one shared precompiled header (clang)" ON)
function(qv_add_test_pch)
  if(NOT QV_BUILD_TESTS OR NOT QV_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_library(qv_test_pch OBJECT "${PROJECT_SOURCE_DIR}/testing/support/PrecompiledTestHeaders.cpp")
  set_target_properties(qv_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qv_test_pch PRIVATE -fPIE -O0 -g1)
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(qv_test_pch PRIVATE "${PROJECT_SOURCE_DIR}/testing/support/PrecompiledTestHeaders.h")
endfunction()

# qv_add_child_directories(): add_subdirectory() for every direct child folder
# of the current source directory that has a CMakeLists.txt.
function(qv_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(d ${children})
    if(IS_DIRECTORY "${d}" AND EXISTS "${d}/CMakeLists.txt")
      add_subdirectory("${d}")
    endif()
  endforeach()
endfunction()

# qv_add_area_tests(<tests-dir> PREFIX <p> LIBS ... LABELS ...)
# Every folder <tests-dir>/<area> with .cpp files becomes one test binary
# <p>_<area>_tests; an optional <area>/extra.cmake adds link libraries,
# fixtures or environment to it.
macro(qv_add_area_tests tests_dir)
  cmake_parse_arguments(_QAT "" "PREFIX" "LIBS;LABELS" ${ARGN})
  # Without tests there are no test targets for an area's extra.cmake to extend.
  set(_qat_dirs "")
  if(QV_BUILD_TESTS)
    file(GLOB _qat_dirs LIST_DIRECTORIES true "${tests_dir}/*")
  endif()
  foreach(d ${_qat_dirs})
    if(IS_DIRECTORY "${d}")
      get_filename_component(area "${d}" NAME)
      file(GLOB _qat_srcs CONFIGURE_DEPENDS "${d}/*.cpp")
      if(_qat_srcs)
        qv_add_gtest(${_QAT_PREFIX}_${area}_tests SOURCES ${_qat_srcs} LIBS ${_QAT_LIBS} LABELS ${_QAT_LABELS})
        if(EXISTS "${d}/extra.cmake")
          include("${d}/extra.cmake")
        endif()
      endif()
    endif()
  endforeach()
endmacro()

# qv_check_public_headers(<target> HEADERS <header>... [FIRST <header>] [EACH_ALONE] LIBS <library>...)
# An object library that compiles a public header set as a user includes it
# (by -I, with -Wall -Wextra and -Wshadow, a shadowing declaration being an
# error whatever QV_WERROR says): all the headers in one unit, after FIRST
# when given, and with EACH_ALONE each header in a unit of its own too. A
# question of the sources alone: the sanitizer and fuzz trees leave it to
# the others, and so does a build without tests.
function(qv_check_public_headers target)
  cmake_parse_arguments(A "EACH_ALONE" "FIRST" "HEADERS;LIBS" ${ARGN})
  if(NOT QV_BUILD_TESTS OR QV_SANITIZE OR QV_TSAN OR QV_FUZZ)
    return()
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(sources "")
  set(all "")
  if(A_FIRST)
    string(APPEND all "#include \"${A_FIRST}\"\n")
  endif()
  foreach(header IN LISTS A_HEADERS)
    string(APPEND all "#include \"${header}\"\n")
    if(A_EACH_ALONE)
      string(MAKE_C_IDENTIFIER "${header}" name)
      file(CONFIGURE OUTPUT "${dir}/${name}.cpp" CONTENT "#include \"${header}\"\n")
      list(APPEND sources "${dir}/${name}.cpp")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT "${dir}/all_headers.cpp" CONTENT "${all}")
  add_library(${target} OBJECT ${sources} "${dir}/all_headers.cpp")
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror=shadow)
  target_link_libraries(${target} PRIVATE ${A_LIBS})
endfunction()

# qv_link_needed(<target> <library>...): links the libraries and records each
# as NEEDED even when <target> calls none of its functions (deliverables that
# promise a library to their loaders), whatever --as-needed default is active.
set(CMAKE_LINK_LIBRARY_USING_QV_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_QV_NEEDED_SUPPORTED TRUE)
function(qv_link_needed target)
  foreach(lib ${ARGN})
    # By file, not by target: the promise is the one library, and the
    # target's own link interface (its schema and Cap'n Proto) must not follow.
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:QV_NEEDED,$<TARGET_FILE:${lib}>>")
    add_dependencies(${target} ${lib})
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()
