"""The board's window of records (Board(history=N)): the last console
bytes, lines, frames and pin changes kept, numbered from the start of the
run, so that a long run keeps its memory flat; snapshots inside and
outside the window."""
import pytest

import vboard
from conftest import DEMO, FIRMWARE


def records(board):
    """What the board holds now, each record with its number or time."""
    return {"console": board.console, "lines": board.lines,
            "frames": [(f.index, f.mosi, f.miso, f.select, f.deselect, f.complete)
                       for f in board.frames],
            "cs": board.pins.history("CS"), "counts": board.record_counts}


def tail(whole, kept):
    """The records of a run kept whole, cut to the ones a window holds."""
    out = {"console": whole["console"][len(whole["console"]) - len(kept["console"]):],
           "counts": whole["counts"]}
    for name in ("lines", "frames", "cs"):
        out[name] = whole[name][len(whole[name]) - len(kept[name]):] if kept[name] else []
    return out


def windowed_and_whole(history, seconds):
    boards = vboard.Board(FIRMWARE, scenario=DEMO, history=history), vboard.Board(
        FIRMWARE, scenario=DEMO, history=0)
    for b in boards:
        b.run(seconds)
    return boards


@pytest.mark.parametrize("history", [1, 6, 40])
def test_window_holds_the_last_records_of_the_whole_run(history):
    kept, whole = windowed_and_whole(history, 25.0)
    assert kept.history == history and whole.history == 0
    got, full = records(kept), records(whole)
    # Batches go once half as many again have gathered.
    for name in ("console", "lines", "frames"):
        assert history <= len(got[name]) <= history + history // 2 + 1 or \
            len(got[name]) == len(full[name])
    assert got == tail(full, got)
    assert [f[0] for f in got["frames"]] == list(range(full["counts"]["frames"] - len(
        got["frames"]), full["counts"]["frames"]))


@pytest.mark.board(scenario=DEMO, history=6)
def test_records_are_numbered_from_the_start_and_dropped_ones_raise(board):
    board.run(25)  # set-up and most of two passes: far more than six of each
    first = board.frames[0].index
    assert first > 0
    for gone in (0, first - 1):
        with pytest.raises(ValueError, match=f"frame {gone} is no longer kept.*last 6"):
            board.run_until(frame=gone)
    assert board.run_until(frame=first).index == first  # in the window, ended: at once
    upcoming = board.record_counts["frames"]
    assert board.run_until(frame=upcoming, timeout=10).index == upcoming
    # Waits on the console go on from the window's first line and byte
    # (expect sees the window: six bytes here).
    assert board.run_until(console=r"^channel \d").line.startswith("channel ")
    assert board.expect(r"\d V", timeout=10).group(0)[-1] == "V"
    # A predicate sees frames by their number in the run.
    upcoming = board.record_counts["frames"]
    f = board.run_until(frame=lambda f: f.index >= upcoming + 1, timeout=10)
    assert f.index == upcoming + 1 == board.frames[-1].index


def test_snapshot_inside_the_window_restores_exactly():
    board, whole = windowed_and_whole(150, 9.3)
    snap, at = board.snapshot(), board.record_counts
    assert at["console_bytes"] > len(board.console)  # the console's first bytes are gone
    board.run(6.0)
    later = records(board)
    # The window moved on, not past the snapshot's point.
    for name in ("console", "lines", "frames"):
        kind = "console_bytes" if name == "console" else name
        assert later["counts"][kind] - len(later[name]) <= at[kind]
    board.restore(snap)
    assert board.record_counts == at
    board.run(6.0)
    assert records(board) == later
    fork = board.fork(snap)
    fork.run(6.0)
    assert records(fork) == later
    whole.run(6.0)
    assert later == tail(records(whole), later)


@pytest.mark.parametrize("mid_frame", [False, True])
@pytest.mark.parametrize("how", ["restore", "fork"])
def test_snapshot_older_than_the_window_restores_the_board_not_its_records(how, mid_frame):
    """The board, the world and the counts come back exactly; the records of
    before the snapshot had left the window, those after it are undone: the
    window starts empty at the snapshot's point and fills as the run goes on,
    as the whole run's."""
    board, whole = windowed_and_whole(6, 12.0)
    if mid_frame:  # a byte on the bus, its frame open
        for b in (board, whole):
            b.run_until(pin=("CS", 0))
            b.run(0.0002)
        assert board.pins["CS"] == 0
    snap, at = board.snapshot(), board.record_counts
    assert len(board.lines) < at["lines"] and len(board.frames) < at["frames"]  # trimmed before
    board.run(20.0)
    assert board.frames[0].index > at["frames"]  # the snapshot is older than the window
    back = board.fork(snap) if how == "fork" else board
    if how == "restore":
        board.restore(snap)
    assert back.time == snap.time and back.record_counts == at
    assert back.console == "" and back.lines == [] and back.pins.history("CS") == []
    # Only the frames the snapshot holds itself (from the one shifting on).
    by_index = {f[0]: f for f in records(whole)["frames"]}
    assert [by_index[f[0]] for f in records(back)["frames"]] == records(back)["frames"]
    for b in (back, whole):
        b.run(20.0)
    got = records(back)
    assert got == tail(records(whole), got)
    with pytest.raises(ValueError, match="no longer kept"):
        back.run_until(frame=at["frames"] - 1)


def test_a_long_run_keeps_a_flat_count_of_records():
    board = vboard.Board(FIRMWARE, scenario=DEMO, history=50)
    kept = []
    for _ in range(10):
        board.run(60.0)
        kept.append(max(len(board.console), len(board.lines), len(board.frames),
                        len(board.pins.history("CS"))))
    counts = board.record_counts
    # Ten simulated minutes: thousands of records, never more kept of any
    # than the window, its batch and what came in the board's last stretch.
    assert min(counts.values()) > 300 and counts["console_bytes"] > 10000
    assert max(kept) <= 2 * 50


def test_default_window_and_all_kept():
    assert vboard.Board(FIRMWARE).history == 100000
    whole = vboard.Board(FIRMWARE, scenario=DEMO, history=0)
    whole.run(25.0)
    assert len(whole.frames) == whole.record_counts["frames"] and whole.frames[0].index == 0
