#!/usr/bin/env bash
# Coverage of the firmware's code, as one HTML report: the host tests
# (gcov, the `coverage` preset in build-coverage/: no image, no virtual
# board) and the board's tests (the image itself on the virtual board, the
# `host` preset in build/: every board of every test with label vboard or
# python writes an lcov tracefile, VBOARD_COVERAGE_DIR), merged with lcov and
# written by genhtml to build-coverage/coverage/index.html.
#
#   scripts/coverage.sh              host tests and board tests
#   scripts/coverage.sh --campaign   and the full fault campaign
#
# Lines and functions are merged from both; branches are the board's (every
# conditional branch of the image, taken and not taken, as it ran), the host
# build's branch figures differ in kind (gcov's per arc of the host code) and
# are left out of the merge. Prints line coverage per area for the host
# tests, the board and both. Needs lcov; not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
campaign=0
for arg in "$@"; do
  case $arg in
    --campaign) campaign=1 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "coverage: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done
command -v genhtml >/dev/null || { echo "coverage: needs lcov (scripts/install-deps.sh)" >&2; exit 1; }
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
build=build-coverage
out=$build/coverage
areas=("$root/kolva/*" "$root/board/*" "$root/Core/*" "$root/platform/*")

# lcov 1.16's geninfo warns of its own redefined subroutines on every run.
lcov() { command lcov "$@" 2> >(grep -v ' redefined at ' >&2); }

# --- host tests, gcov -------------------------------------------------------
cmake --preset coverage >/dev/null
cmake --build --preset coverage
lcov --quiet --zerocounters --directory "$build"
ctest --preset coverage --progress
mkdir -p "$out"
lcov --quiet --capture --test-name host --directory "$build" --base-directory "$root" \
  --output-file "$out/host-all.info"
# The firmware's own code and the platform layer; not the tests, the models or the system headers.
lcov --quiet --extract "$out/host-all.info" "${areas[@]}" --output-file "$out/host.info"

# --- the board's tests, the image on the virtual board ----------------------
cmake --preset host >/dev/null
cmake --build --preset host
rm -rf "$out/board"
mkdir -p "$out/board"
# The fuzzers of the input readers run no image: left out. A failing test
# still leaves its runs' tracefiles; the report is written, the status says so.
failed=0
VBOARD_COVERAGE_DIR="$root/$out/board" ctest --test-dir build -L 'vboard|python' -E '^fuzz_' \
  --progress || failed=1
if [ "$campaign" = 1 ]; then
  VBOARD_COVERAGE_DIR="$root/$out/board" scripts/campaign.sh --full || failed=1
fi
# Each board left a tracefile; test programs and compute images are not the firmware.
files=()
for f in "$out"/board/*.info; do files+=(--add-tracefile "$f"); done
[ ${#files[@]} -gt 0 ] || { echo "coverage: the board's tests left no tracefile" >&2; exit 1; }
lcov --quiet --rc lcov_branch_coverage=1 "${files[@]}" --output-file "$out/board-all.info"
lcov --quiet --rc lcov_branch_coverage=1 --extract "$out/board-all.info" "${areas[@]}" \
  --output-file "$out/board.info"

# --- both, one report -------------------------------------------------------
lcov --quiet --rc lcov_branch_coverage=1 --add-tracefile "$out/host.info" \
  --add-tracefile "$out/board.info" --output-file "$out/firmware.info"
genhtml --quiet --branch-coverage --title "kolva firmware: host tests and the image on the board" \
  --output-directory "$out" "$out/firmware.info"

python3 - "$root" "$out/host.info" "$out/board.info" "$out/firmware.info" <<'PY'
import sys
from collections import defaultdict
root = sys.argv[1] + "/"
areas = [("driver (kolva/ without the demo)", lambda f: f.startswith("kolva/") and "kolva_demo" not in f),
         ("demo (kolva/kolva_demo.cpp)", lambda f: f.startswith("kolva/kolva_demo")),
         ("platform layer (platform/)", lambda f: f.startswith("platform/")),
         ("  chip side (platform/stm32f4)", lambda f: f.startswith("platform/stm32f4/")),
         ("  host side (platform/host)", lambda f: f.startswith("platform/host/")),
         ("main module, hooks, handlers (Core/)", lambda f: f.startswith("Core/")),
         ("carrier board (board/)", lambda f: f.startswith("board/"))]


def read(path):
    """Per file: the lines found and those that ran, the branch directions
    found and those taken, each a set, so that records of several tests of a
    file count once."""
    lines, ran, branches, taken = defaultdict(set), defaultdict(set), defaultdict(set), defaultdict(set)
    name = None
    for record in open(path, encoding="utf-8"):
        key, _, value = record.strip().partition(":")
        if key == "SF":
            name = value.replace(root, "")
        elif key == "DA":
            number, count = value.split(",")[:2]
            lines[name].add(int(number))
            if int(count) > 0:
                ran[name].add(int(number))
        elif key == "BRDA":
            line, block, branch, count = value.split(",")
            branches[name].add((line, block, branch))
            if count not in ("-", "0"):
                taken[name].add((line, block, branch))
    return lines, ran, branches, taken


def cell(values, match, total, part):
    t = sum(len(v) for f, v in values[total].items() if match(f))
    h = sum(len(v) for f, v in values[part].items() if match(f))
    return f"{100.0 * h / t:5.1f} % of {t:4}" if t else "        -      "


runs = [read(p) for p in sys.argv[2:5]]
print(f"{'line coverage':<38} {'host tests':>16} {'on the board':>16} {'both':>16}")
for title, match in areas:
    print(f"  {title:<36} " + " ".join(f"{cell(r, match, 0, 1):>16}" for r in runs))
print(f"  {'all of it':<36} " + " ".join(f"{cell(r, lambda f: True, 0, 1):>16}" for r in runs))
print(f"branch directions on the board, all of it: {cell(runs[1], lambda f: True, 2, 3).strip()}")
PY
echo "report: $out/index.html"
if [ "$failed" = 1 ]; then
  echo "coverage: some of the board's tests failed (above); the report holds the runs they made" >&2
  exit 1
fi
