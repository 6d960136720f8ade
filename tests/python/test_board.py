"""The demo firmware on the virtual board, driven from Python."""
import os
import struct

import pytest
import vboard

from conftest import ARM, DEMO, FIRMWARE

VOLTS = [-3.25, -1.5, 0.0, 1.0, 2.5, 3.125, 5.0, 12.0]  # demo.scenario
MILLIAMPS = [4.0, 6.0, 8.0, 10.0, 12.0, 16.0, 20.0, -0.5]


def value(board, channel, unit):
    match = board.run_until(console=rf"^channel {channel} {unit}: (-?[0-9.]+) ", timeout=20)
    return float(match.group(1))


def channel_reads(board, channel):
    """Counts of each read of CHANNEL on the bus: 3 bytes after the address, LSB first."""
    return [struct.unpack("<i", f.data + (b"\xff" if f.data[2] & 0x80 else b"\x00"))[0]
            for f in board.frames if f.read and f.address == 0x80 | (channel - 1)]


@pytest.mark.board(scenario=DEMO)
def test_healthy_pass(board):
    assert board.run_until(console=r"^id: 0x4b0a0102$", timeout=20)
    board.run_until(console="^Current Voltage mode:$", timeout=20)
    assert [value(board, ch, "voltage") for ch in range(1, 9)] == VOLTS
    board.run_until(console="^Current Anneter mode:$", timeout=20)
    assert [value(board, ch, "anneter") for ch in range(1, 9)] == MILLIAMPS
    # Every frame closed, chip-select low before it and high after.
    assert all(f.complete and f.select < f.deselect for f in board.frames)
    assert channel_reads(board, 4)[:2] == [131072, 10 * 131072]
    assert board.errors == [] and board.main_result is None and board.status == 0


@pytest.mark.board(scenario=DEMO, settings=["stall_frame=8"])
def test_stalled_bus_ends_the_demo(board):
    with pytest.raises(vboard.Ended, match="main returned -1"):
        board.run_until(console="^channel 5 voltage", timeout=30)
    assert board.main_result == -1 and board.end == "main returned"
    assert board.status == 3  # the tool's exit status: the firmware stopped for good
    assert board.lines[-1][1] == "channel 4 voltage: 1.000000 V"
    assert not board.frames[8].complete and board.frames[8].deselect is not None


@pytest.mark.board(scenario=DEMO)
def test_channel_changed_mid_pass_shows_in_the_next_pass_only(board):
    assert value(board, 2, "voltage") == -1.5
    board.run_until(console="^channel 4 voltage", timeout=20)
    board.set("ch2.voltage", 7.25)
    board.set("ch2.current", 9.5)
    # The rest of this pass is as it was; the next passes read the new signals.
    assert [value(board, ch, "voltage") for ch in range(5, 9)] == VOLTS[4:]
    assert value(board, 2, "anneter") == 9.5
    assert value(board, 2, "voltage") == 7.25
    assert channel_reads(board, 2) == [round(-1.5 * 131072), round(9.5 * 131072),
                                       round(7.25 * 131072)]


@pytest.mark.board(scenario=DEMO, events=["at 4 s: key0 = pressed", "at 6 s: key0 = released"])
def test_key_press_reaches_its_pin(board):
    # The demo sets both key pins up as inputs (MODER 00) but never reads them:
    # a press shows on the pin and leaves the console as it was.
    # IDR (offset 0x10) shows the levels the keys put on the pins, as the
    # firmware would read them.
    GPIOC, GPIOI, IDR = 0x40020800, 0x40022000, 0x10
    board.run(3.9)
    assert (board.peek(GPIOI) >> 16) & 3 == 0 and (board.peek(GPIOC) >> 26) & 3 == 0
    assert board.pin("I", 8) == 1 and board.pin("C", 13) == 1
    assert (board.peek(GPIOI + IDR) >> 8) & 1 == 1 and (board.peek(GPIOC + IDR) >> 13) & 1 == 1
    board.run(0.2)
    assert board.pin("I", 8) == 0 and board.pin("C", 13) == 1
    assert (board.peek(GPIOI + IDR) >> 8) & 1 == 0 and (board.peek(GPIOC + IDR) >> 13) & 1 == 1
    board.run(2.0)
    assert board.pin("I", 8) == 1
    assert (board.peek(GPIOI + IDR) >> 8) & 1 == 1
    quiet = vboard.Board(FIRMWARE, scenario=DEMO)
    quiet.run(board.time)
    assert quiet.console == board.console


def test_run_until_a_frame_returns_it_decoded(board):
    frame = board.run_until(frame=2, timeout=20)
    assert frame.index == 2 and frame.read and frame.address == 0x8C  # the identifier
    assert frame.data == struct.pack("<I", 0x4B0A0102)
    assert len(frame.mosi) == len(frame.miso) == 5
    with pytest.raises(vboard.Timeout, match="frame 100000"):
        board.run_until(frame=100000, timeout=0.5)
    with pytest.raises(ValueError, match="not a finite number"):
        board.set("ch1.voltage", float("nan"))


CONSOLE = os.path.join(ARM, "console.elf")  # 20 000 characters in a line, then "tick"s


@pytest.mark.board(image=CONSOLE)
@pytest.mark.parametrize("pattern, line", [
    ("(" * 20000 + "ab" + ")" * 20000, 0),
    ("^(a|b)*$", 0),
    ("\u00ff\u00fe", None),
    (r"^\xff\xfe$", 1),
])
def test_hostile_patterns_match_in_linear_time(board, pattern, line):
    if line is None:
        # A UTF-8 literal matches its bytes, not the Latin-1 bytes of the
        # same characters.
        with pytest.raises(vboard.Timeout):
            board.run_until(console=pattern, timeout=0.3)
        return
    match = board.run_until(console=pattern, timeout=1)
    assert match.line == board.lines[line][1]
    if line == 1:  # bytes that are not UTF-8 come back as they were
        assert match.line.encode(errors="surrogateescape") == b"\xff\xfe"


@pytest.mark.board(image=CONSOLE)
@pytest.mark.parametrize("pattern", ["(.*)*X", r"^(\s*\S*)*Z", "a" * 100000])
def test_backtracking_patterns_time_out_in_simulated_time(board, pattern):
    # The console in the message: bytes that are not UTF-8 as \xHH.
    with pytest.raises(vboard.Timeout, match=r"\| \\xFF\\xFE\n"):
        board.run_until(console=pattern, timeout=1)


@pytest.mark.board(image=CONSOLE)
@pytest.mark.parametrize("pattern, says", [
    ("(a", "missing \\): \\(a"),
    (r"(a)\1", "invalid escape sequence"),
    (r"\w{1000}" * 600, "pattern too large"),
])
def test_refused_patterns_raise_value_error(board, pattern, says):
    with pytest.raises(ValueError, match=says):
        board.run_until(console=pattern, timeout=1)


INTERRUPTED_RUN = """
import sys, vboard
b = vboard.Board(sys.argv[1])
print("ready", flush=True)
for call in ("run", "run_until"):
    try:
        b.run(30000) if call == "run" else b.run_until(console="never printed", timeout=30000)
    except KeyboardInterrupt:
        print(call, "interrupted at", b.time, flush=True)
    sys.stdin.readline()  # the next Ctrl-C
b.run(0.01)  # the board runs on after an interrupt
print("ran on to", b.time, flush=True)
"""


def test_ctrl_c_raises_keyboard_interrupt_within_a_second():
    import signal
    import subprocess
    import sys
    import time
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RUN, CONSOLE],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        for call in ("run", "run_until"):
            time.sleep(0.3)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            line = proc.stdout.readline()
            took = time.monotonic() - sent
            assert line.startswith(call + " interrupted at "), line
            assert took < 1.0, f"{call}: KeyboardInterrupt {took:.3f} s after SIGINT"
            proc.stdin.write("\n")
            proc.stdin.flush()
        assert proc.stdout.readline().startswith("ran on to ")
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()

