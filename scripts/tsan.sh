#!/usr/bin/env bash
# Builds the thread-heavy test binaries under ThreadSanitizer (-DQV_TSAN=ON)
# and runs them. Not part of CI (slow); run it after changing locking.
#
#   scripts/tsan.sh [test-binary...]
#
# Races inside gRPC's own threads are known false positives (its libraries
# are not instrumented); testing/tsan_suppressions.txt names them by file.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QV_TSAN_BUILD_DIR:-build-tsan}
tests=("$@")
if ((${#tests[@]} == 0)); then
  tests=(zunta_runtime_tests runtime_memory_tests runtime_device_tests runtime_qvml_tests runtime_transfer_tests
    dbn_normal_driver_tests mox_api_checkpoint_tests mox_api_facade_tests mox_api_memcopy_tests
    mox_api_session_tests mox_api_tensors_tests mox_api_mpi_job_tests)
fi

# The expert-model MPI job runs under mpiexec as the tests mox_api_mpi_job_n2
# to _n4, its follower ranks exec the scripted follower; other binaries are
# the tests of their own name.
targets=("${tests[@]}")
names=()
for t in "${tests[@]}"; do
  if [[ $t == mox_api_mpi_job_tests ]]; then
    targets+=(mox_scripted_follower)
    names+=("mox_api_mpi_job_n[0-9]+")
  else
    names+=("$t")
  fi
done

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"

# Most cases run in a forked child of a process that already has threads,
# which ThreadSanitizer refuses unless told to go on. The MPI library's
# memory hooks (UCX) intercept the madvise of exiting threads and crash
# under ThreadSanitizer: they are switched off.
export TSAN_OPTIONS="suppressions=$PWD/testing/tsan_suppressions.txt halt_on_error=1 second_deadlock_stack=1 die_after_fork=0${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
export UCX_MEM_EVENTS=no UCX_MEM_MALLOC_HOOKS=no UCX_MEM_MMAP_HOOK_MODE=none
# A forked child that starts two runtimes makes ThreadSanitizer reuse a thread
# id it still tracks ("dup thread with used id"): that case is left out.
export GTEST_FILTER=${GTEST_FILTER:--PeerTransferTest.SlicedViewArrivesWhole}
# ctest gives each binary the environment its test registration names.
regex="^($(IFS='|'; echo "${names[*]}"))\$"
ctest --test-dir "$build" --output-on-failure -j 2 -R "$regex"
