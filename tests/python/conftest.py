"""Fixtures for tests of the firmware on the virtual board.

`board` is the demo image on a board at power-on. A test chooses the world
around it with a marker:

    @pytest.mark.board(scenario=DEMO, settings=["ch3.voltage=1.0"],
                       events=["at 5 s: key0 = pressed"])
    def test_something(board):
        assert board.run_until(console=r"^id: ", timeout=5)
"""
import os
import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
FIRMWARE = os.environ.get("VBOARD_FIRMWARE", str(ROOT / "build/firmware/acqdemo.elf"))
TOOL = os.environ.get("VBOARD_TOOL", str(ROOT / "build/sim/vboard/vboard"))
ARM = os.environ.get("VBOARD_ARM", str(ROOT / "build/tests/vboard/arm"))
ECHO = os.environ.get("VBOARD_ECHO", str(ROOT / "build/tests/compute/echo.elf"))
DEMO = str(ROOT / "sim/vboard/scenarios/demo.scenario")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "board(image=, scenario=, settings=, events=, fast_loops=): "
        "how the `board` fixture builds its board")


@pytest.fixture
def board(request):
    import vboard  # the built module: PYTHONPATH names its directory

    marker = request.node.get_closest_marker("board")
    kwargs = dict(marker.kwargs) if marker else {}
    image = kwargs.pop("image", FIRMWARE)
    return vboard.Board(image, **kwargs)
