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
  tests=(zunta_runtime_tests runtime_memory_tests runtime_device_tests runtime_qvml_tests dbn_normal_driver_tests)
fi

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target "${tests[@]}"

export TSAN_OPTIONS="suppressions=$PWD/testing/tsan_suppressions.txt halt_on_error=1 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
# ctest gives each binary the environment its test registration names.
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
ctest --test-dir "$build" --output-on-failure -j 2 -R "$regex"
