"""Fixtures for tests of the firmware on the virtual board.

`board` is the demo image on a board at power-on. A test chooses the world
around it with a marker:

    @pytest.mark.board(scenario=DEMO, settings=["ch3.voltage=1.0"],
                       events=["at 5 s: key0 = pressed"])
    def test_something(board):
        assert board.run_until(console=r"^id: ", timeout=5)

or, for one test over several worlds, by parametrizing the fixture itself
(a scenario file, or the keyword arguments of vboard.Board, merged over the
marker's):

    @pytest.mark.parametrize("board", [DEMO, {"settings": ["fault=absent"]}],
                             indirect=True)
    def test_each(board): ...

Options: `--board-seconds S` is the most simulated time any board of the
run may reach (a wait or run past it raises vboard.Timeout). Each test that
used a board records the simulated time it reached as the property
`simulated_seconds`, which `--junitxml` writes into the test case. The
fixture runs under pytest-xdist (`-n auto`): every worker has boards of its
own.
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


def pytest_addoption(parser):
    parser.addoption("--board-seconds", type=float, default=None, metavar="S",
                     help="the most simulated seconds a board may reach (default: no limit)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "board(image=, scenario=, settings=, events=, fast_loops=, history=): "
        "how the `board` fixture builds its board")


@pytest.fixture
def board(request):
    import vboard  # the built module: PYTHONPATH names its directory

    marker = request.node.get_closest_marker("board")
    kwargs = dict(marker.kwargs) if marker else {}
    param = getattr(request, "param", None)
    if isinstance(param, (str, os.PathLike)):
        kwargs["scenario"] = str(param)
    elif isinstance(param, dict):
        kwargs.update(param)
    elif param is not None:
        raise TypeError("parametrize the board with a scenario path or Board's keyword arguments")
    image = kwargs.pop("image", FIRMWARE)
    made = vboard.Board(image, **kwargs)
    made.limit = request.config.getoption("--board-seconds")
    yield made
    request.node.user_properties.append(("simulated_seconds", f"{made.time:.9f}"))
