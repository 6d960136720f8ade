#!/usr/bin/env python3
"""Memory of a long run: starts `vboard --forever` (or any arguments given),
samples its resident set (VmRSS) as it runs and stops it with SIGTERM once
the simulated time asked for has passed. A short calibration run first
gives the rate of simulated to wall time, which dates each sample in
simulated time; the run's summary gives the exact end.

usage: soak_rss.py [--hours H] [--samples N] VBOARD FIRMWARE.elf [vboard options...]
"""
import argparse
import re
import signal
import subprocess
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--samples", type=int, default=24)
    ap.add_argument("vboard")
    ap.add_argument("elf")
    ap.add_argument("options", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    # Calibration: wall seconds for 600 simulated ones.
    start = time.monotonic()
    subprocess.run([a.vboard, "--quiet", "--seconds", "600", *a.options, a.elf],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    rate = 600 / (time.monotonic() - start)
    target_s = a.hours * 3600
    wall = target_s / rate
    proc = subprocess.Popen([a.vboard, "--forever", *a.options, a.elf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    began = time.monotonic()
    samples = []
    for i in range(1, a.samples + 1):
        time.sleep(max(0.0, began + wall * i / a.samples - time.monotonic()))
        samples.append((time.monotonic() - began, rss_kib(proc.pid)))
    proc.send_signal(signal.SIGTERM)
    err = proc.communicate(timeout=60)[1].decode(errors="replace")
    end = re.search(r"simulated time\s+([0-9.]+) s", err)
    end_s = float(end.group(1)) if end else float("nan")
    took = time.monotonic() - began
    print(f"{' '.join([a.vboard, '--forever', *a.options, a.elf])}")
    print(f"ended by SIGTERM at {end_s:.0f} s simulated after {took:.1f} s wall (exit "
          f"{proc.returncode})")
    print("| simulated (min) | wall (s) | VmRSS (MiB) |\n|---|---|---|")
    for t, kib in samples:
        print(f"| {t / took * end_s / 60:.0f} | {t:.1f} | {kib / 1024:.1f} |")
    first_hour = [kib for t, kib in samples if t / took * end_s >= 3600]
    if first_hour:
        print(f"from the first hour on: {min(first_hour) / 1024:.1f} to "
              f"{max(first_hour) / 1024:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
