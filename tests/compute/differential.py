#!/usr/bin/env python3
"""Runs one compute image on QEMU and on the virtual board and compares.

QEMU (machine netduinoplus2, the same Cortex-M4F core) runs the semihosting
build, which ends with SYS_EXIT; it must exit 0. The board runs the build that
ends when main returns, in both loop modes and for every slice length given;
each run must end with main returned 0, without board errors, and print
exactly QEMU's console. Every case is reported; the exit status is 1 if any
failed.

With --board-only (for what QEMU cannot end or does not model) there is no
QEMU run: each board run must exit with --expect-status, its console must
hold every --expect-console line, and its summary's "ended" line must match
--expect-ended. --vboard-arg gives the board runs the outside world's
settings (a pin's voltage, say).
"""
import argparse
import re
import subprocess
import sys

MAIN_RETURNED = "main returned (main returned 0)"


def qemu_command(qemu, image):
    # Instruction-counted time: SysTick lands at the same points on every run.
    return [qemu, "-M", "netduinoplus2", "-icount", "shift=3", "-display", "none", "-monitor", "none",
            "-semihosting-config", "enable=on,target=native", "-serial", "stdio",
            "-kernel", image]


def run(command, timeout):
    """(exit status or None on timeout, stdout bytes, stderr text)."""
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or b"", (e.stderr or b"").decode(errors="replace")
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def first_difference(expected, got):
    want, have = expected.decode(errors="replace"), got.decode(errors="replace")
    for i, (a, b) in enumerate(zip(want.splitlines(), have.splitlines())):
        if a != b:
            return f"line {i + 1}: expected {a!r}, got {b!r}"
    return f"expected {len(expected)} bytes, got {len(got)}"


def ended_line(stderr):
    for line in stderr.splitlines():
        if line.startswith("ended "):
            return line
    return "(no summary)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--qemu")
    parser.add_argument("--board-image", required=True)
    parser.add_argument("--qemu-image")
    parser.add_argument("--board-only", action="store_true")
    parser.add_argument("--expect-status", type=int, default=0)
    parser.add_argument("--expect-ended", default=re.escape(MAIN_RETURNED))
    parser.add_argument("--expect-console", action="append", default=[])
    parser.add_argument("--slices", nargs="+", required=True, help="simulated seconds")
    parser.add_argument("--vboard-arg", action="append", default=[],
                        help="an option for every board run (--set pa0.voltage=1.65)")
    parser.add_argument("--timeout", type=float, default=120.0, help="per run, wall seconds")
    args = parser.parse_args()

    expected = None
    if not args.board_only:
        status, expected, errors = run(qemu_command(args.qemu, args.qemu_image), args.timeout)
        if status != 0 or not expected:
            why = "timed out" if status is None else f"exit status {status}"
            print(f"QEMU run of {args.qemu_image} failed ({why}):\n{errors}")
            return 1
        print("QEMU console:\n" + expected.decode(errors="replace"), end="")

    failures = 0
    for mode in ([], ["--no-fast-loops"]):
        for slice_seconds in args.slices:
            case = f"slice {slice_seconds} s, {' '.join(mode) or 'fast loops'}"
            command = [args.vboard, "--forever", "--slice", slice_seconds, *mode,
                       *args.vboard_arg, args.board_image]
            status, console, summary = run(command, args.timeout)
            problems = []
            if status is None:
                problems.append("timed out")
            elif status != args.expect_status:
                problems.append(f"exit status {status}")
            if not re.search(args.expect_ended, ended_line(summary)):
                problems.append(ended_line(summary).strip())
            if expected is not None and console != expected:
                problems.append("console differs, " + first_difference(expected, console))
            lines = console.decode(errors="replace").splitlines()
            problems += [f"no console line {want!r}" for want in args.expect_console
                         if want not in lines]
            if problems:
                failures += 1
                print(f"FAIL {case}: " + "; ".join(problems))
            else:
                print(f"ok   {case}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
