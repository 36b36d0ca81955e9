# The facade tests build checkpoints on the test model (as the checkpoint
# tests do) and check the capacities of a pass with the private capacity
# function, compiled in with the planning classes.
add_dependencies(mox_api_facade_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_facade_tests PRIVATE mox_session dbn_fixtures KivoRuntime DbnNormal KivoDbnApi dl)
target_sources(mox_api_facade_tests PRIVATE ${MOX_API_PLANNING_SOURCES}
  "${PROJECT_SOURCE_DIR}/mox_api/src/lib/memory/SwapAreaCapacities.cpp")
