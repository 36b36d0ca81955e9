# The device cases start a session on the checkpoint test model on the
# simulated device, which the runtime opens at run time.
add_dependencies(mox_api_tensors_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_tensors_tests PRIVATE mox_session dbn_fixtures KivoRuntime DbnNormal KivoDbnApi dl)
