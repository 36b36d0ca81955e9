#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (clang-16, ASan+UBSan, coverage)
# and runs each one over its checked-in corpus, then for a time budget.
#
#   scripts/fuzz.sh [seconds-per-target] [targets-at-once]
#
# Defaults: 15 seconds, 2 targets at once. 0 seconds replays the corpora only.
# New inputs go to build-fuzz/corpus/<target>/ (the checked-in corpus is only
# read); a finding stops its target, is saved as build-fuzz/findings/<target>-*
# and makes the script fail.
#
# With QV_FUZZ_UNIT_TESTS=ON (CI, scripts/test.sh) the tree also builds the
# unit tests and runs them under the sanitizers first: the fuzzing
# instrumentation changes no behaviour they see, and one tree serves both.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
parallel=${2:-2}
build=${QV_FUZZ_BUILD_DIR:-build-fuzz}
unit_tests=${QV_FUZZ_UNIT_TESTS:-OFF}
# -O1 by default: fast enough to fuzz. QV_FUZZ_OPT=-O0 halves the build where
# the targets only replay their corpora and fuzz for a moment (CI).
opt=${QV_FUZZ_OPT:--O1}

bash scripts/install-deps.sh
# Line tables, so that findings come with file and line. Without NDEBUG the
# test code (-O0) keeps its debug checks, as in a Debug build.
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt -g1" \
  -DQV_FUZZ=ON -DQV_WERROR=ON -DQV_BUILD_TESTS="$unit_tests" -DQV_BUILD_BENCH=OFF

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
if [[ -x $symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
if [[ $unit_tests == ON ]]; then
  cmake --build "$build" -j "$(nproc)"
  ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L unit
else
  cmake --build "$build" -j "$(nproc)" --target fuzz_targets
fi

targets=()
for source in fuzz/*.cpp; do
  # Not every source is a target (the seed writer, sources targets share).
  grep -q LLVMFuzzerTestOneInput "$source" || continue
  name=$(basename "$source" .cpp)
  targets+=("$name")
done

mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

run_target() {
  local name=$1 build=$2 seconds=$3
  local scratch="$build/corpus/$name"
  mkdir -p "$scratch"
  # -close_fd_mask=3: the readers' own error lines for refused inputs are
  # expected and would drown the log; sanitizer reports still appear.
  local args=(-timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1
              "-artifact_prefix=$build/findings/$name-")
  if ((seconds > 0)); then
    args+=("-max_total_time=$seconds" "$scratch" "fuzz/corpus/$name")
  else
    args+=(-runs=0 "fuzz/corpus/$name")
  fi
  if "$build/bin/fuzz_$name" "${args[@]}" >"$build/logs/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -E '^stat::number_of_executed_units' "$build/logs/$name.log" | awk '{print $2}') executions, no finding"
  else
    echo "fuzz: $name: FINDING (log: $build/logs/$name.log)"
    tail -n 60 "$build/logs/$name.log"
    return 1
  fi
}
export -f run_target

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_target "$@"' _ {} "$build" "$seconds"
