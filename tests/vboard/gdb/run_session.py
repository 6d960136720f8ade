#!/usr/bin/env python3
"""Runs gdb-multiarch in batch mode against the firmware on the virtual board.

    run_session.py VBOARD ELF GDB SESSION.gdb

Starts `vboard --gdb=0 --trace=FILE ELF` (a free port, read back from its
standard error), runs `GDB -nx -batch -x SESSION.gdb ELF` after connecting,
and checks GDB's output against SESSION.expect: one regular expression a
line, each found after the one before. With a line `same-run-as-straight`
in the expectations, the board's console and trace after the session must
equal those of a straight run without GDB (with the same options). A line
`exit-status N` there checks the board's exit status. A line
`# vboard: ARGS` in the session gives the board more options (@SOURCE@: the
source tree); `# patched-image: ADDRESS HEX` writes a copy of the image with
those bytes at that address, which the session names @PATCHED@. GDB and the
board each get a time limit; past it they are killed and the test fails
saying so.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
TIME_LIMIT = 120  # wall seconds for GDB's session, and for the board after it


def straight(vboard, elf, work, extra):
    trace = os.path.join(work, "straight.trace")
    out = subprocess.run([vboard, "--quiet", "--trace=" + trace] + extra + [elf],
                         capture_output=True, timeout=TIME_LIMIT)
    return out.stdout, open(trace, "rb").read()


def patched_image(elf, address, data, path):
    """A copy of the ELF image with `data` at `address` (in a loaded segment)."""
    image = bytearray(open(elf, "rb").read())
    phoff, = struct.unpack_from("<I", image, 28)
    phentsize, phnum = struct.unpack_from("<HH", image, 42)
    for i in range(phnum):
        kind, offset, vaddr, paddr, filesz = struct.unpack_from("<IIIII", image,
                                                                phoff + i * phentsize)
        for base in (vaddr, paddr):
            if kind == 1 and base <= address and address + len(data) <= base + filesz:
                at = offset + address - base
                image[at:at + len(data)] = data
                open(path, "wb").write(image)
                return
    sys.exit("no loaded segment holds 0x%x" % address)


def main():
    vboard, elf, gdb, session = sys.argv[1:5]
    expect_lines = [l.rstrip("\n") for l in open(os.path.splitext(session)[0] + ".expect")
                    if l.strip() and not l.startswith("#")]
    extra = []
    patches = []
    for line in open(session):
        if line.startswith("# vboard:"):
            extra += line.split(":", 1)[1].replace("@SOURCE@", SOURCE).split()
        if line.startswith("# patched-image:"):
            address, data = line.split(":", 1)[1].split()
            patches.append((int(address, 16), bytes.fromhex(data)))
    compare = "same-run-as-straight" in expect_lines
    status = [int(l.split()[1]) for l in expect_lines if l.startswith("exit-status ")]
    expect_lines = [l for l in expect_lines
                    if l != "same-run-as-straight" and not l.startswith("exit-status ")]
    with tempfile.TemporaryDirectory() as work:
        if patches:
            patched = os.path.join(work, "patched.elf")
            for address, data in patches:
                patched_image(patched if os.path.exists(patched) else elf, address, data, patched)
            text = open(session).read().replace("@PATCHED@", patched)
            session = os.path.join(work, "session.gdb")
            open(session, "w").write(text)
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
        failure = None
        try:
            out = subprocess.run([gdb, "-nx", "-batch", "-ex", "set pagination off",
                                  "-ex", "target extended-remote :" + port, "-x", session, elf],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=TIME_LIMIT)
            output = out.stdout
        except subprocess.TimeoutExpired as e:
            output = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            failure = "GDB's session did not end within %d s" % TIME_LIMIT
            board.kill()
        finally:
            try:
                console, _ = board.communicate(timeout=TIME_LIMIT)
            except subprocess.TimeoutExpired:
                board.kill()
                console, _ = board.communicate()
                failure = failure or "the board did not end within %d s of GDB" % TIME_LIMIT
        print(output)
        print(open(err_path).read(), file=sys.stderr)
        if failure:
            sys.exit(failure)
        if status and board.returncode != status[0]:
            sys.exit("the board exited with %d, not %d" % (board.returncode, status[0]))
        at = 0
        for pattern in expect_lines:
            m = re.compile(pattern, re.M).search(output, at)
            if not m:
                sys.exit("not found after offset %d: %s" % (at, pattern))
            at = m.end()
        if compare:
            want_console, want_trace = straight(vboard, elf, work, extra)
            if console != want_console:
                sys.exit("the console differs from a straight run's")
            if open(trace, "rb").read() != want_trace:
                sys.exit("the trace differs from a straight run's")
            print("console and trace equal a straight run's")


if __name__ == "__main__":
    main()
