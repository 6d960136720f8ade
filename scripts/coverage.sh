#!/usr/bin/env bash
# Line coverage of the host tests, as an HTML report: builds the `coverage`
# preset (build-coverage/, gcov instrumented, no image and no virtual
# board), runs its tests from zeroed counters, and writes
# build-coverage/coverage/index.html with lcov's genhtml. Prints the line
# coverage of the driver, the demo, the platform layer and the rest of the
# firmware. Needs lcov (scripts/install-dev-tools.sh); not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v genhtml >/dev/null || { echo "coverage: needs lcov (scripts/install-dev-tools.sh)" >&2; exit 1; }
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
build=build-coverage
out=$build/coverage

# lcov 1.16's geninfo warns of its own redefined subroutines on every run.
lcov() { command lcov "$@" 2> >(grep -v ' redefined at ' >&2); }

cmake --preset coverage >/dev/null
cmake --build --preset coverage
lcov --quiet --zerocounters --directory "$build"
ctest --preset coverage --progress
mkdir -p "$out"
lcov --quiet --capture --directory "$build" --base-directory "$root" --output-file "$out/all.info"
# The firmware's own code and the platform layer; not the tests, the models or the system headers.
lcov --quiet --extract "$out/all.info" "$root/kolva/*" "$root/board/*" "$root/Core/*" \
  "$root/platform/*" --output-file "$out/firmware.info"
genhtml --quiet --title "kolva firmware, host tests" --output-directory "$out" "$out/firmware.info"

python3 - "$out/firmware.info" "$root" <<'PY'
import sys
from collections import defaultdict
info, root = sys.argv[1], sys.argv[2] + "/"
areas = [("driver (kolva/ without the demo)", lambda f: f.startswith("kolva/") and "kolva_demo" not in f),
         ("demo (kolva/kolva_demo.cpp)", lambda f: f.startswith("kolva/kolva_demo")),
         ("platform layer (platform/)", lambda f: f.startswith("platform/")),
         ("  chip side (platform/stm32f4)", lambda f: f.startswith("platform/stm32f4/")),
         ("  host side (platform/host)", lambda f: f.startswith("platform/host/")),
         ("main module, hooks, handlers (Core/)", lambda f: f.startswith("Core/")),
         ("carrier board (board/)", lambda f: f.startswith("board/"))]
found, hit, name = defaultdict(int), defaultdict(int), None
for line in open(info, encoding="utf-8"):
    if line.startswith("SF:"):
        name = line[3:].strip().replace(root, "")
    elif line.startswith("LF:"):
        found[name] += int(line[3:])
    elif line.startswith("LH:"):
        hit[name] += int(line[3:])
print("line coverage of the host tests:")
for title, match in areas:
    lf = sum(v for f, v in found.items() if match(f))
    lh = sum(v for f, v in hit.items() if match(f))
    if lf:
        print(f"  {title:<40} {100.0 * lh / lf:5.1f} %  ({lh} of {lf} lines)")
PY
echo "report: $out/index.html"
