#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs every test:
# the unit tests in a release build, then again under ASan+UBSan, then every
# fuzz target over its corpus and for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L unit
}

# Line tables are all a failing test's report needs; full debug information
# would cost a fifth of the build.
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# The sanitizer build only needs the tests; benchmarks and examples are skipped.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DQV_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
# Each fuzz target replays its corpus (seeds and past findings), then fuzzes
# for 10 seconds (a smoke run; the corpora are the regression guard); the fuzz
# build holds only the libraries the targets need.
bash scripts/fuzz.sh 10 "$jobs"
