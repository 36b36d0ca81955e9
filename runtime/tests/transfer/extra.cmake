# The simulated device and the conversion library are opened at run time.
add_dependencies(runtime_transfer_tests c_zunta_runtime xconv)
target_link_libraries(runtime_transfer_tests PRIVATE dl dbn_fixtures)
