#!/usr/bin/env python3
"""A debugger that reads every modelled register at random stops changes
nothing: the demo's console, trace and VCD equal a straight run's byte for
byte.

    random_reads.py VBOARD ELF SCENARIO [SEED]

A raw client on `vboard --gdb` sets a hardware breakpoint at a function
the demo calls often (interrupt handlers, the delay), chosen at random (seeded), continues to it a random
number of times, steps a random number of instructions, and there reads
the whole peripheral space and the system control space in 1 KiB pieces
(those no model covers answer E03) and the bit-band words of SPI3 and
USART1; and so on. At the end it detaches and the board runs to the end of
its run.
"""
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
import elf32  # noqa: E402

LIMIT = 120
SECONDS = "20"
STOPS = 25


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def request(self, payload):
        self.sock.sendall(("$%s#%02x" % (payload, sum(payload.encode()) & 0xFF)).encode())
        while True:
            m = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                self.sock.sendall(b"+")
                return m.group(1).decode()
            data = self.sock.recv(65536)
            if not data:
                sys.exit("the board closed the connection after %r" % payload)
            self.buffer += data


def read_everything(client):
    answered = 0
    pieces = [(base, 0x400) for base in range(0x40000000, 0x40080000, 0x400)]
    pieces += [(base, 0x400) for base in range(0xE000E000, 0xE000F000, 0x400)]
    for register in (0x40003C00, 0x40011000):  # SPI3 and USART1: their bit-band words
        band = 0x42000000 + (register - 0x40000000) * 32
        pieces += [(band + i, 0x400) for i in range(0, 0x20 * 32, 0x400)]
    for base, length in pieces:
        reply = client.request("m%x,%x" % (base, length))
        if reply != "E03":
            if len(reply) != 2 * length:
                sys.exit("m%x,%x: %d bytes" % (base, length, len(reply) // 2))
            answered += 1
    return answered


def run(vboard, elf, scenario, work, name, client_session):
    console = os.path.join(work, name + ".console")
    trace = os.path.join(work, name + ".trace")
    vcd = os.path.join(work, name + ".vcd")
    err_path = os.path.join(work, name + ".err")
    args = [vboard, "--quiet", "--scenario", scenario, "--seconds", SECONDS, "--trace=" + trace,
            "--vcd", vcd]
    with open(console, "wb") as out, open(err_path, "wb") as err:
        if client_session is None:
            subprocess.run(args + [elf], stdout=out, stderr=err, timeout=LIMIT, check=True)
        else:
            board = subprocess.Popen(args + ["--gdb=0", elf], stdout=out, stderr=err)
            deadline = time.time() + LIMIT
            while not re.search(r"127\.0\.0\.1:(\d+)", open(err_path).read()):
                if board.poll() is not None or time.time() > deadline:
                    board.kill()
                    sys.exit("no GDB server: " + open(err_path).read())
                time.sleep(0.02)
            port = int(re.search(r"127\.0\.0\.1:(\d+)", open(err_path).read()).group(1))
            client_session(Client(port))
            try:
                if board.wait(timeout=LIMIT) != 0:
                    sys.exit("the board exited with %d: %s" % (board.returncode,
                                                              open(err_path).read()))
            except subprocess.TimeoutExpired:
                board.kill()
                sys.exit("the board did not end within %d s of the detach" % LIMIT)
    return [open(f, "rb").read() for f in (console, trace, vcd)]


def main():
    vboard, elf, scenario = sys.argv[1:4]
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    rng = random.Random(seed)
    image = elf32.Elf32(elf)
    functions = [image.symbol(name).value & ~1 for name in (
        "SysTick_Handler", "HAL_IncTick", "SPI3_IRQHandler", "HAL_SPI_IRQHandler",
        "delay_ms") if image.symbol(name)]
    stats = {"stops": 0, "answered": 0}

    def session(client):
        client.request("QStartNoAckMode")
        for _ in range(STOPS):
            at = rng.choice(functions)
            if client.request("Z1,%x,2" % at) != "OK":
                sys.exit("Z1 at %x refused" % at)
            for _ in range(rng.randint(1, 3)):
                reply = client.request("c")
                if not reply.startswith("T"):
                    break
            client.request("z1,%x,2" % at)
            for _ in range(rng.randint(0, 200)):
                if not reply.startswith("T"):
                    break
                reply = client.request("s")
            if not reply.startswith("T"):
                break
            stats["stops"] += 1
            stats["answered"] = read_everything(client)
        client.request("D")

    with tempfile.TemporaryDirectory() as work:
        straight = run(vboard, elf, scenario, work, "straight", None)
        debugged = run(vboard, elf, scenario, work, "debugged", session)
    print("%d stops, %d pieces of 1 KiB answered at each" % (stats["stops"], stats["answered"]))
    if stats["stops"] < 15 or stats["answered"] < 10:
        sys.exit("too few stops or registers read to show anything")
    for what, a, b in zip(("console", "trace", "VCD"), straight, debugged):
        if a != b:
            sys.exit("the %s differs from a straight run's (seed %d)" % (what, seed))
    print("console, trace and VCD equal a straight run's")


if __name__ == "__main__":
    main()
