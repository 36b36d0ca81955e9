# The runtime cases start a runtime on a written program, in mock mode or on
# the simulated device, which the runtime opens at run time.
add_dependencies(mox_api_session_tests c_zunta_runtime xconv)
# The session header names the merge options of libDbnNormal.
target_link_libraries(mox_api_session_tests PRIVATE dl dbn_fixtures KivoRuntime DbnNormal)
# The combining cases read the written DBNs with the schema.
target_link_libraries(mox_api_session_tests PRIVATE DbnCapnp)
