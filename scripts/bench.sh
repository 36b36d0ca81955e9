#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its ratio against the named peer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The tree is shared with scripts/test.sh, whose configure turns the
# benchmarks off in the cache: say again that they are wanted.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON
cmake --build build -j "$(nproc)"
ran=0
for b in build/bench/bin/*; do
  [[ -x $b ]] || continue
  # The dispatcher's benchmark is an MPI job: rank 0 measures, the others serve.
  if [[ $(basename "$b") == mox_dispatch_bench ]]; then
    for ranks in 2 4; do
      echo "== $(basename "$b") (mpiexec.mpich -n $ranks)"
      mpiexec.mpich -n "$ranks" "$b" "$@"
    done
    ran=$((ran + 1))
    continue
  fi
  # The scale-out run's benchmark starts its stand-in and its jobs itself.
  echo "== $(basename "$b")"
  "$b" "$@"
  ran=$((ran + 1))
done
if ((ran == 0)); then
  echo "bench.sh: no C++ benchmark was built under build/bench/bin" >&2
  exit 1
fi
# The Python module's benchmarks, against the build's module and helpers.
for b in bench/python/*.py; do
  [[ -f $b ]] || continue
  echo "== $(basename "$b")"
  LVU_BUILD_DIR=build /usr/bin/python3 "$b"
done
