#!/usr/bin/env python3
"""Prints what a new vboard.Board costs in a test process, with and without
the reuse of boards of the same image: the Board() call, and the first
simulated seconds of the demo (where a new board's Unicorn translates the
code it meets). Medians of ROUNDS boards; no pass or fail.

usage: PYTHONPATH=build/sim/vboard/python /usr/bin/python3 scripts/bench_board_reuse.py
           [IMAGE] [SCENARIO]
"""
import statistics
import sys
import time

import vboard

ROUNDS = 30
SECONDS = 5.0  # simulated: set-up, the identifier, the first channels


def measure(image, scenario, reuse):
    vboard.reuse_boards(reuse)
    made, ran = [], []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        board = vboard.Board(image, scenario=scenario)
        t1 = time.perf_counter()
        board.run(SECONDS)
        t2 = time.perf_counter()
        del board  # back to the pool, when reuse is on
        made.append(t1 - t0)
        ran.append(t2 - t1)
    return statistics.median(made), statistics.median(ran)


def main():
    image = sys.argv[1] if len(sys.argv) > 1 else "build/firmware/acqdemo.elf"
    scenario = sys.argv[2] if len(sys.argv) > 2 else "sim/vboard/scenarios/demo.scenario"
    print(f"{ROUNDS} boards each, medians; the first {SECONDS:g} simulated seconds of {image}")
    for reuse in (False, True):
        made, ran = measure(image, scenario, reuse)
        print(f"  reuse {'on ' if reuse else 'off'}: Board() {made * 1e3:7.3f} ms, "
              f"run {ran * 1e3:7.3f} ms, together {(made + ran) * 1e3:7.3f} ms")


if __name__ == "__main__":
    main()
