#!/usr/bin/env bash
# Writes the README's sample run anew from a real run of the demo (the image
# on the virtual board, as scripts/run-demo.sh runs it). The CTest
# readme_sample_matches_a_real_run fails while the two differ.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for step in "cmake --preset host" "cmake --build --preset demo"; do
  if ! out=$($step 2>&1); then
    printf '%s\n' "$out" >&2
    exit 1
  fi
done
python3 scripts/readme_sample.py update --vboard build/sim/vboard/vboard \
  --elf build/firmware/acqdemo.elf --scenario sim/vboard/scenarios/demo.scenario \
  --readme README.md
