#!/usr/bin/env python3
"""Records a Python board keeps over a long run: runs the demo on boards
of several windows (Board(history=N)) for the simulated hours asked for and
prints, every quarter of the run, the records kept and counted and the
process's resident set (VmRSS, all boards together).

usage: PYTHONPATH=build/sim/vboard/python python_records.py [--hours H] FIRMWARE.elf SCENARIO
"""
import argparse
import re
import time

import vboard


def rss_mib():
    with open("/proc/self/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--history", type=int, nargs="*", default=[1024, 100000, 0])
    ap.add_argument("elf")
    ap.add_argument("scenario")
    a = ap.parse_args()
    print("| history | simulated (min) | kept: console bytes, lines, frames | counted: console "
          "bytes, lines, frames, pin changes | VmRSS (MiB) | wall (s) |\n|---|---|---|---|---|---|")
    for history in a.history:
        b = vboard.Board(a.elf, scenario=a.scenario, history=history)
        began = time.monotonic()
        for quarter in range(1, 5):
            b.run(a.hours * 3600 / 4)
            c = b.record_counts
            print(f"| {history} | {b.time / 60:.0f} | {len(b.console)}, {len(b.lines)}, "
                  f"{len(b.frames)} | {c['console_bytes']}, {c['lines']}, {c['frames']}, "
                  f"{c['pin_changes']} | {rss_mib():.1f} | {time.monotonic() - began:.1f} |")
        del b
        vboard.reuse_boards(False)  # each window on a board of its own
        vboard.reuse_boards(True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
