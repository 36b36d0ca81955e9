#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs the main
# example: the expert-model flow from Python on the simulated device. Its
# arguments go to the example: --profile PATH says where the profile is saved
# (a relative path from the repository root; expert_models_profile.json there
# by default).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build -j "$(nproc)" --target lvu_engine mox-fixture-writer qvml-test-server c_zunta_runtime xconv
PYTHONPATH=build/python /usr/bin/python3 examples/expert_models/expert_models.py "$@"
