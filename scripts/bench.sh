#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its ratio against the named peer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
for b in build/bench/bin/*; do
  [[ -x $b ]] || continue
  # The dispatcher's benchmark is an MPI job: rank 0 measures, the others serve.
  if [[ $(basename "$b") == mox_dispatch_bench ]]; then
    for ranks in 2 4; do
      echo "== $(basename "$b") (mpiexec.mpich -n $ranks)"
      mpiexec.mpich -n "$ranks" "$b" "$@"
    done
    continue
  fi
  # The scale-out run's benchmark starts its stand-in and its jobs itself.
  echo "== $(basename "$b")"
  "$b" "$@"
done
# The Python module's benchmarks, against the build's module and helpers.
for b in bench/python/*.py; do
  [[ -f $b ]] || continue
  echo "== $(basename "$b")"
  LVU_BUILD_DIR=build /usr/bin/python3 "$b"
done
