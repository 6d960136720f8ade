#!/usr/bin/env bash
# The main job: builds what the README's commands use (the firmware image,
# the virtual board, its Python module `vboard_python` and the board's test
# programs: CMake presets `host` and `demo`) and runs the image on the
# board: the console on stdout, the run summary on stderr.
#
#   scripts/run-demo.sh [-v|--verbose] [board options...]
#
# Each set-up step prints one line on stderr; -v (or VERBOSE=1) shows the
# whole build output instead. A failed step prints its log. Every other
# option goes to the board (build/sim/vboard/vboard --help lists them). The
# host-build demo without the image is build/sim/host_bench/host_demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

verbose=${VERBOSE:-0}
args=()
for arg in "$@"; do
  case "$arg" in
    -v | --verbose) verbose=1 ;;
    *) args+=("$arg") ;;
  esac
done

log_dir=build/logs
mkdir -p "$log_dir"

# step <title> <log name> <command...>: runs the command with its output in
# build/logs/<name>.log (or on stderr when verbose) and reports one line.
step() {
  local title=$1 log=$log_dir/$2.log start ms
  shift 2
  start=$(date +%s%N)
  if [ "$verbose" != 0 ]; then
    echo "== $title" >&2
    "$@" >&2
  elif ! "$@" >"$log" 2>&1; then
    echo "run-demo: $title failed; its output ($log):" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
  ms=$((($(date +%s%N) - start) / 1000000))
  printf 'run-demo: %s (%d.%d s)\n' "$title" $((ms / 1000)) $((ms % 1000 / 100)) >&2
}

# Set-up and build talk on stderr only: stdout carries only the board's console.
step "Debian packages checked" deps scripts/install-deps.sh
step "configured build/ (preset host)" configure cmake --preset host
step "built the image, the virtual board and its Python module (preset demo)" build cmake --build --preset demo

exec build/sim/vboard/vboard --scenario sim/vboard/scenarios/demo.scenario ${args[@]+"${args[@]}"} \
  build/firmware/acqdemo.elf
