#!/usr/bin/env bash
# Debugs the firmware on the virtual board: builds, starts the board with
# its GDB server (halted before the first instruction) and gdb-multiarch on
# it. Options after the script go to vboard (e.g. --forever, --set KEY=V).
#   scripts/debug.sh [--port N] [vboard options]     (N = 0: any free port)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOLVA_BUILD_DIR:-$root/build}
port=3333
if [[ ${1:-} == --port ]]; then
  port=$2
  shift 2
fi
if [[ ! -d $build ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target vboard firmware
elf=$build/firmware/acqdemo.elf
log=$(mktemp)
"$build/sim/vboard/vboard" --gdb="$port" "$@" "$elf" 2> >(tee "$log" >&2) &
board=$!
trap 'kill $board 2>/dev/null || true; rm -f "$log"' EXIT
# The board's console and messages share this terminal with GDB.
until grep -q "GDB server on" "$log"; do
  if ! kill -0 $board 2>/dev/null; then wait $board; exit $?; fi
  sleep 0.1
done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$log" | head -n1 | cut -d: -f2)  # --port 0: the one chosen
gdb-multiarch "$elf" -ex "target extended-remote :$port"
