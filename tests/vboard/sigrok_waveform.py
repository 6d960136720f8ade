#!/usr/bin/env python3
"""The board's waveform read as a logic analyzer user reads it: sigrok-cli's
VCD input and protocol decoders, against the board's own records.

  sigrok_waveform.py run VBOARD FIRMWARE.elf DIR [--status=N] [vboard options...]
      runs the image with --trace and --vcd, leaves DIR/run.vcd,
      DIR/trace.txt and DIR/console.txt; the board must end with status N
      (default 0)
  sigrok_waveform.py spi DIR CPHA match|differ
      decodes SPI (CPOL 0, MSB first, 8 bits, CS active low) with the given
      clock phase; `match`: every frame carries exactly the trace's bytes
      and starts at the trace's chip-select time; `differ`: no frame does
  sigrok_waveform.py uart DIR
      decodes TX at 115200 8N1; the bytes are the console's, without a
      framing warning
  sigrok_waveform.py key DIR CHANNEL [SECONDS...]
      the key's channel starts high and changes at those times, low first
  sigrok_waveform.py order DIR
      the trace's time stamps never go back
  sigrok_waveform.py kolva DIR
      the module's own decoder (sim/sigrok, stacked on spi) gives the trace's
      frames one for one, a stall warning where the trace shows the bus
      stalled and no other warning, and the channel values the console prints
  sigrok_waveform.py kolva-malformed DIR
      the decoder on a waveform written here, of frames the firmware never
      sends, flags each one

The VCD has a 1 ns timescale; it is imported at 20 MHz (downsample=50),
fast enough for the SPI's 125 ns half bit and the 60 ns lag of its data
lines behind the launching clock edge, slow enough to take a few seconds
for a long run. The channel names are the VCD's: pin and wire.
"""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

SIGROK = "sigrok-cli"
IMPORT = "vcd:downsample=50"
SAMPLE_US = 0.05
SPI_WIRES = "clk=PB3_SCK:mosi=PB5_MOSI:miso=PB4_MISO:cs=PD13_CS"

# A frame's line, written as chip-select rises, names the time it fell.
FRAME = re.compile(
    r"^\[\s*[0-9.]+ s\] SPI3 frame (?P<dir>read |write) 0x(?P<addr>[0-9A-F]{2}) "
    r"\([^)]*\)(?P<data>(?: [0-9A-F]{2})*) \| CS low at (?P<t>[0-9.]+) s,")


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def sigrok(vcd, decoder, annotations):
    cmd = [SIGROK, "-I", IMPORT, "-i", str(vcd), "-P", decoder, "-A", annotations,
           "--protocol-decoder-jsontrace"]
    print(" ".join(cmd))
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0 or done.stderr.strip():
        fail(f"sigrok-cli: status {done.returncode}\n{done.stderr}")
    return json.loads(done.stdout)["traceEvents"]


def trace_frames(trace):
    """(start in us, bytes) of each frame the trace shows: the address, then
    the data in the frame's direction (from the module for a read)."""
    frames = []
    for line in trace.read_text().splitlines():
        m = FRAME.match(line)
        if m:
            data = [int(b, 16) for b in m["data"].split()]
            frames.append((float(m["t"]) * 1e6, [int(m["addr"], 16)] + data, m["dir"] == "read "))
        elif "SPI3 frame" in line:
            fail("trace frame this check does not read: " + line)
    return frames


def decoded_frames(vcd, cpha):
    """(start in us, MOSI bytes, MISO bytes) of each chip-select period."""
    events = sigrok(vcd, f"spi:{SPI_WIRES}:cpol=0:cpha={cpha}:bitorder=msb-first:wordsize=8",
                    "spi=mosi-transfer:miso-transfer")
    starts = {}
    for e in events:
        if e["ph"] != "B":
            continue
        lane = "mosi" if e["tid"].startswith("MOSI") else "miso"
        starts.setdefault(e["ts"], {})[lane] = [int(b, 16) for b in e["name"].split()]
    return [(ts, lanes.get("mosi", []), lanes.get("miso", []))
            for ts, lanes in sorted(starts.items())]


def check_spi(directory, cpha, want):
    expected = trace_frames(directory / "trace.txt")
    decoded = decoded_frames(directory / "run.vcd", cpha)
    if not expected:
        fail("the trace shows no frame")
    if len(decoded) != len(expected):
        fail(f"{len(decoded)} frames decoded, the trace has {len(expected)}")
    matching = 0
    for (t, trace_bytes, read), (ts, mosi, miso) in zip(expected, decoded):
        # The trace prints its times to 0.1 us; the import is one sample.
        if abs(ts - t) > 0.1 + SAMPLE_US:
            fail(f"frame at {t:.1f} us in the trace starts at {ts:.2f} us in the waveform")
        got = mosi[:1] + (miso if read else mosi)[1:]
        same = got == trace_bytes
        matching += same
        if want == "match" and not same:
            fail(f"frame at {t:.1f} us: trace {bytes(trace_bytes).hex(' ')}, "
                 f"decoded {bytes(got).hex(' ')}")
    # Sampled on the launching edge, each bit reads as the one before it: the
    # address byte (never 0x00 or 0xFF) shifts by one, so no frame survives.
    if want == "differ" and matching:
        fail(f"{matching} of {len(expected)} frames decode right with CPHA={cpha}")
    print(f"{len(expected)} frames, {matching} decode as the trace has them with CPHA={cpha}")


def check_uart(directory):
    events = sigrok(directory / "run.vcd", "uart:tx=PA9_TX:baudrate=115200:data_bits=8:"
                    "parity=none:stop_bits=1.0:bit_order=lsb-first:format=hex",
                    "uart=tx-data:tx-warnings")
    data = bytearray()
    for e in events:
        if e["ph"] != "B":
            continue
        if e["tid"] != "TX":  # the row of tx-data; warnings have their own
            fail(f"at {e['ts']} us: {e['tid']}: {e['name']}")
        data.append(int(e["name"], 16))
    console = (directory / "console.txt").read_bytes()
    if not console:
        fail("the console is empty")
    if bytes(data) != console:
        at = next((i for i, (a, b) in enumerate(zip(data, console)) if a != b),
                  min(len(data), len(console)))
        fail(f"TX decodes to {len(data)} bytes, the console has {len(console)}; "
             f"they part at byte {at}: {bytes(data[at:at + 20])!r} / {console[at:at + 20]!r}")
    print(f"TX decodes to the console's {len(console)} bytes")


def vcd_changes(vcd, name):
    """[(ns, level)] of one channel, the initial level first at 0."""
    ident, changes, now = None, [], 0
    for line in vcd.read_text().splitlines():
        if line.startswith("$var") and line.split()[4] == name:
            ident = line.split()[3]
        elif line.startswith("#"):
            now = int(line[1:])
        elif ident is not None and line[1:] == ident and line[0] in "01":
            changes.append((now, line[0] == "1"))
    if ident is None:
        fail(f"the VCD has no channel {name}")
    return changes


def check_keys(directory, name, expected):
    """The key's channel is high at the start and changes at the given
    simulated seconds, low first (pressed), within 10 us (events fire at the
    first block boundary at or after their time)."""
    changes = vcd_changes(directory / "run.vcd", name)
    if changes[:1] != [(0, True)]:
        fail(f"{name} does not start released (high): {changes[:1]}")
    got = changes[1:]
    want = [(float(t), i % 2 == 1) for i, t in enumerate(expected)]
    if len(got) != len(want) or any(g[1] != w[1] or not 0 <= g[0] - w[0] * 1e9 <= 10e3
                                    for g, w in zip(got, want)):
        fail(f"{name} changes {got}, expected low/high at {expected} s")
    print(f"{name}: {len(got)} changes at the events' times")


def check_trace_order(directory):
    last = 0.0
    for n, line in enumerate((directory / "trace.txt").read_text().splitlines(), 1):
        m = re.match(r"^\[\s*([0-9.]+) s\]", line)
        if not m:
            continue
        if float(m[1]) < last:
            fail(f"trace line {n} goes back in time: {line}")
        last = float(m[1])
    print("trace lines in time order")


def run_board(vboard, elf, directory, options):
    directory.mkdir(parents=True, exist_ok=True)
    want = 0
    if options and options[0].startswith("--status="):
        want = int(options.pop(0).split("=", 1)[1])
    with open(directory / "console.txt", "wb") as console:
        done = subprocess.run([vboard, "--quiet", f"--trace={directory / 'trace.txt'}",
                               "--vcd", str(directory / "run.vcd"), *options, elf],
                              stdout=console)
    if done.returncode != want:
        fail(f"vboard: status {done.returncode}, expected {want}")


DECODERS = Path(__file__).resolve().parents[2] / "sim" / "sigrok"
KOLVA = f"spi:{SPI_WIRES}:cpol=0:cpha=1:bitorder=msb-first:wordsize=8,kolva"
KOLVA_FRAME = re.compile(r"^(?P<dir>read|write) (?P<reg>\S+) \(0x(?P<addr>[0-9A-F]{2})\): "
                         r"(?P<data>(?:[0-9A-F]{2}(?: [0-9A-F]{2})*)|no data)$")
CONSOLE_VALUE = re.compile(r"^channel (\d) (?:voltage|anneter): (-?[0-9.]+) (V|mA)$")
DECODED_VALUE = re.compile(r"^CH(\d): count 0x[0-9A-F]{6} \(-?\d+\) = (-?[0-9.]+) (V|mA)$")


def kolva_rows(vcd):
    """{row: [(start in us, text)]} of the kolva decoder's annotations."""
    os.environ["SIGROKDECODE_DIR"] = str(DECODERS)
    rows = {}
    for e in sigrok(vcd, KOLVA, "kolva"):
        if e["ph"] == "B":
            rows.setdefault(e["tid"], []).append((e["ts"], e["name"]))
    return rows


def check_kolva(directory):
    rows = kolva_rows(directory / "run.vcd")
    frames, warnings = rows.get("Frames", []), rows.get("Warnings", [])
    stalled = [line for line in (directory / "trace.txt").read_text().splitlines()
               if "SPI3 frame" in line and "(bus stalled)" in line]
    expected = trace_frames(directory / "trace.txt")
    if not expected:
        fail("the trace shows no frame")
    # A stalled frame clocks nothing: the trace has its address, the wire none.
    clocked = expected[:len(expected) - len(stalled)]
    if len(frames) != len(clocked):
        fail(f"the decoder shows {len(frames)} frames, the trace {len(clocked)} clocked ones")
    for (t, trace_bytes, read), (ts, text) in zip(clocked, frames):
        m = KOLVA_FRAME.match(text)
        if not m:
            fail(f"frame annotation this check does not read: {text}")
        data = [] if m["data"] == "no data" else [int(b, 16) for b in m["data"].split()]
        if (m["dir"] == "read") != read or [int(m["addr"], 16)] + data != trace_bytes \
                or abs(ts - t) > 0.1 + SAMPLE_US:
            fail(f"trace frame at {t:.1f} us {bytes(trace_bytes).hex(' ')}: decoded {text!r} "
                 f"at {ts:.2f} us")
    want = ["bus stalled: chip-select low, no byte clocked"] * len(stalled)
    if [text for _, text in warnings] != want:
        fail(f"warnings {warnings}, expected {want}")
    console = [CONSOLE_VALUE.match(line) for line in
               (directory / "console.txt").read_text().splitlines()]
    printed = [(int(m[1]), float(m[2]), m[3]) for m in console if m]
    decoded = [DECODED_VALUE.match(text) for _, text in rows.get("Values", [])]
    values = [(int(m[1]), float(m[2]), m[3]) for m in decoded if m]
    if not printed or values[:len(printed)] != printed:
        fail(f"console prints {printed}, the decoder reads {values}")
    print(f"{len(frames)} frames as the trace has them, {len(stalled)} stalls flagged, "
          f"{len(printed)} channel values as the console prints them")


def synthetic_vcd(path, frames):
    """A waveform of chip-select periods, each (MOSI bytes, MISO bytes), in
    SPI mode 1 at 1 MHz: data launched on the rising edge, sampled on the
    falling one."""
    half = 500
    lines = ["$timescale 1ns $end", "$scope module board $end"]
    wires = {"PD13_CS": "!", "PB3_SCK": '"', "PB5_MOSI": "#", "PB4_MISO": "$"}
    lines += [f"$var wire 1 {code} {name} $end" for name, code in wires.items()]
    lines += ["$upscope $end", "$enddefinitions $end", "#0", "1!", '0"', "0#", "0$"]
    now = 10_000
    for mosi, miso in frames:
        lines += [f"#{now}", "0!"]
        now += 20_000
        for i in range(max(len(mosi), len(miso))):
            out = mosi[i] if i < len(mosi) else 0
            back = miso[i] if i < len(miso) else 0
            for bit in range(7, -1, -1):
                lines += [f"#{now}", '1"', f"{out >> bit & 1}#", f"{back >> bit & 1}$"]
                lines += [f"#{now + half}", '0"']
                now += 2 * half
            now += 5_000
        lines += [f"#{now + 20_000}", "1!"]
        now += 100_000
    lines.append(f"#{now}")
    path.write_text("\n".join(lines) + "\n")


MALFORMED = [
    # (MOSI, MISO, the warning)
    ([0x8C, 0, 0], [0, 2, 1], "chip-select released after 2 of the 4 bytes of ID"),
    ([0x82], [0], "chip-select released after 0 of the 3 bytes of CH3"),
    ([0x09, 1, 2], [], "wrong length: 2 bytes, MODE has 1"),
    ([0x8D, 0], [0, 0], "no register at sub-address 0x0D"),
    ([0x0C, 1, 2, 3, 4], [], "ID is not writable"),
    ([0x8B, 0, 0, 0, 0], [0] * 5, "RESET is not readable"),
    ([], [], "bus stalled: chip-select low, no byte clocked"),
]


def check_kolva_malformed(directory):
    directory.mkdir(parents=True, exist_ok=True)
    vcd = directory / "malformed.vcd"
    synthetic_vcd(vcd, [(mosi, miso) for mosi, miso, _ in MALFORMED])
    warnings = [text for _, text in kolva_rows(vcd).get("Warnings", [])]
    want = [warning for _, _, warning in MALFORMED]
    if warnings != want:
        fail(f"warnings {warnings}, expected {want}")
    print(f"{len(want)} malformed frames, each flagged")


def main(argv):
    if len(argv) >= 4 and argv[0] == "run":
        run_board(argv[1], argv[2], Path(argv[3]), argv[4:])
    elif len(argv) == 4 and argv[0] == "spi" and argv[3] in ("match", "differ"):
        check_spi(Path(argv[1]), int(argv[2]), argv[3])
    elif len(argv) == 2 and argv[0] == "uart":
        check_uart(Path(argv[1]))
    elif len(argv) >= 3 and argv[0] == "key":
        check_keys(Path(argv[1]), argv[2], argv[3:])
    elif len(argv) == 2 and argv[0] == "order":
        check_trace_order(Path(argv[1]))
    elif len(argv) == 2 and argv[0] == "kolva":
        check_kolva(Path(argv[1]))
    elif len(argv) == 2 and argv[0] == "kolva-malformed":
        check_kolva_malformed(Path(argv[1]))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
