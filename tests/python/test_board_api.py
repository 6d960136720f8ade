"""The Python API beyond run_until(console=): stream expectations, frame
predicates, pins, memory and registers, symbols, snapshots and forks, and
boards reused across tests."""
import struct

import pytest
import vboard

from conftest import DEMO, ECHO, FIRMWARE

ID = 0x4B0A0102


@pytest.mark.board(scenario=DEMO)
def test_expect_reads_the_console_as_a_stream(board):
    # Across line ends, each from where the last one matched.
    m = board.expect(r"id: (0x[0-9a-f]+)\r?\n(.*)\r?\n", timeout=5)
    assert (m.group(1), m.group(2)) == ("0x4b0a0102", "sub addr error")
    assert board.expect_exact("channel data update", timeout=1) == "channel data update"
    # Already consumed text does not match again: the next id line never comes.
    with pytest.raises(vboard.Timeout, match=r"(?s)waited for /id: 0x/.*\nCurrent Voltage mode"):
        board.expect("id: 0x", timeout=1)
    # A prompt without its line end matches as it prints.
    board.expect_exact("channel 2 voltage: ", timeout=5)
    assert board.console.endswith("channel 2 voltage: ")


@pytest.mark.board(scenario=DEMO)
def test_expect_not_fails_as_the_text_prints(board):
    board.expect_not("Anneter", timeout=3)  # not within the first 3 s
    assert 3.0 <= board.time < 3.01
    with pytest.raises(AssertionError, match="sub addr"):
        board.expect_not("sub addr", timeout=30)  # printed before: still seen
    board2 = vboard.Board(FIRMWARE, scenario=DEMO)
    with pytest.raises(AssertionError, match="channel 2 voltage"):
        board2.expect_not(r"channel 2 voltage", timeout=30)
    # Stopped at the line, not at the end of the 30 s: channel 2 prints at 4.3 s.
    assert board2.time < 4.5
    assert board2.console.endswith("channel 2 voltage")


def test_run_until_a_frame_predicate_gets_decoded_frames(board):
    ident = board.run_until(frame=lambda f: f.read and f.register_name == "ID", timeout=20)
    assert (ident.register, ident.read, ident.write) == (0x0C, True, False)
    assert ident.bytes == struct.pack("<I", ID)
    # Each wait looks at the frames after the one returned before.
    writes = [board.run_until(frame=lambda f: f.write, timeout=20) for _ in range(3)]
    assert [w.index for w in writes] == sorted({w.index for w in writes})
    assert writes[0].index > ident.index and all(w.write and not w.read for w in writes)
    assert board.frames[writes[-1].index].deselect is not None
    with pytest.raises(vboard.Timeout, match="a frame the predicate accepts"):
        board.run_until(frame=lambda f: f.register == 0x7F, timeout=1)


@pytest.mark.board(scenario=DEMO, events=["at 4 s: key0 = pressed"])
def test_pin_history_and_waiting_for_a_level(board):
    board.run(10)
    cs = board.pins.history("CS")
    frames = [f for f in board.frames if f.select is not None]
    # Chip-select: low for each frame, high after it, as the frames record.
    lows = [t for t, level in cs if level == 0]
    highs = [t for t, level in cs if level == 1]
    assert lows == [f.select for f in frames] and highs[1:] == [f.deselect for f in frames]
    assert board.pins.history("PD13") == cs == board.pins.history("pd13_cs")
    # The next frame: run_until(pin=) stops as chip-select falls.
    at = board.run_until(pin=("CS", 0), timeout=20)
    assert board.pins["CS"] == 0 and board.frames[-1].select == pytest.approx(at)
    # A key is the outside world's level, not a driven one.
    other = vboard.Board(FIRMWARE, scenario=DEMO, events=["at 4 s: key0 = pressed"])
    pressed = other.run_until(pin=("KEY0", 0), timeout=10)
    assert 4.0 <= pressed < 4.06 and other.pins.history("KEY0") == []
    with pytest.raises(ValueError, match="no pin"):
        other.pins.history("PJ3")


def test_poke_goes_through_the_model_and_read_has_no_side_effect(board):
    board.run_until(console="^App Start", timeout=5)
    USART1_DR, USART1_SR = 0x40011004, 0x40011000
    before = board.console
    board.poke(USART1_DR, ord("Z"), size=1)  # a write as the core's: it is sent
    board.run(0.001)
    assert board.console == before + "Z"
    sram = board.symbol("uwTick").address
    board.poke(sram, 123456)
    assert board.read(sram, 4) == struct.pack("<I", 123456)
    sr = board.read(USART1_SR, 4)
    assert board.read(USART1_SR, 4) == sr  # no flag cleared by looking
    with pytest.raises(ValueError, match="nothing to write"):
        board.poke(0x60000000, 1)


def test_registers_read_and_written_by_name(board):
    board.run(2.0)
    regs = board.registers
    assert set(regs) >= {"r0", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask",
                         "basepri", "faultmask", "control"}
    assert 0x08000000 <= regs["pc"] < 0x08200000 and regs["sp"] == regs["msp"]
    board.set_register("r7", 0xCAFEF00D)
    assert board.register("r7") == 0xCAFEF00D
    with pytest.raises(KeyError, match="no core register"):
        board.register("r16")


def test_symbol_gives_address_size_and_the_value_now(board):
    board.run(2.0)
    tick = board.symbol("uwTick")
    assert tick.size == 4 and not tick.function
    # The 1 ms tick, counting since the clocks were set up.
    assert tick.value == struct.unpack("<I", tick.bytes)[0] == tick.unpack("<i")[0]
    board.run(0.5)
    assert board.symbol("uwTick").value - tick.value in (499, 500, 501)
    assert board.peek(tick) == board.symbol("uwTick").value  # int(symbol): its address
    main = board.symbol("main")
    assert main.function and main.value is None and main.address & 1 == 0
    assert board.symbol("no_such_symbol") is None


def straight_run(board, seconds):
    board.run(seconds)
    return (board.console, [(f.index, f.mosi, f.miso, f.select) for f in board.frames],
            board.cycles, board.pins.history("CS"))


@pytest.mark.board(scenario=DEMO)
def test_snapshot_restore_and_fork_run_on_as_the_straight_run(board):
    board.run(3.3)  # inside a pass, a transfer or a delay
    snap = board.snapshot()
    later = straight_run(board, 6.0)
    board.restore(snap)
    assert board.time == snap.time
    assert straight_run(board, 6.0) == later
    # A fork starts a second board there; what changes in it stays in it.
    fork = board.fork(snap)
    assert straight_run(fork, 6.0) == later
    what_if = board.fork(snap)
    what_if.set("ch5.voltage", 9.5)
    what_if.run_until(console=r"^channel 5 voltage: 9\.5", timeout=20)
    assert "9.500000" not in board.console
    # A snapshot ahead of a point the board went back to is gone.
    board.restore(snap)
    with pytest.raises(ValueError, match="lies after"):
        board.restore(later_snap(board))
    with pytest.raises(ValueError, match="board it was taken on"):
        board.restore(fork.snapshot())


def later_snap(board):
    """A snapshot 3 s on (lines and frames later), after which the board
    goes back to now."""
    now = board.snapshot()
    board.run(3.0)
    ahead = board.snapshot()
    board.restore(now)
    return ahead


@pytest.mark.parametrize("settings", [["ch3.voltage=1.0"], ["stall_frame=5"]])
def test_reused_board_runs_as_a_new_one(settings):
    # A board used with another world first (a stalled bus, a changed
    # channel) and handed back...
    used = vboard.Board(FIRMWARE, scenario=DEMO, settings=["stall_at=3", "ch3.voltage=-7"])
    used.run(6)
    used.poke(used.symbol("uwTick").address, 0)
    del used
    reused = vboard.Board(FIRMWARE, scenario=DEMO, settings=settings)
    vboard.reuse_boards(False)
    try:
        new = vboard.Board(FIRMWARE, scenario=DEMO, settings=settings)
    finally:
        vboard.reuse_boards(True)
    # ... runs as a board made new: console, frames, time and pins alike.
    assert straight_run(reused, 12.0) == straight_run(new, 12.0)
    assert reused.summary == new.summary


def test_limit_stops_a_board_that_would_run_past_it():
    b = vboard.Board(ECHO)
    b.limit = 0.5
    with pytest.raises(vboard.Timeout, match="limit of 0.5"):
        b.run(1.0)
    assert b.time == pytest.approx(0.5, abs=1e-4)
    with pytest.raises(vboard.Timeout, match="limit of 0.5"):
        b.expect("never", timeout=10)
