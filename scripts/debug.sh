#!/usr/bin/env bash
# Debugs the firmware on the virtual board: builds, starts the board with
# the demo's scenario (as scripts/run-demo.sh runs it) and its GDB server,
# halted before the first instruction, and gdb-multiarch on it. The board
# runs until you stop it (--forever), unless a --seconds is given.
#
#   scripts/debug.sh [--port N] [--console FILE] [--no-build] [vboard options] [-- gdb options]
#
# --port N: the server's port (default: a free one, printed); --console FILE:
# the board's console to FILE instead of this terminal; --no-build: use
# build/ as it is. Every other option goes to vboard (--set, --event,
# --expect, --seconds, --realtime ...), after the demo's scenario; options
# after `--` go to gdb-multiarch. In GDB, `reset` resets the board and
# makes GDB read the registers again (`monitor reset` alone leaves GDB
# showing the ones it read before); `monitor why` tells why it stopped.
# Two may run at once: each gets its own port, and builds take turns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOLVA_BUILD_DIR:-$root/build}
port=0
console=
do_build=1
board_args=()
gdb_args=()
length=
while (($#)); do
  case $1 in
    --port)
      port=$2
      shift 2
      ;;
    --console)
      console=$2
      shift 2
      ;;
    --no-build)
      do_build=0
      shift
      ;;
    --)
      shift
      gdb_args=("$@")
      break
      ;;
    *)
      [[ $1 == --seconds || $1 == --forever ]] && length=given
      board_args+=("$1")
      shift
      ;;
  esac
done
[[ -z $length ]] && board_args+=(--forever)

if ((do_build)); then
  mkdir -p "$build"
  # One build at a time in the same tree.
  (
    flock 9
    if [[ ! -f $build/CMakeCache.txt ]]; then
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
    fi
    cmake --build "$build" --target vboard firmware >&2
  ) 9>"$build/.debug.lock"
fi
elf=$build/firmware/acqdemo.elf
log=$(mktemp)
commands=$(mktemp)
cat >"$commands" <<'EOF'
define reset
  monitor reset
  maintenance flush register-cache
end
document reset
Resets the board (every model, the core at the reset vector) and reads the registers again.
end
EOF
out=/dev/stdout
[[ -n $console ]] && out=$console
"$build/sim/vboard/vboard" --gdb="$port" --scenario "$root/sim/vboard/scenarios/demo.scenario" \
  ${board_args[@]+"${board_args[@]}"} "$elf" >"$out" 2> >(tee "$log" >&2) &
board=$!
trap 'kill $board 2>/dev/null || true; rm -f "$log" "$commands"' EXIT
# The board's console and messages share this terminal with GDB.
until grep -q "GDB server on" "$log"; do
  if ! kill -0 $board 2>/dev/null; then
    wait $board
    exit $?
  fi
  sleep 0.1
done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$log" | head -n1 | cut -d: -f2)
echo "debug: the board's GDB server is on port $port" >&2
status=0
gdb-multiarch -q "$elf" -x "$commands" -ex "target extended-remote :$port" \
  ${gdb_args[@]+"${gdb_args[@]}"} || status=$?
# GDB has gone: the board ends its run (or is ended here, if it still waits).
for _ in $(seq 50); do
  kill -0 $board 2>/dev/null || break
  sleep 0.1
done
kill $board 2>/dev/null || true
wait $board 2>/dev/null || true
exit $status
