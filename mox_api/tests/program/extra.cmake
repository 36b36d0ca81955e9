# Construction after start-up installs a runtime (mock mode); the fixture
# writer's test starts a session on a written program.
target_link_libraries(mox_api_program_tests PRIVATE dl dbn_fixtures mox_session KivoRuntime KivoDbnApi DbnNormal)

# The scale-out leader's job is no unit-test source: it has its own main and
# runs under mpiexec with the mpi area's scripted follower.
get_target_property(_program_test_sources mox_api_program_tests SOURCES)
list(FILTER _program_test_sources EXCLUDE REGEX "/ProgramLeaderJob\\.cpp$")
set_property(TARGET mox_api_program_tests PROPERTY SOURCES ${_program_test_sources})

qv_add_executable(mox_api_program_job_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ProgramLeaderJob.cpp"
  LIBS MoxApi mox_fixtures mox_session dbn_fixtures dl KivoRuntime PkgConfig::MPICH GTest::gtest)
add_dependencies(mox_api_program_job_tests mox_scripted_follower)
add_test(NAME mox_api_program_job_n3
  COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_LIST_DIR}/../mpi/run_mpi_job.py" 3
          "$<TARGET_FILE:mox_api_program_job_tests>"
          "QV_SCRIPTED_FOLLOWER=$<TARGET_FILE:mox_scripted_follower>")
set_tests_properties(mox_api_program_job_n3 PROPERTIES LABELS "unit;mox_api;mpi" TIMEOUT 60)

# The run and checkpoint-creation tests build checkpoints and load weights on
# the simulated device, which the runtime opens at run time.
add_dependencies(mox_api_program_tests c_zunta_runtime xconv)
