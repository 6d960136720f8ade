#!/usr/bin/env python3
"""The virtual board against QEMU on the same images, side by side.

Each bench image runs on four set-ups: the board pass by pass
(--no-fast-loops), the board as it runs by default, plain QEMU
(netduinoplus2) and QEMU with -icount shift=6 (time from the instruction
count: deterministic, as the board's time is). The first run of each is a
check, not timed: its console must equal plain QEMU's. Then every set-up is
timed as a whole process over several runs, in turn, and the medians are
printed with guest instructions per second (the board's count, which QEMU
executes too) and the speed ratios board / QEMU (above 1: the board is
faster). A ratio is the median of the ratios of runs made one after the
other, so that a machine whose speed drifts during the bench moves both
sides of each pair alike. A benchmark, not a test: it judges nothing but
the results.

--baseline VBOARD adds another board (a build from before a change) as two
more set-ups, timed in turn with the others, for a before/after comparison
in one run.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

BENCHES = [
    ("bench_countdown", "`nop; subs; bne`, 100 M passes"),
    ("bench_store_loop", "volatile RAM counter (load and store a pass), 100 M passes"),
    ("bench_crc32", "CRC-32 by table over 16 KiB, 4000 times"),
    ("bench_printf_sum", "`snprintf(\"%f\")`, 120 k floats"),
    ("bench_systick_countdown", "SysTick at 1 kHz plus the countdown"),
    ("bench_halt_wait", "`b .` wait under SysTick at 1 kHz, 2000 ticks"),
    ("bench_divide", "64- and 32-bit division and modulo, 700 k operand sets"),
    ("bench_fp_interrupts", "single-precision work under a 16 kHz FP-using SysTick"),
]
SETUPS = ["board, pass by pass", "board, default", "QEMU", "QEMU -icount shift=6"]


def commands(args, image):
    board = [args.vboard, "--forever", os.path.join(args.images, image + ".elf")]
    baseline = [] if not args.baseline else [
        [args.baseline, "--forever", "--no-fast-loops", board[2]], [args.baseline, *board[1:]]]
    qemu = [args.qemu, "-M", "netduinoplus2", "-display", "none", "-monitor", "none",
            "-semihosting-config", "enable=on,target=native", "-serial", "stdio",
            "-kernel", os.path.join(args.images, image + ".qemu.elf")]
    return [board[:2] + ["--no-fast-loops"] + board[2:], board, qemu,
            qemu[:3] + ["-icount", "shift=6"] + qemu[3:], *baseline]


def run(command, timeout):
    """Runs the whole process: (wall seconds, exit status, stdout, stderr)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    wall = time.perf_counter() - start
    return wall, process.returncode, out, err.decode(errors="replace")


def instructions(summary):
    match = re.search(r"^instructions\s+(\d+)", summary, re.MULTILINE)
    return int(match.group(1)) if match else None


def cell(seconds, count):
    if seconds is None:
        return "-"
    rate = f" ({count / seconds / 1e6:.0f} M/s)" if count else ""
    return f"{seconds:.2f} s{rate}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--images", required=True, help="directory of the bench images")
    parser.add_argument("--demo", help="the firmware image, for simulated seconds per second")
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each (default 5)")
    parser.add_argument("--only", nargs="*", help="bench names to run (default all)")
    parser.add_argument("--timeout", type=float, default=600.0)
    parser.add_argument("--baseline", help="another board binary, timed beside this one")
    args = parser.parse_args()
    if args.baseline:
        SETUPS.extend(["baseline, pass by pass", "baseline, default"])

    benches = [b for b in BENCHES if not args.only or b[0] in args.only]
    rows, mismatches = [], []
    for image, label in benches:
        setups = commands(args, image)
        reference = None
        counts = [None] * len(setups)
        # Plain QEMU first: its console is the reference.
        for index in (2, 0, 1, 3, *range(4, len(setups))):
            _, status, out, err = run(setups[index], args.timeout)
            if index == 2:
                reference = out
            if index < 2 or index >= 4:
                counts[index] = instructions(err)
            if out != reference or status != 0:
                mismatches.append(f"{label}: {SETUPS[index]} printed {out!r} (exit status "
                                  f"{status}), QEMU {reference!r}")
        times = [[] for _ in setups]
        for _ in range(args.runs):
            for index, command in enumerate(setups):
                times[index].append(run(command, args.timeout)[0])
        medians = [statistics.median(t) for t in times]
        count = counts[0] or counts[1]
        ratios = [statistics.median(q / b for q, b in zip(times[peer], times[board]))
                  for peer, board in ((2, 0), (2, 1), (3, 0), (3, 1))]
        rows.append((label, count, medians, ratios))
        print(f"{label}: " + ", ".join(f"{s} {m:.2f} s" for s, m in zip(SETUPS, medians)),
              file=sys.stderr, flush=True)

    print(f"\nMedians of {args.runs} whole-process runs each; M/s = guest instructions per "
          "second (the board's count);\nratios = board speed / QEMU speed, the median of "
          "the ratios of paired runs.\n")
    print("| guest work | G instr | " + " | ".join(SETUPS) +
          " | pass by pass / QEMU | default / QEMU | pass by pass / icount | default / icount |")
    print("|---" * (len(SETUPS) + 6) + "|")
    for label, count, medians, ratios in rows:
        print(f"| {label} | {count / 1e9:.3f} | " if count else f"| {label} | - | ", end="")
        print(" | ".join(cell(m, count) for m in medians), end=" | ")
        print(" | ".join(f"{r:.2f}" for r in ratios) + " |")

    if args.demo:
        seconds = 35.0
        print(f"\nThe demo ({os.path.basename(args.demo)}, --seconds {seconds:.0f}), "
              "simulated seconds per wall second:")
        for name, extra in (("default", []), ("--no-fast-loops", ["--no-fast-loops"])):
            command = [args.vboard, "--seconds", str(seconds), "--quiet", *extra, args.demo]
            run(command, args.timeout)
            walls = [run(command, args.timeout)[0] for _ in range(args.runs)]
            wall = statistics.median(walls)
            print(f"  {name:16} {wall:.2f} s wall, {seconds / wall:.1f} simulated s per s")

    if mismatches:
        print("\nResults that differ from QEMU's:")
        for m in mismatches:
            print("  " + m)
        return 1
    print("\nEvery set-up printed QEMU's results.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
