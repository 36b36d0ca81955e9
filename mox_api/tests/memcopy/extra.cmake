# Allocations of the slice tests come from a runtime allocator, which opens
# the simulated device library at run time.
add_dependencies(mox_api_memcopy_tests c_zunta_runtime xconv)
# The memory-copy program tests write small DBN files.
target_link_libraries(mox_api_memcopy_tests PRIVATE dbn_fixtures)
# The installation's DBN directory the library was built with.
target_compile_definitions(mox_api_memcopy_tests PRIVATE "QV_MEMCOPY_DBN_DIR=\"${QV_MEMCOPY_DBN_DIR}\"")
