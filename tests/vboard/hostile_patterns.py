#!/usr/bin/env python3
"""Patterns that hang or crash a backtracking engine, on the tool: each is
refused as bad input (status 2, with the engine's reason) or matched (or not)
in bounded time, never a crash. The console is a test program's: a line of
20 000 characters (a and b in turn), a line of the bytes FF FE, then "tick"
every 10 ms. Every JUnit report written parses as XML.

usage: hostile_patterns.py VBOARD CONSOLE.elf WORKDIR
"""
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

# Bounded: far above what RE2 takes even under the sanitizers.
LIMIT_S = 60


def run(vboard, elf, work, name, args, status, says=b""):
    junit = os.path.join(work, name + ".xml")
    start = time.monotonic()
    try:
        done = subprocess.run([vboard, "--quiet", "--seconds", "0.5", "--junit", junit, *args, elf],
                              capture_output=True, timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        print(f"FAIL {name}: still running after {LIMIT_S} s")
        return False
    took = time.monotonic() - start
    ok = done.returncode == status and says in done.stderr
    if ok and status != 2:
        try:
            ET.parse(junit)
        except ET.ParseError as e:
            print(f"FAIL {name}: the JUnit report does not parse: {e}")
            return False
    print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {done.returncode} (want {status}) in "
          f"{took:.2f} s; stderr {done.stderr[-300:]!r}")
    return ok


def main():
    vboard, elf, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    nested = "(" * 20000 + "a" + ")" * 20000
    scenario = os.path.join(work, "long.scenario")
    with open(scenario, "w") as f:
        f.write("on console /" + "x" * 200000 + "/: key0 = pressed\n")
    patterns = os.path.join(work, "patterns.txt")
    with open(patterns, "wb") as f:
        f.write(b"^(a|b)*$\n\xff\xfe\ntick\n")
    cases = [
        ("nested_groups", ["--expect", nested], 0),          # met in the long line
        ("nested_groups_8000", ["--expect", "(" * 8000 + "b" + ")" * 8000], 0),
        ("literal_100000", ["--expect", "a" * 100000], 4),
        ("console_event_200000", ["--scenario", scenario], 0),
        ("alternation_over_20000", ["--expect", "^(a|b)*$"], 0),
        ("nested_star", ["--expect", "(.*)*X"], 4),
        ("space_runs", ["--expect", r"^(\s*\S*)*Z"], 4),
        ("not_utf8", ["--expect", b"\xff\xfe"], 0),
        ("file_of_patterns", ["--expect-file", patterns], 0),
        ("unclosed_group", ["--expect", "(a"], 2, b"missing ): (a"),
        ("lookahead", ["--expect", "(?=a)"], 2, b"invalid perl operator"),
        ("backreference", ["--expect", r"(a)\1"], 2, b"invalid escape sequence"),
        ("too_large", ["--expect", r"\w{1000}" * 600], 2, b"pattern too large"),
        ("repeat_too_large", ["--expect", "(a{1000}){1000}"], 2, b"invalid repetition size"),
        ("bad_console_event", ["--event", "on console /a{2,1}/: key0 = pressed"], 2,
         b"bad pattern /a{2,1}/: invalid repetition size"),
    ]
    results = [run(vboard, elf, work, *case) for case in cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
