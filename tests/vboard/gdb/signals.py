#!/usr/bin/env python3
"""Signals and expectations end a `vboard --gdb` run as they end any other.

    signals.py VBOARD ELF

A raw client on the board's port: SIGTERM or SIGINT while the board runs
(the client is told with an X stop reply) and while it is halted, and an
expectation whose timeout passes while the client waits in `continue` (a W
stop reply with status 4), and a firmware that stops for good after the
client detached. Each run still writes its summary, its JUnit
report and a complete VCD, and exits with the status a run without GDB
would have. Every step has a time limit.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import time

LIMIT = 60  # wall seconds for any one step


def packet(payload):
    return ("$%s#%02x" % (payload, sum(payload.encode()) & 0xFF)).encode()


class Board:
    def __init__(self, vboard, elf, work, extra):
        self.err_path = os.path.join(work, "err")
        self.vcd = os.path.join(work, "run.vcd")
        self.junit = os.path.join(work, "run.xml")
        with open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                [vboard, "--gdb=0", "--vcd", self.vcd, "--junit", self.junit] + extra + [elf],
                stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + LIMIT
        while True:
            m = re.search(r"127\.0\.0\.1:(\d+)", open(self.err_path).read())
            if m:
                break
            if self.process.poll() is not None or time.time() > deadline:
                self.process.kill()
                sys.exit("no GDB server:\n" + open(self.err_path).read())
            time.sleep(0.02)
        self.client = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=LIMIT)
        self.buffer = b""

    def send(self, payload):
        self.client.sendall(packet(payload))

    def reply(self):
        """The payload of the next packet from the board (acks skipped)."""
        while True:
            m = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                return m.group(1).decode()
            data = self.client.recv(4096)
            if not data:
                return None
            self.buffer += data

    def end(self, want_status):
        try:
            status = self.process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            sys.exit("the board did not end within %d s" % LIMIT)
        err = open(self.err_path).read()
        print(err)
        if status != want_status:
            sys.exit("exit status %d, not %d" % (status, want_status))
        if "--- vboard summary" not in err:
            sys.exit("no summary")
        try:
            if ET.parse(self.junit).getroot().find("testsuite") is None:
                sys.exit("no JUnit report")
        except ET.ParseError as e:
            sys.exit("the JUnit report does not parse: %s" % e)
        vcd = open(self.vcd).read()
        last = vcd.rstrip("\n").rsplit("\n", 1)[-1]
        if not vcd.endswith("\n") or not re.fullmatch(r"#\d+|\$end", last):
            sys.exit("the VCD is not complete: " + repr(vcd[-80:]))
        return err


def main():
    vboard, elf = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as work:
        for name, number in (("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT)):
            # While running: the client's continue is answered X with the signal.
            board = Board(vboard, elf, work, ["--forever", "--expect", "^never printed$"])
            board.send("c")
            time.sleep(0.5)
            board.process.send_signal(number)
            reply = board.reply()
            if reply != "X%02x" % number:
                sys.exit("%s while running: reply %r" % (name, reply))
            err = board.end(4)  # the expectation was not met: the run was interrupted
            if "(interrupted)" not in err:
                sys.exit("the summary does not say the run was interrupted")
            # While halted, waiting for the client's next packet.
            board = Board(vboard, elf, work, ["--seconds", "3"])
            board.send("?")
            board.reply()
            board.process.send_signal(number)
            board.end(0)
        # An expectation's timeout passes while the client waits in continue.
        board = Board(vboard, elf, work, ["--expect", "^never printed$", "--expect-timeout", "2"])
        board.send("c")
        reply = board.reply()
        if reply != "W04":
            sys.exit("expectation timeout: reply %r" % reply)
        board.send("D")
        board.reply()
        err = board.end(4)
        if "never printed" not in err:
            sys.exit("the unmet expectation is not reported")
        # Detached, a run that stops for good ends the tool with its status.
        board = Board(vboard, elf, work, ["--stall", "--seconds", "30"])
        board.send("D")
        board.reply()
        board.end(3)
        print("signals, expectations and the firmware's end end the run with GDB attached")


if __name__ == "__main__":
    main()
