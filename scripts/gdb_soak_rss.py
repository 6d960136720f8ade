#!/usr/bin/env python3
"""Memory of a long run under a debugger: starts `vboard --forever --gdb=0`
(with any options given) and drives it with a raw remote-protocol client
that continues, interrupts after a few wall milliseconds, and every few
stops steps one instruction backwards, until the simulated time asked for
has passed. At regular points of simulated time it samples the board's
resident set (VmRSS) and `monitor time`; then it kills the run.

usage: gdb_soak_rss.py [--hours H] [--samples N] [--run-ms MS] [--reverse-every K]
                       VBOARD FIRMWARE.elf [vboard options...]
"""
import argparse
import re
import socket
import subprocess
import sys
import tempfile
import time

from soak_rss import rss_kib


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, payload):
        self.sock.sendall(("$%s#%02x" % (payload, sum(payload.encode()) & 0xFF)).encode())

    def reply(self):
        while True:
            m = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                return m.group(1).decode()
            data = self.sock.recv(65536)
            if not data:
                sys.exit("the board closed the connection")
            self.buffer += data

    def request(self, payload):
        self.send(payload)
        return self.reply()

    def monitor(self, command):
        self.send("qRcmd," + command.encode().hex())
        text = ""
        while True:
            r = self.reply()
            if r.startswith("O") and r != "OK":
                text += bytes.fromhex(r[1:]).decode()
            else:
                return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--samples", type=int, default=16)
    ap.add_argument("--run-ms", type=float, default=20.0)
    ap.add_argument("--reverse-every", type=int, default=5)
    ap.add_argument("vboard")
    ap.add_argument("elf")
    ap.add_argument("options", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = [a.vboard, "--forever", "--gdb=0", *a.options, a.elf]
    err = tempfile.TemporaryFile()
    board = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
    port = None
    while port is None:
        if board.poll() is not None:
            sys.exit("no GDB server")
        time.sleep(0.02)
        err.seek(0)
        port = re.search(rb"127\.0\.0\.1:(\d+)", err.read())
    client = Client(int(port.group(1)))
    client.request("QStartNoAckMode")
    target_s = a.hours * 3600
    began = time.monotonic()
    samples, stops, reverse_steps, simulated = [], 0, 0, 0.0
    next_sample = target_s / a.samples
    while simulated < target_s:
        client.send("c")
        time.sleep(a.run_ms / 1000)
        client.sock.sendall(b"\x03")
        reply = client.reply()
        if not reply.startswith("T"):
            sys.exit("stop %d: %r" % (stops, reply))
        stops += 1
        if stops % a.reverse_every == 0:
            if not client.request("bs").startswith("T"):
                sys.exit("reverse step refused")
            reverse_steps += 1
        simulated = float(re.search(r"simulated time ([0-9.]+) s",
                                    client.monitor("time")).group(1))
        if simulated >= next_sample:
            samples.append((simulated, time.monotonic() - began, rss_kib(board.pid)))
            next_sample += target_s / a.samples
    client.send("k")
    board.wait(timeout=120)
    print(" ".join(args))
    print(f"{stops} stops, {reverse_steps} reverse steps, {simulated:.0f} s simulated in "
          f"{time.monotonic() - began:.1f} s wall")
    print("| simulated (min) | wall (s) | VmRSS (MiB) |\n|---|---|---|")
    for sim_s, wall, kib in samples:
        print(f"| {sim_s / 60:.0f} | {wall:.1f} | {kib / 1024:.1f} |")
    after = [kib for sim_s, _, kib in samples if sim_s >= 3600]
    if after:
        print(f"from the first hour on: {min(after) / 1024:.1f} to {max(after) / 1024:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
