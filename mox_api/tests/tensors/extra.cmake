# The device cases start a session on the checkpoint test model on the
# simulated device, which the runtime opens at run time.
add_dependencies(mox_api_tensors_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_tensors_tests PRIVATE mox_session dbn_fixtures KivoRuntime DbnNormal KivoDbnApi dl)
# The host staging copies are private to the library; their test compiles
# them in.
target_sources(mox_api_tensors_tests PRIVATE "${PROJECT_SOURCE_DIR}/mox_api/src/lib/metadata/HostStaging.cpp")
