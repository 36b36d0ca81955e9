# The checkpoint tests start a session on the test model (merged with the
# memory-copy program where a case needs it), in mock mode or on the
# simulated device, which the runtime opens at run time.
add_dependencies(mox_api_checkpoint_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_checkpoint_tests PRIVATE mox_session dbn_fixtures KivoRuntime DbnNormal KivoDbnApi dl)
# The ownership and swap-in cases plan checkpoints together and spread host
# callbacks over queues with the library's private planning classes and
# balancer, compiled in.
target_sources(mox_api_checkpoint_tests PRIVATE ${MOX_API_PLANNING_SOURCES}
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/memory/QueueBalancer.cpp")
