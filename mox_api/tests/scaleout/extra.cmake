# The scale-out job's leader is no unit-test source: it has its own main and
# runs under mpiexec with the follower program on the other ranks.
target_link_libraries(mox_api_scaleout_tests PRIVATE PkgConfig::MPICH)
add_dependencies(mox_api_scaleout_tests mox_follower)
target_compile_definitions(mox_api_scaleout_tests PRIVATE "QV_MOX_FOLLOWER_PATH=\"$<TARGET_FILE:mox_follower>\"")
get_target_property(_scaleout_test_sources mox_api_scaleout_tests SOURCES)
list(FILTER _scaleout_test_sources EXCLUDE REGEX "/ScaleOutJob\\.cpp$")
set_property(TARGET mox_api_scaleout_tests PROPERTY SOURCES ${_scaleout_test_sources})

qv_add_executable(mox_api_scaleout_job
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ScaleOutJob.cpp"
  LIBS MoxApi mox_fixtures KivoRuntime PkgConfig::MPICH GTest::gtest)
add_dependencies(mox_api_scaleout_job mox_follower)

# One job per scenario (session state is process-wide), each a few seconds.
function(qv_add_scaleout_job name ranks scenario)
  add_test(NAME mox_api_scaleout_${name}
    COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_LIST_DIR}/run_scaleout_job.py" ${ranks}
            "$<TARGET_FILE:mox_api_scaleout_job>" "$<TARGET_FILE:mox_follower>" ${scenario} ${ARGN})
  set_tests_properties(mox_api_scaleout_${name} PROPERTIES LABELS "unit;mox_api;mpi" TIMEOUT 120)
endfunction()
qv_add_scaleout_job(session_n2 2 Session
  --expect "^\\[1\\] \\[mox_api\\]\\[warn\\]: Adding DBN .*/programs/b\\.dbn with ID 1$"
  --expect "^\\[1\\] +bitfile_strategy: kNone,"
  --expect "^\\[1\\] mox-follower rank 1 of 2: runtime started, resident virtual nodes: 3,4,5$")
qv_add_scaleout_job(session_n3 3 Session
  --expect "^\\[1\\] +bitfile_strategy: kNone,"
  --expect "^\\[2\\] +bitfile_strategy: kNone,"
  --expect "^\\[1\\] mox-follower rank 1 of 3: runtime started, resident virtual nodes: 2,3$"
  --expect "^\\[2\\] mox-follower rank 2 of 3: runtime started, resident virtual nodes: 4,5$")
qv_add_scaleout_job(follower_start_up_fails 3 FollowerStartUpFails)
qv_add_scaleout_job(every_follower_fails_start_up 3 EveryFollowerFailsStartUp --rank-env 1 QV_FOLLOWER_FAIL_KIND=0)
qv_add_scaleout_job(leader_merge_fails 2 LeaderMergeFails)
qv_add_scaleout_job(start_up_wait 2 StartUpWait)
qv_add_scaleout_job(follower_end_profile_fails 3 FollowerEndProfileFails --rank-env 1 QV_FOLLOWER_FAIL_KIND=18)
qv_add_scaleout_job(checkpoints_n2 2 Checkpoints)
qv_add_scaleout_job(checkpoints_n3 3 Checkpoints)
qv_add_scaleout_job(follower_fails_descriptions 3 FollowerFailsDescriptions
  --rank-env 1 QV_FOLLOWER_FAIL_KIND=8 --rank-env 2 QV_FOLLOWER_FAIL_KIND=14)
