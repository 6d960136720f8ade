#!/usr/bin/env bash
# Builds everything and runs every test: the host build (with the firmware
# image, the virtual board and its fuzz harnesses) and the same host tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, each as its CMake
# workflow preset (CMakePresets.json).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

cmake --workflow --preset host
cmake --workflow --preset sanitize
