# The tensor-set tests start a session on the checkpoint test model with its
# tensor-set categories, in mock mode or on the simulated device, which the
# runtime opens at run time.
add_dependencies(mox_api_tensor_sets_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_tensor_sets_tests PRIVATE mox_session dbn_fixtures KivoRuntime DbnNormal KivoDbnApi dl)
# The tensor-set checkpoint cases drive the shard loader with a balancer of
# their own, the library's private one compiled in.
target_sources(mox_api_tensor_sets_tests PRIVATE "${PROJECT_SOURCE_DIR}/mox_api/src/lib/memory/QueueBalancer.cpp")
