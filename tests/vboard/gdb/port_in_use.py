#!/usr/bin/env python3
"""vboard --gdb on a port another process holds: a clear message, status 2.

    port_in_use.py VBOARD ELF
"""
import socket
import subprocess
import sys

vboard, elf = sys.argv[1:3]
holder = socket.socket()
holder.bind(("127.0.0.1", 0))
holder.listen(1)
port = holder.getsockname()[1]
run = subprocess.run([vboard, "--gdb=%d" % port, elf], capture_output=True, text=True,
                     timeout=60)
print(run.stderr)
if run.returncode != 2:
    sys.exit("exit status %d, not 2" % run.returncode)
if "port %d is in use" % port not in run.stderr:
    sys.exit("no clear message")
