# The device-memory-backed allocator opens the simulated device and the
# conversion library at run time; the tests reach the simulator's hooks. The
# first-fit allocator is checked against a reference model from testing/.
add_dependencies(runtime_memory_tests c_zunta_runtime xconv)
target_link_libraries(runtime_memory_tests PRIVATE dl memory_models)
# The region computations under layout/internal/ and the first-fit tree are
# not exported from the library; their tests call them directly, so they are
# compiled in.
target_sources(runtime_memory_tests PRIVATE
  "${PROJECT_SOURCE_DIR}/runtime/src/lib/memory_management/FreeBlockTree.cpp"
  "${PROJECT_SOURCE_DIR}/runtime/src/lib/layout/RegionFast.cpp"
  "${PROJECT_SOURCE_DIR}/runtime/src/lib/layout/RegionGeneral.cpp"
  "${PROJECT_SOURCE_DIR}/runtime/src/lib/layout/RegionGeometry.cpp")
