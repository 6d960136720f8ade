#!/usr/bin/env python3
"""scripts/debug.sh started twice at once, each with a GDB session.

    debug_script.py SOURCE BUILD

Each gets a free port of its own, prints it, runs the demo's scenario and
options (so its console equals the board's run as scripts/run-demo.sh starts
it), and its `reset` command shows the registers at the reset vector.
"""
import os
import re
import subprocess
import sys
import tempfile

LIMIT = 120  # wall seconds for each session


def main():
    source, build = sys.argv[1:3]
    script = os.path.join(source, "scripts", "debug.sh")
    elf = os.path.join(build, "firmware", "acqdemo.elf")
    with tempfile.TemporaryDirectory() as work:
        session = os.path.join(work, "session.gdb")
        open(session, "w").write("break kolva_get_id\ncontinue\nreset\ninfo registers pc\n"
                                 "delete\ncontinue\n")
        env = dict(os.environ, KOLVA_BUILD_DIR=build)
        runs = []
        for i in range(2):
            console = os.path.join(work, "console%d" % i)
            runs.append((console, subprocess.Popen(
                [script, "--no-build", "--console", console, "--seconds", "8", "--",
                 "-batch", "-x", session], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, env=env)))
        straight = subprocess.run(
            [os.path.join(build, "sim", "vboard", "vboard"), "--scenario",
             os.path.join(source, "sim", "vboard", "scenarios", "demo.scenario"),
             "--seconds", "8", elf], capture_output=True, timeout=LIMIT).stdout
        ports = set()
        for console, run in runs:
            try:
                out, err = run.communicate(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                run.kill()
                sys.exit("debug.sh did not end within %d s" % LIMIT)
            print(out)
            print(err, file=sys.stderr)
            m = re.search(r"GDB server is on port (\d+)", err)
            if not m:
                sys.exit("debug.sh did not print its port")
            ports.add(m.group(1))
            if not re.search(r"^pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler", out, re.M):
                sys.exit("`reset` did not show the registers at the reset vector")
            # The first pass up to the breakpoint, then the whole run from reset.
            got = open(console, "rb").read()
            first = straight[:straight.index(b"App Start...")]
            if not got.endswith(straight) or not got.startswith(first):
                sys.exit("the console differs from the demo's run")
        if len(ports) != 2:
            sys.exit("both got the same port")
        print("two debug.sh sessions at once, each on its own port, with the demo's console")


if __name__ == "__main__":
    main()
