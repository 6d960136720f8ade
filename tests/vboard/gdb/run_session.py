#!/usr/bin/env python3
"""Runs gdb-multiarch in batch mode against the firmware on the virtual board.

    run_session.py VBOARD ELF GDB SESSION.gdb

Starts `vboard --gdb=0 --trace=FILE ELF` (a free port, read back from its
standard error), runs `GDB -nx -batch -x SESSION.gdb ELF` after connecting,
and checks GDB's output against SESSION.expect: one regular expression a
line, each found after the one before. With a line `same-run-as-straight`
in the expectations, the board's console and trace after the session must
equal those of a straight run without GDB. A line `# vboard: ARGS` in the
session gives the board more options.
"""
import os
import re
import subprocess
import sys
import tempfile


def straight(vboard, elf, work):
    trace = os.path.join(work, "straight.trace")
    out = subprocess.run([vboard, "--quiet", "--trace=" + trace, elf], capture_output=True,
                         timeout=300)
    return out.stdout, open(trace, "rb").read()


def main():
    vboard, elf, gdb, session = sys.argv[1:5]
    expect_lines = [l.rstrip("\n") for l in open(os.path.splitext(session)[0] + ".expect")
                    if l.strip() and not l.startswith("#")]
    extra = []
    for line in open(session):
        if line.startswith("# vboard:"):
            extra += line.split(":", 1)[1].split()
    compare = "same-run-as-straight" in expect_lines
    expect_lines = [l for l in expect_lines if l != "same-run-as-straight"]
    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "gdb.trace")
        err_path = os.path.join(work, "vboard.err")
        with open(err_path, "wb") as err:
            board = subprocess.Popen([vboard, "--quiet", "--gdb=0", "--trace=" + trace] + extra +
                                     [elf],
                                     stdout=subprocess.PIPE, stderr=err)
        port = None
        for _ in range(200):
            m = re.search(r"127\.0\.0\.1:(\d+)", open(err_path).read())
            if m:
                port = m.group(1)
                break
            if board.poll() is not None:
                break
            subprocess.run(["sleep", "0.05"])
        if port is None:
            board.kill()
            sys.exit("vboard did not start its GDB server:\n" + open(err_path).read())
        try:
            out = subprocess.run([gdb, "-nx", "-batch", "-ex", "set pagination off",
                                  "-ex", "target extended-remote :" + port, "-x", session, elf],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=300)
            output = out.stdout
        finally:
            try:
                console, _ = board.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                board.kill()
                console, _ = board.communicate()
        print(output)
        at = 0
        for pattern in expect_lines:
            m = re.compile(pattern, re.M).search(output, at)
            if not m:
                sys.exit("not found after offset %d: %s" % (at, pattern))
            at = m.end()
        if compare:
            want_console, want_trace = straight(vboard, elf, work)
            if console != want_console:
                sys.exit("the console differs from a straight run's")
            if open(trace, "rb").read() != want_trace:
                sys.exit("the trace differs from a straight run's")
            print("console and trace equal a straight run's")


if __name__ == "__main__":
    main()
