"""The bus stalls at each frame of the demo's two passes in turn: each stall
is the end expected of its test (the firmware gives up, main returns -1),
with every frame before it complete. Run with pytest-xdist (`-n auto`): one
board per case, each in its worker."""
import pytest

from conftest import DEMO

FRAMES = 24  # the frames of the demo's 35 s: set-up and two full passes


@pytest.mark.parametrize("board, frame",
                         [({"scenario": DEMO, "settings": [f"stall_frame={n}"]}, n)
                          for n in range(FRAMES)],
                         indirect=["board"], ids=[f"frame{n}" for n in range(FRAMES)])
def test_stall_at_frame_ends_the_demo_there(board, frame):
    assert board.expect_stop(timeout=40) == "main returned -1"
    assert board.status == 3  # the tool's status: the firmware stopped
    assert len(board.frames) == frame + 1
    assert all(f.complete for f in board.frames[:frame]) and not board.frames[frame].complete
    # The console stops with the stalled transfer: nothing after the frame began.
    assert all(when <= board.frames[frame].select for when, _ in board.lines)
