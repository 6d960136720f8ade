#!/usr/bin/env bash
# Host instructions (valgrind --tool=callgrind, whole process) of short runs
# of the bench images and the demo on one or more vboard binaries, side by
# side: counts that repeat exactly from run to run, unlike wall times on a
# shared machine. A benchmark for PERF.md, not a test.
#
#   scripts/host-instructions.sh VBOARD [VBOARD...]
#
# Images from $BUILD_DIR (default build): targets firmware and bench_images.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $# -ge 1 ]] || {
  echo "usage: host-instructions.sh VBOARD [VBOARD...]" >&2
  exit 2
}
images=$build/tests/compute
runs=(
  "store loop, pass by pass, 0.5 s|--no-fast-loops --seconds 0.5 $images/bench_store_loop.elf"
  "CRC-32, pass by pass, 0.5 s|--no-fast-loops --seconds 0.5 $images/bench_crc32.elf"
  "snprintf, pass by pass, 0.5 s|--no-fast-loops --seconds 0.5 $images/bench_printf_sum.elf"
  "divisions, pass by pass, 0.5 s|--no-fast-loops --seconds 0.5 $images/bench_divide.elf"
  "FP under a 16 kHz SysTick, pass by pass, 0.5 s|--no-fast-loops --seconds 0.5 $images/bench_fp_interrupts.elf"
  "SysTick countdown, default, 2 s (2000 ticks)|--seconds 2 $images/bench_systick_countdown.elf"
  "the demo, 35 s|--seconds 35 --scenario $root/sim/vboard/scenarios/demo.scenario $build/firmware/acqdemo.elf"
  "the demo, stopped at 0.1 ms|--seconds 0.0001 $build/firmware/acqdemo.elf"
)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# All runs at once, at most 8 (valgrind is single-threaded).
i=0
for entry in "${runs[@]}"; do
  read -r -a args <<<"${entry#*|}"
  j=0
  for board in "$@"; do
    (valgrind --tool=callgrind --callgrind-out-file=/dev/null "$board" --quiet "${args[@]}" \
      2>&1 >/dev/null | awk '/refs:/ {gsub(",", "", $NF); print $NF}' >"$work/$i.$j") &
    while [[ $(jobs -rp | wc -l) -ge 8 ]]; do wait -n; done
    j=$((j + 1))
  done
  i=$((i + 1))
done
wait
printf '| run |'
for board in "$@"; do printf ' %s |' "$board"; done
printf '\n|---|'
for _ in "$@"; do printf -- '---|'; done
printf '\n'
i=0
for entry in "${runs[@]}"; do
  printf '| %s |' "${entry%%|*}"
  for ((j = 0; j < $#; j++)); do
    awk '{printf " %.2f M |", $1 / 1e6}' "$work/$i.$j"
  done
  printf '\n'
  i=$((i + 1))
done
