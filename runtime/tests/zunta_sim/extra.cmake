# The simulated device is tested directly (linked), hooks included.
target_link_libraries(runtime_zunta_sim_tests PRIVATE c_zunta_runtime)
