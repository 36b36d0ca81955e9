# The device-memory-backed allocator opens the simulated device and the
# conversion library at run time; the tests reach the simulator's hooks. The
# first-fit allocator is checked against a reference model from testing/.
add_dependencies(runtime_memory_tests c_zunta_runtime xconv)
target_link_libraries(runtime_memory_tests PRIVATE dl memory_models)
