# The simulated device and the conversion library are opened at run time.
add_dependencies(runtime_schedule_runs_tests c_zunta_runtime xconv)
target_link_libraries(runtime_schedule_runs_tests PRIVATE dl dbn_fixtures)
