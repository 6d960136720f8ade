#!/usr/bin/env python3
"""SIGTERM and SIGINT to a run that would go on for ever, writing every
output (console, --trace, --vcd, --junit, --report, --coverage): the run ends within a second,
whatever the slice or mode, with the summary marked interrupted and every
file complete (the waveform closed at the run's end, the JUnit report
well-formed, naming the expectation the run did not reach, the HTML report
whole).

usage: signals.py VBOARD CONSOLE.elf WORKDIR [BOUND_S]

BOUND_S (default 1) is the time allowed from the signal to the end of the
process; a sanitized build's exit checks take a good part of a second of
their own.
"""
import os
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

BOUND_S = 1.0


def run(vboard, elf, work, name, sig, extra):
    files = {k: os.path.join(work, f"{name}.{k}") for k in ("vcd", "trace", "xml", "html", "info")}
    args = [vboard, "--forever", "--vcd", files["vcd"], "--trace=" + files["trace"],
            "--junit", files["xml"], "--report", files["html"], "--coverage", files["info"],
            "--expect", "never printed", *extra, elf]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Running for sure: the long line and a tick came out.
    seen = b""
    while b"tick" not in seen:
        chunk = proc.stdout.read1(65536)
        if not chunk:
            break
        seen += chunk
    time.sleep(0.2)
    sent = time.monotonic()
    proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        print(f"FAIL {name}: still running 30 s after the signal")
        return False
    took = time.monotonic() - sent
    err = err.decode(errors="replace")
    faults = []
    if took > BOUND_S:
        faults.append(f"took {took:.3f} s")
    if proc.returncode != 4:  # the expectation was not met
        faults.append(f"exit {proc.returncode}")
    if "--- vboard summary (interrupted) ---" not in err:
        faults.append("no interrupted summary")
    end = re.search(r"simulated time\s+([0-9.]+) s \(([0-9]+) cycles", err)
    vcd = open(files["vcd"], "rb").read().decode()
    last = vcd.rstrip("\n").rsplit("\n", 1)[-1]
    # The last stamp is the run's end, in ns (62.5 ns a cycle).
    if not (last.startswith("#") and end and abs(int(last[1:]) - int(end.group(2)) * 62.5) < 1):
        faults.append(f"waveform ends with {last!r}")
    trace = open(files["trace"], "rb").read()
    if trace and not trace.endswith(b"\n"):
        faults.append("trace ends mid-line")
    if not open(files["html"], "rb").read().rstrip().endswith(b"</html>"):
        faults.append("report ends before </html>")
    if "\n# functions entered " not in open(files["info"]).read():
        faults.append("coverage report without its totals")
    try:
        case = ET.parse(files["xml"]).getroot().find(".//testcase")
        if case is None or case.find("failure") is None:
            faults.append("JUnit without the failed expectation")
    except ET.ParseError as e:
        faults.append(f"JUnit does not parse: {e}")
    print(f"{'FAIL' if faults else 'ok  '} {name}: ended {took * 1000:.1f} ms after "
          f"{signal.Signals(sig).name}, at {end.group(1) if end else '?'} s simulated"
          + (": " + "; ".join(faults) if faults else ""))
    return not faults


def main():
    global BOUND_S
    vboard, elf, work = sys.argv[1:4]
    if len(sys.argv) > 4:
        BOUND_S = float(sys.argv[4])
    os.makedirs(work, exist_ok=True)
    cases = [
        ("term", signal.SIGTERM, []),
        ("int", signal.SIGINT, []),
        ("term_long_slices", signal.SIGTERM, ["--slice", "100000"]),
        ("term_realtime", signal.SIGTERM, ["--realtime", "--slice", "100000"]),
        ("int_no_fast_loops", signal.SIGINT, ["--no-fast-loops", "--slice", "100000"]),
    ]
    results = [run(vboard, elf, work, *case) for case in cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
