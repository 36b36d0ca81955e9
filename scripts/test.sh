#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs every test:
# the unit tests in a release build (GCC) and the check that each source
# compiles alone (scripts/compile-alone.py), then one clang build with
# ASan+UBSan and libFuzzer coverage that runs the unit tests again under the
# sanitizers and then every fuzz target over its corpus and for a short time.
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
# would cost a fifth of the build. The benchmarks are left out: they are never
# run here and were a sixth of this build; the default configure of a working
# tree (README, Develop) and scripts/bench.sh build them.
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DQV_BUILD_BENCH=OFF
# CI builds in unity batches, where a source compiles on what the sources
# before it in its batch included. Each source that may have changed since it
# last compiled alone (.ci/compile-alone.sums) is compiled alone, syntax only,
# with this tree's options: seconds for a few sources. Every source alone
# costs about as much as this build, so beyond 25 (a header many include) the
# check fails and asks for the sums to be recorded where cores are plentiful.
python3 scripts/compile-alone.py --build build --max 25 -j "$jobs"
# The sanitizer build is also the fuzz build (scripts/fuzz.sh): one clang
# tree compiles the libraries once for both, where a GCC sanitizer tree and a
# clang fuzz tree compiled them twice. It only needs the tests and the fuzz
# targets; benchmarks and examples are skipped. The unit tests run first
# (leaks included); then each fuzz target replays its corpus (seeds and past
# findings) and fuzzes for 5 seconds (a smoke run; the corpora are the
# regression guard). Unoptimised: the instrumented optimiser and code
# generator are most of this tree's build, and the tests and the short fuzz
# run lose less time than the build saves.
QV_FUZZ_UNIT_TESTS=ON QV_FUZZ_OPT=-O0 bash scripts/fuzz.sh 5 "$jobs"
