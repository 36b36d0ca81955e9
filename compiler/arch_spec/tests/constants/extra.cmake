# The constants probe: prints any named constant, feature or constraint of a
# product. A test tool only; it is not part of the library.
qv_add_executable(arch_spec_constants_probe
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/constants/probe/ConstantsProbe.cpp" "${QV_ARCH_PROBE_TABLE}"
  LIBS ChipSpec)
add_dependencies(arch_spec_constants_tests arch_spec_constants_probe)

# The generator's own checks of the data files.
add_test(NAME arch_spec_constants_generator_tests
  COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_SOURCE_DIR}/tests/constants/generator_test.py")
set_tests_properties(arch_spec_constants_generator_tests PROPERTIES LABELS "unit;arch_spec" TIMEOUT 300)
