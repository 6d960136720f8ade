#!/usr/bin/env bash
# The main job: builds the firmware image and runs it on the virtual board:
# the console on stdout, the run summary on stderr. Options go to the board
# (see build/sim/vboard/vboard --help); the host-build demo without the
# image is build/sim/host_bench/host_demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Set-up and build talk on stderr: stdout carries only the board's console.
scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build -j "$(nproc)" >&2
exec build/sim/vboard/vboard --scenario sim/vboard/scenarios/demo.scenario "$@" build/firmware/acqdemo.elf
