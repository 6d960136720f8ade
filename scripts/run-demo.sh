#!/usr/bin/env bash
# The main job: builds the firmware and runs the demo, printing the console.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/sim/host_bench/host_demo "$@"
