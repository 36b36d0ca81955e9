# The checkpoint tests start a session on the test model (merged with the
# memory-copy program where a case needs it), in mock mode or on the
# simulated device, which the runtime opens at run time.
add_dependencies(mox_api_checkpoint_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_checkpoint_tests PRIVATE mox_session dbn_fixtures KivoRuntime DbnNormal KivoDbnApi dl)
