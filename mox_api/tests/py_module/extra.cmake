# The module's hardware exceptions hold no Python: their source is compiled in
# and run against a session on the simulated device, which the runtime opens
# at run time.
target_sources(mox_api_py_module_tests PRIVATE "${PROJECT_SOURCE_DIR}/mox_api/src/lib/py_mox_api/HwException.cpp")
add_dependencies(mox_api_py_module_tests c_zunta_runtime xconv)
target_link_libraries(mox_api_py_module_tests PRIVATE dl dbn_fixtures KivoRuntime DbnNormal)
