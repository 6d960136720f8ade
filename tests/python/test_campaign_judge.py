"""The campaign's judge on made-up ends of a run: each way of breaking the
firmware's rules is caught, and a clean stop passes."""
from types import SimpleNamespace

import pytest

import campaign

HEALTHY = ["", "App Start...", "id: 0x4b0a0102", "Current Voltage mode:",
           "channel 1 voltage: -3.250000 V"]
# (index, address, read, data, select) as campaign.baseline keeps them.
FRAMES = [(0, 0x8C, True, bytes([2, 1, 0x0A, 0x4B]), 2.7),
          (1, 0x80, True, bytes([0, 0x80, 0xF9]), 2.8),
          (2, 0x81, True, bytes([0, 0, 0xFD]), 4.3)]
BASE = campaign.Baseline(lines=[(float(i), t) for i, t in enumerate(HEALTHY)], frames=FRAMES,
                         status_frame=0)


def board(end="main returned", where="0x080011d6 (main_returned), thread mode", cs=1,
          console_tail="\n", printed=("channel 1 voltage: -3.250000 V",), count=0xF98000):
    lines = HEALTHY[:4] + list(printed)
    frame = SimpleNamespace(index=1, address=0x80, read=True, complete=True,
                            data=bytes([count & 0xFF, count >> 8 & 0xFF, count >> 16]))
    return SimpleNamespace(lines=[(float(i), t) for i, t in enumerate(lines)], end=end,
                           end_where=where, main_result=-1,
                           console="\n".join(lines) + console_tail, pin=lambda port, pin: cs,
                           errors=[], frames=[frame], time=4.3)


STALL = campaign.Fault("stall-frame02", "stall", frame=2)


@pytest.mark.parametrize("run, problem", [
    (board(), None),
    (board(end="stopped in a fault handler", where="HardFault_Handler, handler mode"),
     "ended stopped in a fault handler"),
    (board(where="0x080011d6 (main_returned), handler mode (SPI3)"), "not in thread mode"),
    (board(cs=0), "chip-select (PD13) left low"),
    (board(console_tail="\nchannel 2 vol"), "console stops mid-line"),
    (board(printed=("channel 1 voltage: -3.250001 V",)), "printed for a read of channel 1"),
    (board(printed=()), "console differs from line 5"),
    (board(end="still running"), "still running"),
], ids=["clean-stop", "fault-handler", "handler-mode", "cs-low", "mid-line", "wrong-value",
        "line-missing", "no-stop"])
def test_judge_catches_each_broken_rule(run, problem):
    outcome = campaign.judge(STALL, run, BASE)
    if problem is None:
        assert outcome.problems == [] and outcome.verdict == "as the rules say"
    else:
        assert any(problem in p for p in outcome.problems), outcome.problems
        assert outcome.verdict == "BREAKS THE RULES"
