#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target qv_example
./build/bin/qv_example
