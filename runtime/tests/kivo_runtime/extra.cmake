# The simulated device and the conversion library are opened at run time.
add_dependencies(runtime_kivo_runtime_tests c_zunta_runtime xconv)
target_link_libraries(runtime_kivo_runtime_tests PRIVATE dl dbn_fixtures)
# The reader's hostile inputs, which start-up must refuse as errors.
target_compile_definitions(runtime_kivo_runtime_tests PRIVATE
  QV_DBN_READER_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/dbn_reader")
