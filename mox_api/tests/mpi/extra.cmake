# The mpi area's unit tests use MPI directly (singleton processes).
target_link_libraries(mox_api_mpi_tests PRIVATE PkgConfig::MPICH)

# Two programs of the MPI job tests are not unit-test sources: the scripted
# follower, which the job's follower ranks exec, and the job's leader with its
# own main.
get_target_property(_mpi_test_sources mox_api_mpi_tests SOURCES)
list(FILTER _mpi_test_sources EXCLUDE REGEX "/(ScriptedFollower|DispatcherJobTest)\\.cpp$")
set_property(TARGET mox_api_mpi_tests PROPERTY SOURCES ${_mpi_test_sources})

qv_add_executable(mox_scripted_follower
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ScriptedFollower.cpp"
  LIBS MoxApi PkgConfig::MPICH)
qv_add_executable(mox_api_mpi_job_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/DispatcherJobTest.cpp"
  LIBS MoxApi PkgConfig::MPICH GTest::gtest)
target_compile_options(mox_api_mpi_job_tests PRIVATE -O0 -g1)
add_dependencies(mox_api_mpi_job_tests mox_scripted_follower)

# Each job under mpiexec with a per-rank completion marker (run_mpi_job.py).
foreach(_ranks 2 3 4)
  add_test(NAME mox_api_mpi_job_n${_ranks}
    COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_LIST_DIR}/run_mpi_job.py" ${_ranks}
            "$<TARGET_FILE:mox_api_mpi_job_tests>"
            "QV_SCRIPTED_FOLLOWER=$<TARGET_FILE:mox_scripted_follower>")
  set_tests_properties(mox_api_mpi_job_n${_ranks} PROPERTIES LABELS "unit;mox_api;mpi" TIMEOUT 60)
endforeach()
add_test(NAME mox_api_mpi_job_funneled
  COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_LIST_DIR}/run_mpi_job.py" 2
          "$<TARGET_FILE:mox_api_mpi_job_tests>" "QV_JOB_MODE=funneled")
set_tests_properties(mox_api_mpi_job_funneled PROPERTIES LABELS "unit;mox_api;mpi" TIMEOUT 60)
# A leader that finalises MPI without stopping its followers, which answer
# the stop late.
add_test(NAME mox_api_mpi_job_finalize
  COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_LIST_DIR}/run_mpi_job.py" 3
          "$<TARGET_FILE:mox_api_mpi_job_tests>" "QV_JOB_MODE=finalize"
          "QV_SCRIPTED_FOLLOWER=$<TARGET_FILE:mox_scripted_follower>" "QV_SCRIPTED_STOP_DELAY_MS=200")
set_tests_properties(mox_api_mpi_job_finalize PROPERTIES LABELS "unit;mox_api;mpi" TIMEOUT 60)
