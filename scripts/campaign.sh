#!/usr/bin/env bash
# The fault campaign on the demo (tests/python/test_campaign.py): the firmware
# once per fault of the declared set, generated from a healthy run's frames and
# console, each judged against the firmware's rules. Writes to build/campaign/:
#   campaign.xml   JUnit, one test case per fault, the outcome as properties
#   campaign.txt   the table: fault, verdict, how the run ended, what was expected
#   coverage.info  the merged coverage of every run (the firmware's own code),
#                  and coverage/index.html
# and prints the driver's lines that no fault reached.
#
#   scripts/campaign.sh                the full campaign, pytest-xdist -n auto
#   scripts/campaign.sh --small        one fault of each kind
#   scripts/campaign.sh -n 1           any further options go to pytest, e.g.
#   scripts/campaign.sh --tx 4*ssh=ci@build2//python=/usr/bin/python3//chdir=/work/kolva
#                                      workers on another machine, each with
#                                      this checkout built at that path
# Needs the host build (cmake --preset host && cmake --build --preset demo),
# python3-pytest-xdist and, for the coverage, lcov.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${KOLVA_PYTEST_PYTHON:-/usr/bin/python3}
out=build/campaign
size=full
workers=(-n auto)
args=()
for arg in "$@"; do
  case $arg in
    --small) size=small ;;
    --full) size=full ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --tx*) workers=(-d); args+=("$arg") ;;  # remote workers: load spread over them
    -n* | -d | --dist*) workers=(); args+=("$arg") ;;
    *) args+=("$arg") ;;
  esac
done
rm -rf "$out/coverage-runs"
mkdir -p "$out/coverage-runs"
status=0
start=$(date +%s%N)
VBOARD_CAMPAIGN=$size PYTHONPATH="$root/build/sim/vboard/python" \
  VBOARD_COVERAGE_DIR=${VBOARD_COVERAGE_DIR:-$root/$out/coverage-runs} \
  "$python" -m pytest -q -p no:cacheprovider -o junit_family=xunit1 \
  --junitxml="$out/campaign.xml" ${workers[@]+"${workers[@]}"} ${args[@]+"${args[@]}"} \
  tests/python/test_campaign.py || status=$?
end=$(date +%s%N)
"$python" tests/python/campaign.py table "$out/campaign.xml" > "$out/campaign.txt"
tail -n 1 "$out/campaign.txt"
elapsed=$(((end - start) / 1000000))
printf 'wall time %d.%03d s; table: %s\n' $((elapsed / 1000)) $((elapsed % 1000)) "$out/campaign.txt"

# The merged coverage of the campaign's runs (left out when they went to
# VBOARD_COVERAGE_DIR of a caller, scripts/coverage.sh, which merges them).
if [ -z "${VBOARD_COVERAGE_DIR:-}" ] && command -v lcov >/dev/null; then
  lcov() { command lcov "$@" 2> >(grep -v ' redefined at ' >&2); }
  files=()
  for f in "$out"/coverage-runs/*.info; do files+=(--add-tracefile "$f"); done
  lcov --quiet --rc lcov_branch_coverage=1 "${files[@]}" --output-file "$out/all.info"
  lcov --quiet --rc lcov_branch_coverage=1 --extract "$out/all.info" "$root/kolva/*" \
    "$root/board/*" "$root/Core/*" "$root/platform/*" --output-file "$out/coverage.info"
  genhtml --quiet --branch-coverage --title "kolva firmware: the fault campaign" \
    --output-directory "$out/coverage" "$out/coverage.info"
  "$python" - "$root" "$out/coverage.info" <<'PY'
import sys
root, info = sys.argv[1] + "/", sys.argv[2]
name, found, hit, missed = None, 0, 0, []
for record in open(info, encoding="utf-8"):
    key, _, value = record.strip().partition(":")
    if key == "SF":
        name = value
    elif key == "DA":
        line, count = (int(v) for v in value.split(",")[:2])
        if name.startswith(root + "kolva/"):
            found += 1
            hit += count > 0
            if count == 0:
                missed.append((name, line))
print(f"driver and demo lines the campaign ran: {hit} of {found}")
sources = {}
for path, line in missed:
    text = sources.setdefault(path, open(path, encoding="utf-8").read().splitlines())
    print(f"  not reached: {path.replace(root, '')}:{line}: {text[line - 1].strip()}")
PY
  echo "coverage: $out/coverage/index.html"
fi
exit $status
