#!/usr/bin/env bash
# The virtual board against QEMU (netduinoplus2, the same Cortex-M4F core) on
# the same compute images: builds the bench images, the board and the
# firmware, checks that both emulators print the same results, and prints a
# table of median whole-process times, guest instructions per second and
# speed ratios, then the demo's simulated seconds per wall second.
# Options go to tests/compute/bench_vs_qemu.py (--runs N, --only NAME...).
# A benchmark, not part of the tests. Build directory: $BUILD_DIR or build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$(nproc)" --target vboard bench_images
demo=()
if [[ -f $build/firmware/acqdemo.elf ]]; then
  cmake --build "$build" -j "$(nproc)" --target firmware
  demo=(--demo "$build/firmware/acqdemo.elf")
fi
exec python3 "$root/tests/compute/bench_vs_qemu.py" --vboard "$build/sim/vboard/vboard" \
  --qemu "$(command -v qemu-system-arm)" --images "$build/tests/compute" "${demo[@]}" "$@"
