# The generic record tests read the registry the record generator writes.
target_sources(arch_spec_records_tests PRIVATE "${QV_ARCH_RECORD_REGISTRY}")

# The generator's own checks of the record data.
add_test(NAME arch_spec_records_generator_tests
  COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_SOURCE_DIR}/tests/records/records_generator_test.py")
set_tests_properties(arch_spec_records_generator_tests PROPERTIES LABELS "unit;arch_spec" TIMEOUT 300)

