"""Fault campaigns on the demo: the faults, generated from a healthy run's
frame list and console, and how a run must end by the firmware's rules.

The firmware's rules, as the demo states them:
- a failed driver call ends the demo at once: `kolva_demo_entry` returns -1,
  `main` returns -1 and the start-up parks in its end loop, in thread mode;
  nothing is printed about it, so the console stops after its last complete
  line, and the driver has raised chip-select again;
- no fault handler, no board error;
- every channel line prints the count that crossed the wire for that read,
  scaled (count / 131072, "%f"); a healthy read prints the scenario's value;
- status flags are read once, during set-up, and only printed; the
  identifier is not checked; the keys are never read.

Run as a script, it turns the JUnit report of a campaign into a table:
    python3 tests/python/campaign.py table report.xml
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

RUN_SECONDS = 40.0  # every case; the faults come from the frames of the first 35 s
FRAME_SECONDS = 35.0
CH_READ = 0x80  # read bit | KOLVA_CH1 + channel - 1
STATUS_READ = 0x8A
STATUS_LINES = ["sub addr error", "regs error", "regs fail", "spi error", "adc read error",
                "parameter error", "channel data update"]
LINE = re.compile(r"^channel (\d) (voltage|anneter): (\S+) (V|mA)$")


def load_vboard():
    try:
        import vboard
    except ImportError:  # a worker started without PYTHONPATH (a remote one, say)
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "build", "sim",
                                        "vboard", "python"))
        import vboard
    return vboard


def value_text(count):
    """The line's number for a 24-bit two's-complement count."""
    if count & 0x800000:
        count -= 0x1000000
    return "%f" % (count / 131072.0)


def reads(frames):
    """(frame index, channel, count) of every completed channel read."""
    out = []
    for f in frames:
        if f.read and f.complete and CH_READ <= f.address < CH_READ + 8 and len(f.data) == 3:
            d = f.data
            out.append((f.index, f.address - CH_READ + 1, d[0] | d[1] << 8 | d[2] << 16))
    return out


@dataclass
class Fault:
    name: str  # the case's id
    kind: str  # stall, absent, miso, status, key, reset
    settings: list = field(default_factory=list)
    events: list = field(default_factory=list)
    frame: int = -1  # the frame the fault names
    byte: int = -1  # miso: byte of the frame
    change: tuple = ()  # miso: ("xor", mask) or ("set", value); status: the flag's bit


@dataclass
class Baseline:
    lines: list  # (time, text) of the healthy run of RUN_SECONDS
    frames: list  # (index, address, read, data bytes, select time) of its first FRAME_SECONDS
    status_frame: int


def baseline(firmware, scenario):
    vboard = load_vboard()
    board = vboard.Board(firmware, scenario=scenario)
    board.run(RUN_SECONDS)
    lines = list(board.lines)
    frames = [(f.index, f.address, f.read, bytes(f.data), f.select) for f in board.frames
              if f.select is not None and f.select < FRAME_SECONDS]
    status = next(i for i, a, r, d, s in frames if a == STATUS_READ)
    del board
    return Baseline(lines, frames, status)


def faults(base, full=True):
    """The declared set: generated from the healthy run, nothing by hand."""
    out = []
    frames = [i for i, *_ in base.frames]
    for k in frames:
        out.append(Fault(f"stall-frame{k:02}", "stall", events=[f"at frame {k}: bus = stalled"],
                         frame=k))
    out.append(Fault("absent-from-power-on", "absent", settings=["module=absent"]))
    # Every byte of the first channel read: bit flips and whole bytes.
    chosen = next((i, d) for i, a, r, d, s in base.frames if r and a == CH_READ)
    for byte in range(1 + len(chosen[1])):
        for change in [("xor", 1 << bit) for bit in range(8)] + [("set", 0x00), ("set", 0xFF)]:
            how = f"xor 0x{change[1]:02x}" if change[0] == "xor" else f"= 0x{change[1]:02x}"
            out.append(Fault(f"miso-frame{chosen[0]:02}-byte{byte}-{change[0]}{change[1]:02x}",
                             "miso", events=[f"at frame {chosen[0]}: miso byte {byte} {how}"],
                             frame=chosen[0], byte=byte, change=change))
    # Each error flag (the scenario raises sub addr error; the module sets
    # channel data update itself) at each frame.
    for k in frames:
        for bit in range(1, 6):
            name = STATUS_LINES[bit].replace(" ", "_")
            out.append(Fault(f"status-frame{k:02}-{name}", "status",
                             events=[f"at frame {k}: status = 0x{1 << bit:02x}"], frame=k,
                             change=(bit,)))
    # A key pressed at each phase: as each kind of console line first shows.
    phases = []
    for _, text in base.lines:
        pattern = "^" + re.escape(re.sub(r"[-0-9.]+", "#", text)).replace("\\#", "[-0-9.]+") + "$"
        if pattern not in phases:
            phases.append(pattern)
    for n, pattern in enumerate(phases):
        for key in (0, 1):
            out.append(Fault(f"key{key}-phase{n:02}", "key",
                             events=[f"on console /{pattern}/: key{key} = pressed"]))
    for k in frames:
        out.append(Fault(f"reset-frame{k:02}", "reset", events=[f"at frame {k}: module = reset"],
                         frame=k))
    if not full:  # one of each kind, at places that matter
        keep = {"stall-frame00", f"stall-frame{frames[-1]:02}", "absent-from-power-on",
                f"status-frame{base.status_frame:02}-spi_error", "key0-phase03",
                f"reset-frame{frames[len(frames) // 2]:02}"}
        miso = [f for f in out if f.kind == "miso" and f.byte == 2 and f.change == ("xor", 0x10)]
        out = [f for f in out if f.name in keep] + miso
    return out


@dataclass
class Outcome:
    ended: str
    detail: str
    expected: str
    verdict: str  # "as the rules say", "rules at fault", "BREAKS THE RULES"
    problems: list


def run(fault, firmware, scenario, base):
    vboard = load_vboard()
    board = vboard.Board(firmware, scenario=scenario, settings=fault.settings,
                         events=fault.events)
    board.run(RUN_SECONDS)
    outcome = judge(fault, board, base)
    del board
    return outcome


def judge(fault, board, base):
    problems, notes = [], []
    lines = [text for _, text in board.lines]
    healthy = [text for _, text in base.lines]
    stopped = board.end == "main returned"
    if board.end not in ("still running", "main returned"):
        problems.append(f"ended {board.end} at {board.end_where}")
    if stopped:
        if board.main_result != -1:
            problems.append(f"main returned {board.main_result}, not -1")
        if "thread mode" not in board.end_where:
            problems.append(f"end loop not in thread mode: {board.end_where}")
        if board.console and not board.console.endswith("\n"):
            problems.append(f"console stops mid-line: {board.console.splitlines()[-1]!r}")
        if board.pin("D", 13) != 1:
            problems.append("chip-select (PD13) left low")
    if board.errors:
        problems.append("board errors: " + "; ".join(board.errors))

    # Every channel line prints the count of its read, as it crossed the wire.
    wire = reads(board.frames)
    printed = [LINE.match(t) for t in lines if LINE.match(t)]
    for n, m in enumerate(printed):
        if n >= len(wire):
            problems.append(f"line {m.group(0)!r} without a read")
            break
        _, channel, count = wire[n]
        if int(m.group(1)) != channel or m.group(3) != value_text(count):
            problems.append(f"{m.group(0)!r} printed for a read of channel {channel} count "
                            f"0x{count:06x} ({value_text(count)})")

    # What the rules say this fault leads to.
    expect_stop = fault.kind == "stall"
    if fault.kind == "stall":
        select = next(s for i, a, r, d, s in base.frames if i == fault.frame)
        want = [text for t, text in base.lines if t < select]
        expected = f"stops at frame {fault.frame} after {len(want)} lines"
    elif fault.kind == "miso":
        index, address, read, data, select = next(f for f in base.frames if f[0] == fault.frame)
        data = bytearray(data)
        if fault.byte > 0:
            how, value = fault.change
            data[fault.byte - 1] = data[fault.byte - 1] ^ value if how == "xor" else value
        count = data[0] | data[1] << 8 | data[2] << 16
        # The line printed from that read: the n-th channel line of the run.
        n = [i for i, *_ in reads_of(base.frames)].index(fault.frame)
        want, seen = list(healthy), 0
        for i, text in enumerate(want):
            m = LINE.match(text)
            if m:
                if seen == n:
                    want[i] = f"channel {m.group(1)} {m.group(2)}: {value_text(count)} {m.group(4)}"
                seen += 1
        expected = "runs on; the read prints " + value_text(count)
    elif fault.kind == "status":
        want = list(healthy)
        if fault.frame <= base.status_frame:
            flag = STATUS_LINES[fault.change[0]]
            at = next(i for i, t in enumerate(want) if t.startswith("id: ")) + 1
            shown = [t for t in want[at:] if t in STATUS_LINES] + [flag]
            shown.sort(key=STATUS_LINES.index)
            want = want[:at] + shown + [t for t in want[at:] if t not in STATUS_LINES]
            expected = f"runs on; the status report shows {flag}"
        else:
            expected = "runs on as healthy (the status is read once, before)"
    elif fault.kind == "absent":
        want = None  # every byte reads 0xFF: the wire check above is the rule
        expected = "runs on; id 0xffffffff, every status line, counts 0xffffff"
        if "id: 0xffffffff" not in lines or not all(t in lines for t in STATUS_LINES):
            problems.append("identifier and status lines not those of an all-0xFF module")
    elif fault.kind == "key":
        want = list(healthy)
        expected = "runs on as healthy (the keys are never read)"
    else:  # reset: the firmware never looks at the module's configuration again
        want = None
        expected = "runs on; prints what the reset module answers"
        values = [t for t in lines if LINE.match(t)]
        if values != [t for t in healthy if LINE.match(t)]:
            notes.append("channel values differ from the scenario after the module's reset "
                         "(its enables and modes back at their reset values): the firmware "
                         "never checks the module's configuration after set-up")
        elif lines != healthy:
            notes.append("the reset cleared status flags before the status read")
    if expect_stop and not stopped:
        problems.append(f"still running ({board.end})")
    if not expect_stop and stopped:
        problems.append("stopped")
    if want is not None and lines != want:
        first = next((i for i, (a, b) in enumerate(zip(lines, want)) if a != b),
                     min(len(lines), len(want)))
        problems.append(f"console differs from line {first + 1}: got "
                        f"{lines[first] if first < len(lines) else '(end)'!r}, want "
                        f"{want[first] if first < len(want) else '(end)'!r}")
    ended = ("stopped (main returned -1)" if stopped else board.end) + \
        f" at {board.time:.3f} s, {len(lines)} lines, {len(board.frames)} frames"
    verdict = ("BREAKS THE RULES" if problems else
               "rules at fault" if any("never checks" in n for n in notes) else
               "as the rules say")
    return Outcome(ended, "; ".join(problems + notes), expected, verdict, problems)


def reads_of(frames):
    return [(i, a - CH_READ + 1) for i, a, r, d, s in frames
            if r and CH_READ <= a < CH_READ + 8 and len(d) == 3]


def table(report):
    """The campaign's table from its JUnit report (one test case per fault)."""
    rows = []
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        props = {p.get("name"): p.get("value") for p in case.iter("property")}
        if "fault" not in props:
            continue
        failed = case.find("failure") is not None or case.find("error") is not None
        rows.append((props["fault"], props.get("verdict", "?") if not failed or "verdict" in props
                     else "BREAKS THE RULES", props.get("ended", ""), props.get("expected", ""),
                     props.get("detail", "")))
    rows.sort()
    width = max(len(r[0]) for r in rows) if rows else 5
    out = [f"{'fault':<{width}}  {'verdict':<16}  ended / expected / detail"]
    for fault, verdict, ended, expected, detail in rows:
        out.append(f"{fault:<{width}}  {verdict:<16}  {ended}")
        out.append(f"{'':<{width}}  {'':<16}  expected: {expected}")
        if detail:
            out.append(f"{'':<{width}}  {'':<16}  {detail}")
    counts = {}
    for r in rows:
        counts[r[1]] = counts.get(r[1], 0) + 1
    out.append("")
    out.append(f"{len(rows)} faults: " + ", ".join(f"{n} {v}" for v, n in sorted(counts.items())))
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "table":
        sys.exit("usage: campaign.py table REPORT.xml")
    sys.stdout.write(table(sys.argv[2]))
