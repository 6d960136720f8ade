#!/usr/bin/env python3
"""A run to its end with every output the tool writes: the board writes
into them to its last moment, so they must outlive it (a sanitized build
sees it if they do not). Each file is complete: the JUnit report parses, the
waveform ends at the run's end, the HTML report and the coverage report
are whole.

usage: every_output.py VBOARD CONSOLE.elf WORKDIR
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def main():
    vboard, elf, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    f = {k: os.path.join(work, "every_output." + k) for k in ("trace", "vcd", "xml", "html", "info")}
    run = subprocess.run([vboard, "--seconds", "0.3", "--trace=" + f["trace"], "--vcd", f["vcd"],
                          "--junit", f["xml"], "--report", f["html"], "--coverage", f["info"],
                          "--expect", "tick", elf], capture_output=True, timeout=300)
    err = run.stderr.decode(errors="replace")
    faults = []
    if run.returncode != 0:
        faults.append(f"exit {run.returncode}")
    if "Sanitizer" in err or "runtime error" in err:
        faults.append("a sanitizer report")
    suite = ET.parse(f["xml"]).getroot().find("testsuite")
    if suite is None or suite.get("failures") != "0":
        faults.append("JUnit without its passed case")
    if not open(f["vcd"]).read().rstrip("\n").rsplit("\n", 1)[-1].startswith("#"):
        faults.append("waveform not closed")
    if not open(f["html"], "rb").read().rstrip().endswith(b"</html>"):
        faults.append("report not whole")
    # An lcov tracefile, or (an image without debug information, as this
    # one) the report by function, its totals last.
    coverage = open(f["info"]).read().rstrip()
    if not (coverage.endswith("end_of_record") or "\n# functions entered " in coverage):
        faults.append("coverage not whole")
    print("; ".join(faults) if faults else "every output complete", "\n" + err[-2000:])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
