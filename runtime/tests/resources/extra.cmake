# The scripted management service runs as a process of its own (see
# ScenarioServer.cpp); the tests start it and talk to it over a unix socket.
if(TARGET kivo_qvml)
  qv_add_executable(qvml_scenario_server SOURCES "${d}/server/ScenarioServer.cpp" LIBS kivo_qvml qvml_test_server QvBase)
  add_dependencies(runtime_resources_tests qvml_scenario_server)
  target_compile_definitions(runtime_resources_tests PRIVATE
    QV_SCENARIO_SERVER="$<TARGET_FILE:qvml_scenario_server>")
endif()
