# The checker that guards the enum values must reject broken value files, not
# only pass the real ones.
add_test(NAME arch_spec_enum_values_checker_tests
         COMMAND /usr/bin/python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/enum_values/check_enum_values_test.py")
set_tests_properties(arch_spec_enum_values_checker_tests PROPERTIES LABELS "unit;arch_spec" TIMEOUT 120)
