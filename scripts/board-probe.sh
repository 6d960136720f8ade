#!/usr/bin/env bash
# The real board through OpenOCD: `flash` programs the image, `debug` starts
# OpenOCD's GDB server and gdb-multiarch on it. Fails fast, with a message
# that says so, when OpenOCD is missing or no probe answers.
#
#   board-probe.sh flash|debug IMAGE.elf [INTERFACE.cfg [TARGET.cfg [GDB_PORT]]]
#
# The CMake targets `flash` and `debug` pass the cache variables
# KOLVA_PROBE_INTERFACE, KOLVA_PROBE_TARGET and KOLVA_PROBE_GDB_PORT.
set -uo pipefail

mode=${1:-}
image=${2:-}
interface=${3:-interface/stlink.cfg}
target=${4:-target/stm32f4x.cfg}
port=${5:-3333}

if [[ $mode != flash && $mode != debug ]] || [[ -z $image ]]; then
  echo "usage: board-probe.sh flash|debug IMAGE.elf [INTERFACE.cfg [TARGET.cfg [GDB_PORT]]]" >&2
  exit 2
fi
if [[ ! -f $image ]]; then
  echo "board-probe: no image at $image (build the firmware first)" >&2
  exit 2
fi
if ! command -v openocd >/dev/null; then
  echo "board-probe: openocd is not installed (Debian package openocd); it drives the probe" >&2
  exit 2
fi

no_probe() {
  echo "board-probe: no debug probe answered ($interface, $target): is the board's ST-LINK" \
       "plugged in and powered? ($1)" >&2
  exit 3
}

# One short session first: a missing probe ends it within a second or two.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! timeout 20 openocd -f "$interface" -f "$target" -c "init; exit" >"$log" 2>&1; then
  no_probe "$(grep -m1 -i 'error' "$log" || tail -n1 "$log")"
fi

if [[ $mode == flash ]]; then
  exec openocd -f "$interface" -f "$target" -c "program $image verify reset exit"
fi

if ! command -v gdb-multiarch >/dev/null; then
  echo "board-probe: gdb-multiarch is not installed" >&2
  exit 2
fi
openocd -f "$interface" -f "$target" -c "gdb_port $port" -c "tcl_port disabled" \
  -c "telnet_port disabled" >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 50); do
  if grep -q "Listening on port $port for gdb" "$log"; then break; fi
  if ! kill -0 $server 2>/dev/null; then
    no_probe "$(grep -m1 -i 'error' "$log" || tail -n1 "$log")"
  fi
  sleep 0.1
done
gdb-multiarch "$image" -ex "target extended-remote :$port" -ex "monitor reset halt"
