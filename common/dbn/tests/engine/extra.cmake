# The engine's test schema, compiled into the test binary.
set(_engine_gen "${CMAKE_CURRENT_BINARY_DIR}/engine_test_gen")
file(MAKE_DIRECTORY "${_engine_gen}/engine_test")
set(CAPNPC_SRC_PREFIX "${CMAKE_CURRENT_SOURCE_DIR}/tests/engine")
set(CAPNPC_OUTPUT_DIR "${_engine_gen}/engine_test")
capnp_generate_cpp(ENGINE_TEST_SRCS ENGINE_TEST_HDRS tests/engine/engine_test.capnp)
target_sources(dbn_normal_engine_tests PRIVATE ${ENGINE_TEST_SRCS})
target_include_directories(dbn_normal_engine_tests SYSTEM PRIVATE "${_engine_gen}")
