#!/usr/bin/env python3
"""The vboard tool on images it must refuse: exit status 2, the file and the
fault on standard error, and nothing run (no console output).

usage: bad_image.py VBOARD GOOD.elf WORKDIR
"""
import os
import struct
import subprocess
import sys


def refuse(vboard, image, message):
    run = subprocess.run([vboard, "--seconds", "1", image], capture_output=True, timeout=60)
    err = run.stderr.decode(errors="replace")
    want = f"vboard: {image}: {message}"
    ok = run.returncode == 2 and want in err and run.stdout == b""
    print(f"{'ok  ' if ok else 'FAIL'} {image}: exit {run.returncode}, stderr {err.strip()!r}")
    return ok


def main():
    vboard, good, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    data = bytearray(open(good, "rb").read())
    # The first program header's memory size two bytes short of its file size.
    phoff, = struct.unpack_from("<I", data, 28)
    filesz, = struct.unpack_from("<I", data, phoff + 16)
    paddr, = struct.unpack_from("<I", data, phoff + 12)
    struct.pack_into("<I", data, phoff + 20, filesz - 2)
    bad = os.path.join(work, "filesz_over_memsz.elf")
    with open(bad, "wb") as f:
        f.write(data)
    results = [
        refuse(vboard, bad, f"segment 0 at {paddr:#x}: file size {filesz:#x} exceeds memory size "
                            f"{filesz - 2:#x}"),
        refuse(vboard, work, "is a directory, not an ELF file"),
        refuse(vboard, "/dev/zero", "is a device, FIFO or socket, not an ELF file"),
    ]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
