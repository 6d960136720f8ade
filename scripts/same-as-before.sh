#!/usr/bin/env bash
# Two builds of the board, the same simulated results: runs the demo (its
# console, trace, VCD and summary) and every compute image (console and
# summary) on an old and a new vboard, pass by pass (--no-fast-loops) and by
# default, and diffs each output byte for byte. For changes that must not
# move simulated time: the hook, exception entry and return, start-up.
#
#   scripts/same-as-before.sh OLD_VBOARD [NEW_VBOARD]
#
# NEW_VBOARD defaults to $BUILD_DIR/sim/vboard/vboard (BUILD_DIR: build).
# The images come from $BUILD_DIR (targets firmware, compute images and
# bench_images, built first). Exit status 1 when any output differs, with
# the first lines of each difference on stderr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
old=${1:?usage: same-as-before.sh OLD_VBOARD [NEW_VBOARD]}
new=${2:-$build/sim/vboard/vboard}
seconds=${DEMO_SECONDS:-35}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run <board> <dir> <name> <args...>: stdout, stderr and any files the
# arguments name under <dir> go to <dir>/<name>.*
run() {
  local board=$1 dir=$2 name=$3
  shift 3
  mkdir -p "$dir"
  local args=()
  for a in "$@"; do args+=("${a//@OUT@/$dir/$name}"); done
  # The exit status is part of the result too.
  set +e
  "$board" "${args[@]}" >"$dir/$name.out" 2>"$dir/$name.err" </dev/null
  echo $? >"$dir/$name.status"
  set -e
}

cases=()
demo=$build/firmware/acqdemo.elf
scenario=$root/sim/vboard/scenarios/demo.scenario
if [[ -f $demo ]]; then
  cases+=("demo|$demo --scenario $scenario --seconds $seconds --trace=@OUT@.trace --vcd @OUT@.vcd")
fi
for elf in "$build"/tests/compute/*.elf; do
  [[ $elf == *.qemu.elf ]] && continue
  name=$(basename "$elf" .elf)
  extra=""
  base=${name%%_p[0-9]*}
  [[ -f $root/tests/compute/$base.scenario ]] && extra="--scenario $root/tests/compute/$base.scenario"
  # Bench images run long: a few simulated seconds show the same results.
  cases+=("$name|$elf --seconds 4 $extra")
done

status=0
compared=0
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  for mode in default pass; do
    flags=()
    [[ $mode == pass ]] && flags=(--no-fast-loops)
    run "$old" "$work/old" "$name.$mode" "${args[@]}" "${flags[@]}"
    run "$new" "$work/new" "$name.$mode" "${args[@]}" "${flags[@]}"
    for f in "$work/old/$name.$mode".*; do
      g=$work/new/${f#"$work/old/"}
      compared=$((compared + 1))
      if ! cmp -s "$f" "$g"; then
        echo "same-as-before: $(basename "$f") differs:" >&2
        diff "$f" "$g" | head -n 8 >&2 || true
        status=1
      fi
    done
  done
done
echo "same-as-before: $compared outputs of ${#cases[@]} images in both loop modes compared," \
  "$([[ $status == 0 ]] && echo "all identical" || echo "some differ")"
exit $status
