# The planning classes and the balancer are private to the library; the
# tests compile them in.
target_sources(mox_api_memory_tests PRIVATE ${MOX_API_PLANNING_SOURCES}
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/memory/QueueBalancer.cpp")
target_link_libraries(mox_api_memory_tests PRIVATE KivoRuntime DbnNormal)
# The manager and balancer cases start a session through the test helper, in
# mock mode or on the simulated device, which the runtime opens at run time.
add_dependencies(mox_api_memory_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_memory_tests PRIVATE mox_session dbn_fixtures dl)
