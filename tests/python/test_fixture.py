"""The board fixture as a suite uses it: parametrized over scenarios, under
pytest-xdist, with --board-seconds, and JUnit cases that carry each one's
simulated time."""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import HERE

SUITE = '''
import pytest
from conftest import DEMO

@pytest.mark.parametrize("board", [DEMO, {"settings": ["fault=absent"]}], indirect=True,
                         ids=["demo", "absent"])
def test_each_world(board, request):
    board.run(3)
    if request.node.callspec.id == "demo":
        assert "sub addr error" in board.console
    else:  # the module unplugged: MISO floats high
        assert board.frames[2].data == b"\\xff" * 4

@pytest.mark.board(settings=["ch1.voltage=2.5"])
def test_marker_and_limit(board):
    board.run(10)
'''


def test_fixture_parametrized_in_parallel_with_a_limit_and_junit_times(tmp_path):
    (tmp_path / "test_suite.py").write_text(SUITE)
    report = tmp_path / "junit.xml"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [str(HERE), env.get("PYTHONPATH", "")] if p)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
         "-n", "2", "--board-seconds", "5", f"--junitxml={report}", "test_suite.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert "1 failed, 2 passed" in run.stdout, run.stdout + run.stderr
    assert "limit of 5" in run.stdout
    cases = {c.get("name"): c for c in ET.parse(report).getroot().iter("testcase")}
    seconds = {name: float(c.find("properties/property[@name='simulated_seconds']").get("value"))
               for name, c in cases.items()}
    # At the block boundary at or after each time: a few cycles past.
    assert seconds == pytest.approx({"test_each_world[demo]": 3.0, "test_each_world[absent]": 3.0,
                                     "test_marker_and_limit": 5.0}, abs=1e-5)
